// The build worker with one test-only builder: a chunk of vernacular "digest" is delivered as the
// SHA-256 of the world the worker parsed, so a test can compare it with the page's own parse.

import { builders } from '../../src/world/build/builders.js';
import '../../src/world/build/worker.js';
import { sha256Hex } from './sha256.js';
import { worldDigestBytes } from './world-digest.js';

builders
  .provide('vernacularPack', (key) => (key === 'digest' ? { key } : null))
  .provide('chunkBuilder', ({ world }) => ({
    begin: () => ({ digest: null }),
    advance(state) {
      state.digest = sha256Hex(worldDigestBytes(world));
      return true;
    },
    finalise: () => [],
  }))
  .provide('chunkDelivery', (_, state, meshes) => ({ digest: state.digest, meshes }))
  .provide('defaultFlatWidths', () => ({}));
