import { defineConfig } from 'vitest/config';

// The world renderer's browser tests: software WebGL in the system Chromium, one file at a time.
export default defineConfig({
  test: {
    include: ['tests/renderer/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/support/ensure-build.js'],
    testTimeout: 120000,
    hookTimeout: 120000,
    fileParallelism: false,
  },
});
