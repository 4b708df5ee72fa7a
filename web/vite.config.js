import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { generatedFiles } from './generated-files.js';
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The rider chip shows /flags/{cc}.svg: the flag-icons pictures of the
// countries a rider can choose, and no others.
const countryCodes = JSON.parse(readFileSync(new URL('./src/account/country-codes.json', import.meta.url), 'utf8'));
const flagFile = (code) => fileURLToPath(new URL(`./node_modules/flag-icons/flags/4x3/${code.toLowerCase()}.svg`, import.meta.url));
function countryFlags() {
  return {
    name: 'country-flags',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const found = /^\/flags\/([a-z]{2})\.svg$/.exec(req.url ?? '');
        if (found === null || !countryCodes.includes(found[1].toUpperCase())) return next();
        res.setHeader('Content-Type', 'image/svg+xml');
        res.end(readFileSync(flagFile(found[1])));
      });
    },
    generateBundle() {
      for (const code of countryCodes) {
        this.emitFile({ type: 'asset', fileName: `flags/${code.toLowerCase()}.svg`, source: readFileSync(flagFile(code)) });
      }
    },
  };
}

// The core serves dist/ at the root of its own URL scheme, hence base '/'.
export default defineConfig({
  base: '/',
  plugins: [svelte(), countryFlags(), generatedFiles()],
  // The item list and its shipped ids live once, beside the core that embeds them too.
  server: { fs: { allow: ['.', fileURLToPath(new URL('../libs/progression/data', import.meta.url))] } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        // The route editor's chunk keeps a name of its own, apart from the entry's "index".
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.includes('/src/route-editor/') ? 'assets/route-editor-[hash].js' : 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
