// Speed figures of the ground builders, printed by scripts/bench:
//   node web/bench/ground.js

import { performance } from 'node:perf_hooks';
import { BuilderRegistry } from '../src/world/build/builders.js';
import { build_cover } from '../src/world/build/cover.js';
import { register_ground_builders } from '../src/world/build/ground.js';
import { build_terrain_tile } from '../src/world/build/terrain.js';
import { WorkerWorld } from '../src/world/build/workerWorld.js';
import { parse_world } from '../src/world/worldFile.js';
import { groundHeight, heightTile, lakesideWorld } from '../tests/ksw/ground.js';
import { writeWorld } from '../tests/ksw/writer.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Each run gets a fresh world context, so the lazily built indexes are counted where a first job would meet them.
function timeRuns(runs, fresh, run) {
  run(fresh());
  const times = [];
  for (let i = 0; i < runs; i++) {
    const context = fresh();
    const started = performance.now();
    run(context);
    times.push(performance.now() - started);
  }
  return median(times);
}

const registry = register_ground_builders(new BuilderRegistry());
const world = parse_world(writeWorld(lakesideWorld()), { pregrade: false });
const fresh = () => new WorkerWorld(world, registry);

// The lakeside world's terrain as one 64-cell near tile at 2 m (x 128..256), over the lake and its quay.
const quayDesc = lakesideWorld();
quayDesc.terrain = [heightTile('near', 1, 0, 64, 2, groundHeight)];
const quayWorld = parse_world(writeWorld(quayDesc), { pregrade: false });
const quayFresh = () => new WorkerWorld(quayWorld, registry);
const request = { kind: 'near', tile_x: 1, tile_z: 0, finer: [] };
const probe = build_terrain_tile(quayFresh(), request);
const terrainMs = timeRuns(9, quayFresh, (context) => build_terrain_tile(context, request));
console.log(`terrain tile: 64 cells at 2 m with quays and a lake, ${probe.positions.length / 3} vertices, ${probe.indices.length / 3} triangles: ${terrainMs.toFixed(1)} ms (median of 9, quay step built each run)`);

const cover = { kind: 'near', tile_x: 0, tile_z: 0, level: 'high', raster: true };
const made = build_cover(fresh(), cover);
const coverMs = timeRuns(7, fresh, (context) => build_cover(context, cover));
console.log(`cover tile: "high" with way raster, 128 m tile, ${made.sprites?.count ?? 0} sprites and ${made.stones?.count ?? 0} stones: ${coverMs.toFixed(1)} ms (median of 7, way-edge index built each run)`);
process.exit(0);
