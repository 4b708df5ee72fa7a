import { defineConfig } from 'vitest/config';
import { BaseSequencer } from 'vitest/node';

// The software-WebGL check first, so that a Chromium drawing any other way fails in its one
// sentence before any golden is compared; the other files by name.
class SoftwareFirst extends BaseSequencer {
  async sort(files) {
    const rank = (file) => (file.moduleId.endsWith('/software-webgl.test.js') ? `0${file.moduleId}` : `1${file.moduleId}`);
    return [...files].sort((a, b) => (rank(a) < rank(b) ? -1 : 1));
  }
}

// The world renderer's browser tests: software WebGL in the system Chromium, one file at a time.
export default defineConfig({
  test: {
    include: ['tests/renderer/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/support/ensure-build.js'],
    testTimeout: 120000,
    hookTimeout: 120000,
    fileParallelism: false,
    // Chromium on a machine of unknown speed: a check that fails runs once more, and the
    // reporter marks it "retry x1"; failing twice fails the stage.
    retry: 1,
    sequence: { sequencer: SoftwareFirst },
  },
});
