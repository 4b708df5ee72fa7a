// Speed figures of the trees, printed by scripts/bench:
//   node web/bench/trees.js
// Growing every species in six versions is the cost of the first grown field and of each new tree
// look; re-fielding 2,000 trees is the cost of a frame in which the camera moved 8 m or turned.

import { performance } from 'node:perf_hooks';
import * as THREE from 'three';
import { growVersions } from '../src/world/trees/grow.js';
import { SPECIES } from '../src/world/trees/species.js';
import { TreeField, viewCone } from '../src/world/trees/treeField.js';
import { DEFAULT_TREE_LOOK } from '../src/world/trees/treeLook.js';

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];

function timed(runs, work) {
  work();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    work();
    times.push(performance.now() - started);
  }
  return { median: median(times), best: Math.min(...times) };
}

const grow = timed(5, () => {
  for (const species of SPECIES) growVersions(species, DEFAULT_TREE_LOOK);
});
console.log(`grow 12 species × 6 versions: median ${grow.median.toFixed(1)} ms, best ${grow.best.toFixed(1)} ms over 5 runs`);

// 2,000 trees of every species on a 20 m grid, 1 km across; the camera at its west edge looking in.
const placed = Array.from({ length: 2000 }, (_, i) => ({ kind: i % 3 === 0 ? 'conifer' : 'broadleaf', variant: i % 8, x: (i % 50) * 20, y: 0, z: Math.floor(i / 50) * 20 - 400, rotation: i * 0.7, scale: 1 }));
const camera = new THREE.PerspectiveCamera(50, 16 / 9, 0.5, 20000);
camera.position.set(-10, 2, 0);
camera.lookAt(100, 2, 0);
for (const detail of ['low', 'standard']) {
  const field = new TreeField({ detail });
  field.setPlaced(placed);
  field.follow(camera, new THREE.Vector3(0, 1, 0));
  const refield = timed(50, () => field.refield(viewCone(camera)));
  console.log(`re-field 2,000 trees at "${detail}": median ${refield.median.toFixed(2)} ms, best ${refield.best.toFixed(2)} ms over 50 (${field.drawn.near} near, ${field.drawn.far} far)`);
  field.dispose();
}
