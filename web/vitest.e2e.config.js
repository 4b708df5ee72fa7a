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
    // Chromium on a machine of unknown speed: a check that fails runs once more, and the
    // reporter marks it "retry x1"; failing twice fails the stage.
    retry: 1,
  },
});
