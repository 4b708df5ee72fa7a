import os from 'node:os';
import { defineConfig } from 'vitest/config';
import { BaseSequencer } from 'vitest/node';

// The software-WebGL check first, so that it is the first file reported; the others as vitest
// orders them (the longest of the last run first, which keeps the workers evenly busy). Before any
// file, tests/support/renderer-pool.js has already ended the run if the Chromium draws any other way.
class SoftwareFirst extends BaseSequencer {
  async sort(files) {
    const first = (file) => file.moduleId.endsWith('/software-webgl.test.js');
    const sorted = await super.sort(files);
    return [...sorted.filter(first), ...sorted.filter((file) => !first(file))];
  }
}

// A worker per core this process may run on (taskset narrows it), each with one Chromium that
// its files share.
const workers = Math.max(1, os.availableParallelism());

// The world renderer's browser tests: software WebGL in the system Chromium.
export default defineConfig({
  test: {
    include: ['tests/renderer/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/support/ensure-build.js', 'tests/support/renderer-pool.js'],
    testTimeout: 120000,
    hookTimeout: 120000,
    // A poll waits on the page's state, which a loaded two-core machine can take seconds to
    // reach: as long as Playwright's own waits, not vitest's one second.
    expect: { poll: { timeout: 30000 } },
    maxWorkers: workers,
    minWorkers: 1,
    // Chromium on a machine of unknown speed: a check that fails runs once more, and the
    // reporter marks it "retry x1"; failing twice fails the stage.
    retry: 1,
    reporters: ['default', ['./tests/support/retried-reporter.js', { stage: 'renderer' }]],
    sequence: { sequencer: SoftwareFirst },
  },
});
