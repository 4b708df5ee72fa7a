// Speed figures of the structure builders, printed by scripts/bench:
//   node web/bench/structures.js

import { performance } from 'node:perf_hooks';
import { ChunkBuilder } from '../src/world/build/chunks.js';
import { paint_paving_textures } from '../src/world/build/paving.js';
import { SHIPPED_STRUCTURES } from '../src/world/packs/provider.js';
import { packOf } from '../src/world/packs/packs.js';
import { paintDoors, paintGlazing, paintRoof, paintWall, paintZinc } from '../src/world/packs/paint.js';
import { parse_world } from '../src/world/worldFile.js';
import { groundHeight } from '../tests/ksw/ground.js';
import { minimalWorld, writeWorld } from '../tests/ksw/writer.js';
import { PAVING_STYLES, testStructures } from '../tests/support/structures.js';
import { describe as placeWorld } from '../tests/worlds/tw-place.js';
import { describe as streetWorld } from '../tests/worlds/tw-street.js';
import { decide } from '../src/world/packs/dress/building.js';
import { chooseTemplate } from '../src/world/packs/templates/choose.js';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// A 3 km street with a house every 8 m on both sides: about 750 houses, 250 to a chunk.
const centreline = Array.from({ length: 3001 }, (_, i) => ({ distance_m: i, x: i, y: 0, z: 0 }));
const buildings = [];
for (let x = 4; x < 3000; x += 8) {
  for (const z of [12, -20]) {
    buildings.push({ osm_id: buildings.length, footprint: [[x, z], [x + 6, z], [x + 6, z + 8], [x + 3, z + 10], [x, z + 8]], height_m: 6 + (x % 5) });
  }
}
const world = parse_world(writeWorld(minimalWorld({ centreline, buildings })), { pregrade: false });
const provider = testStructures({ ground: groundHeight });
const pack = provider.vernacular_pack('test');

// Every chunk of the street, advanced in 20 ms slices as the worker does, then packed.
let units = 0;
let slices = 0;
const runs = [];
for (let run = 0; run < 5; run++) {
  const builder = new ChunkBuilder({ world, pack, detail: 'full', landmarks: [], provider });
  builder.place();
  const started = performance.now();
  let done = 0;
  for (const chunk of [0, 1, 2]) {
    const state = builder.begin(chunk);
    while (!builder.advance(state, performance.now(), 20)) slices += 1;
    slices += 1;
    done += state.next;
    builder.finalise(state);
  }
  runs.push(performance.now() - started);
  units = done;
}
const ms = median(runs);
console.log(`chunk advance, test provider: ${units} buildings in 3 chunks, ${(units / (ms / 1000)).toFixed(0)} units/s (${ms.toFixed(1)} ms median of 5, packing included, ${Math.round(slices / 5)} slices a run)`);

const ids = Object.keys(PAVING_STYLES);
const times = [];
for (let run = 0; run < 3; run++) {
  const started = performance.now();
  paint_paving_textures(provider, ids, 'test', 512);
  times.push(performance.now() - started);
}
const paint = median(times);
console.log(`paving textures at 512 px: ${ids.length} styles (${ids.join(', ')}), ${2 * ids.length} layers: ${paint.toFixed(0)} ms (${(paint / (2 * ids.length)).toFixed(0)} ms a layer, median of 3)`);

// The shipped provider: tw-place's chunks dressed in berlin, per building, at "standard".
{
  const place = parse_world(writeWorld(placeWorld()), { pregrade: false });
  const berlin = SHIPPED_STRUCTURES.vernacular_pack('berlin');
  const perBuilding = [];
  let count = 0;
  for (let run = 0; run < 5; run++) {
    const builder = new ChunkBuilder({ world: place, pack: berlin, detail: 'standard', provider: SHIPPED_STRUCTURES });
    const chunks = [...builder.buildingsByChunk.keys()];
    count = chunks.reduce((n, c) => n + builder.buildingsByChunk.get(c).length, 0);
    const started = performance.now();
    for (const chunk of chunks) builder.buildWhole(chunk);
    perBuilding.push((performance.now() - started) / count);
  }
  console.log(`tw-place in berlin, shipped provider: ${count} buildings, ${median(perBuilding).toFixed(3)} ms a building (median of 5, packing included)`);
}

// A templated berlin building's append over tw-street: each building a template takes, appended
// alone into a fresh chunk 20 times at "standard"; the median and the worst of all appends.
{
  const street = parse_world(writeWorld(streetWorld()), { pregrade: false });
  const berlin = SHIPPED_STRUCTURES.vernacular_pack('berlin');
  const templated = street.buildings.filter((b) => !b.parts && chooseTemplate(berlin, decide(berlin, b)) !== null);
  const builder = new ChunkBuilder({ world: street, pack: berlin, detail: 'standard', provider: SHIPPED_STRUCTURES });
  const appends = [];
  for (let run = 0; run < 20; run++) {
    for (const building of templated) {
      const sink = builder.sink(builder.begin(0));
      const started = performance.now();
      SHIPPED_STRUCTURES.append_building(sink, building);
      appends.push(performance.now() - started);
    }
  }
  console.log(`templated berlin building over tw-street: ${templated.length} buildings, append ${median(appends).toFixed(3)} ms median, ${Math.max(...appends).toFixed(3)} ms worst (of ${appends.length})`);
}

// Each pack's textures painted afresh: walls of its styles' surfaces, roof, zinc, glazing, doors.
for (const key of ['alpine', 'berlin']) {
  const pack = packOf(key);
  const surfaces = [...new Set(pack.windowStyles.map((s) => s.surface))];
  const painting = [];
  for (let run = 0; run < 3; run++) {
    const started = performance.now();
    for (const surface of surfaces) paintWall(pack, surface);
    paintRoof(pack);
    paintZinc(pack);
    paintGlazing(pack);
    paintDoors(pack);
    painting.push(performance.now() - started);
  }
  console.log(`${key} pack textures: ${surfaces.length} wall surfaces, roof, zinc, ${pack.windowStyles.length + (pack.shopfrontGlazing ? 1 : 0)} glazing cells, ${pack.doorStyles.length} doors: ${median(painting).toFixed(1)} ms (median of 3)`);
}
process.exit(0);
