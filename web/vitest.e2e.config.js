import os from 'node:os';
import { defineConfig } from 'vitest/config';

// A worker per core this process may run on (taskset narrows it), each with one Chromium that
// its files share.
const workers = Math.max(1, os.availableParallelism());

export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/support/ensure-build.js', 'tests/support/chromium-pool.js'],
    testTimeout: 60000,
    hookTimeout: 120000,
    maxWorkers: workers,
    minWorkers: 1,
    // Chromium on a machine of unknown speed: a check that fails runs once more, and the
    // reporter marks it "retry x1"; failing twice fails the stage.
    retry: 1,
    reporters: ['default', ['./tests/support/retried-reporter.js', { stage: 'e2e' }]],
  },
});
