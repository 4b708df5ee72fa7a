import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/support/ensure-build.js'],
    testTimeout: 60000,
    hookTimeout: 120000,
    // One Chromium at a time keeps the suite predictable on small machines.
    fileParallelism: false,
  },
});
