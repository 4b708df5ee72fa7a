// Speed figures of the props, printed by scripts/bench:
//   node web/bench/props.js

import { performance } from 'node:perf_hooks';
import { PropPlacer } from '../src/world/props/place.js';
import { rebuildLampModels } from '../src/world/props/lamps/models.js';
import { parse_world } from '../src/world/worldFile.js';
import { worldFiles } from '../tests/worlds/make-worlds.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timeRuns(runs, run) {
  run();
  const times = [];
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    run();
    times.push(performance.now() - started);
  }
  return median(times);
}

// tw-place with 10,000 props of every kind over its near tiles, its paving and its bridge.
const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
const KINDS = ['conifer', 'broadleaf', 'wall', 'lamp', 'shrub', 'rock', 'furniture', 'fence'];
world.props = Array.from({ length: 10000 }, (_, i) => ({ kind: KINDS[i % KINDS.length], x: ((i * 61.7) % 860) - 100, z: ((i * 37.3) % 740) - 100, rotation: (i * 2.39996) % 6.283, scale: 0.8 + (i % 5) * 0.1, variant: i % 11, surveyed: true }));
let placed = 0;
const placeMs = timeRuns(7, () => {
  // The ground and bridge lookups are made afresh each run, as a world's first placing makes them.
  const placer = new PropPlacer(world);
  placer.step();
  placed = placer.placed.length;
});
console.log(`placing 10,000 props over tw-place (paving, bridge, near tiles; ${placed} placed): ${placeMs.toFixed(1)} ms (median of 7, lookups built each run)`);

let triangles = 0;
const lampMs = timeRuns(9, () => {
  triangles = rebuildLampModels().reduce((n, m) => n + (m.metal.length + m.glass.length) / 9, 0);
});
console.log(`building the 11 lamp models (${triangles} triangles): ${lampMs.toFixed(2)} ms (median of 9)`);
process.exit(0);
