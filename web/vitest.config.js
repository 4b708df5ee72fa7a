import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';

export default defineConfig({
  // The plugin compiles the page's .svelte.js modules, whose state runes the stores use.
  plugins: [svelte()],
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node',
  },
});
