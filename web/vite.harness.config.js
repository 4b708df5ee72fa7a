import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { generatedFiles } from './generated-files.js';
import { svelte } from '@sveltejs/vite-plugin-svelte';

const webDir = path.dirname(fileURLToPath(import.meta.url));

// The test-only component harness and the world renderer rig, built apart from the release bundle
// so that neither ships.
export default defineConfig({
  root: path.join(webDir, 'tests/harness'),
  base: '/',
  publicDir: false,
  plugins: [svelte(), generatedFiles()],
  build: {
    outDir: path.join(webDir, 'dist-harness'),
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: {
      input: {
        index: path.join(webDir, 'tests/harness/index.html'),
        rig: path.join(webDir, 'tests/harness/rig.html'),
        'avatar-gallery': path.join(webDir, 'tests/harness/avatar-gallery.html'),
        'avatar-scenes': path.join(webDir, 'tests/harness/avatar-scenes.html'),
      },
    },
  },
});
