// Speed figures of the arena district, printed by scripts/bench:
//   node web/bench/arena.js
// Building tw-arena's district (its painted textures, every piece, the skyline ring's 700 towers
// and the merge), as a scene does once at construction, and one light-trails update of 16 riders,
// as every frame does.

import { performance } from 'node:perf_hooks';
import { buildArenaDistrict } from '../src/world/arena/district.js';
import { LightTrails } from '../src/world/arena/trails.js';
import { height_lookup } from '../src/world/build/tileSurface.js';
import { describe } from '../tests/worlds/tw-arena.js';

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const quiet = { warn() {} };

const world = describe();
const ground = height_lookup(world.terrain);
const BUILDS = 5;
const builds = [];
let drawables = 0;
for (let i = 0; i < BUILDS + 1; i++) {
  const started = performance.now();
  const district = buildArenaDistrict(world.set_pieces, ground, { makeCanvas: null, log: quiet });
  const took = performance.now() - started;
  drawables = district.group.children.length;
  district.dispose();
  // The first build also loads and compiles the modules.
  if (i > 0) builds.push(took);
}
console.log(`tw-arena district (${world.set_pieces.length} set pieces, 700 skyline towers): median ${median(builds).toFixed(1)} ms, best ${Math.min(...builds).toFixed(1)} ms over ${BUILDS} builds; ${drawables} objects in the district`);

const trails = new LightTrails();
const FRAMES = 2000;
const times = [];
for (let f = 0; f < FRAMES; f++) {
  const started = performance.now();
  const ids = [];
  for (let r = 0; r < 16; r++) {
    const a = f * 0.002 + r * 0.05;
    trails.update(r, Math.cos(a) * 60, Math.sin(a) * 40, '#19f0ff', r === 0, 2);
    ids.push(r);
  }
  trails.sync(ids);
  times.push(performance.now() - started);
}
console.log(`light trails, 16 riders a frame: median ${(median(times) * 1000).toFixed(0)} µs, worst ${Math.max(...times).toFixed(2)} ms over ${FRAMES} frames`);
