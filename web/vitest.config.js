import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  // The plugin compiles the page's .svelte.js modules, whose state runes the stores use.
  plugins: [svelte()],
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
    // Geometry builds take well under a second alone; a loaded two-core CI machine stretches them.
    testTimeout: 30000,
  },
});
