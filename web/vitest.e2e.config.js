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
    // A poll waits on the page's state after a press or an answer, which a loaded two-core
    // machine can take seconds to reach: as long as Playwright's own waits, not vitest's one
    // second.
    expect: { poll: { timeout: 30000 } },
    maxWorkers: workers,
    minWorkers: 1,
    // Chromium on a machine of unknown speed: a check that fails runs once more, and the
    // reporter marks it "retry x1"; failing twice fails the stage.
    retry: 1,
    reporters: ['default', ['./tests/support/retried-reporter.js', { stage: 'e2e' }]],
  },
});
