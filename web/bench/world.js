// Speed figures of the world file reader and the build worker's pump, printed by scripts/bench:
//   node web/bench/world.js

import { performance } from 'node:perf_hooks';
import { parse_world } from '../src/world/worldFile.js';
import { BuilderRegistry } from '../src/world/build/builders.js';
import { BuildScheduler } from '../src/world/build/scheduler.js';
import { serveBuildWorker, zeroDelay } from '../src/world/build/worker.js';
import { WorkerWorld } from '../src/world/build/workerWorld.js';
import { minimalWorld, writeWorld } from '../tests/ksw/writer.js';

// A deterministic stand-in for the world's variety (no random source, so every run reads the same file).
const wobble = (i, n) => ((i * 2654435761) >>> 0) % n;

// About 40 MB, in the proportions of a baked town route: pavement and terrain first, then
// buildings, props, cover and trees.
function benchWorld() {
  const tiles = [];
  for (let i = 0; i < 240; i++) {
    tiles.push({ kind: 'near', cells: 64, spacing_m: 4, tile_x: i % 16, tile_z: Math.floor(i / 16), heights: Float32Array.from({ length: 65 * 65 }, (_, k) => wobble(k + i, 500) / 10) });
  }
  const pavements = [];
  for (let c = 0; c < 40; c++) {
    const n = c % 10 === 0 ? 70000 : 40000;
    const points = Array.from({ length: n }, (_, k) => ({ x_code: wobble(k, 256000), z_code: wobble(k + 7, 256000), height_code: wobble(k, 16000), part: k % 5, paving: k % 7, u: k & 0xffff, v: (k * 3) & 0xffff }));
    pavements.push({ chunk_x: c % 8, chunk_z: Math.floor(c / 8), height_step_m: 0.01, points, indices: Array.from({ length: 3 * n }, (_, k) => wobble(k, n)), outline: Array.from({ length: 400 }, (_, k) => k % n) });
  }
  const buildings = Array.from({ length: 12000 }, (_, b) => ({
    use_class: 'house',
    use_source: 'osm',
    footprint: Array.from({ length: 8 }, (_, k) => [b + k, b - k]),
    unseen_walls: [[[b, 0], [b + 1, 0], 3]],
    parts: [{ footprint: Array.from({ length: 6 }, (_, k) => [b, k]), roof: { surfaces: [Array.from({ length: 6 }, (_, k) => [b, k, 9])] } }],
  }));
  const props = Array.from({ length: 90000 }, (_, k) => ({ kind: k % 8, x: k, z: -k, rotation: k / 100, scale: 1, surveyed: k % 2 === 0, variant: k % 4 }));
  const cover = Array.from({ length: 400 }, (_, k) => ({ kind: 'near', tile_x: k % 20, tile_z: Math.floor(k / 20), cell_m: 5, classes: Uint8Array.from({ length: 1600 }, (_, i) => wobble(i + k, 14)) }));
  const trees = Array.from({ length: 60000 }, (_, k) => ({ x: wobble(k, 65536), z: wobble(k + 3, 65536), scale: k & 255, yaw: k & 255, variant: k % 100, rank: k & 255 }));
  const ridden = Array.from({ length: 40000 }, (_, k) => ({ distance_m: k, x: k, y: 0, z: k / 2, leeway_left_m: 2, leeway_right_m: 2 }));
  return minimalWorld({
    terrain: tiles,
    centreline: Array.from({ length: 20000 }, (_, k) => ({ distance_m: 2 * k, x: k, y: 1, z: k })),
    props,
    cover,
    ridden_path: ridden,
    pavements,
    distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 4000, trees }],
    buildings,
  });
}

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

function parseFigure() {
  const bytes = writeWorld(benchWorld());
  const ms = timeRuns(7, () => parse_world(bytes, { pregrade: false }));
  const mb = bytes.length / 1e6;
  console.log(`parse_world: ${mb.toFixed(1)} MB in ${ms.toFixed(0)} ms (median of 7): ${(mb / (ms / 1000)).toFixed(0)} MB/s`);
}

const registry = new BuilderRegistry().job('terrain', () => undefined);
const tinyWorld = () => new WorkerWorld(parse_world(writeWorld(minimalWorld())), registry);
const job = (id) => ({ type: 'terrain', id, request: { kind: 'near', tile_x: 0, tile_z: 0 } });

// The scheduler's own cost per message: queue, pump, step, reply, with a pump that runs at once.
function schedulerFigure() {
  const messages = 200000;
  const ms = timeRuns(5, () => {
    const waiting = [];
    let replies = 0;
    const scheduler = new BuildScheduler({ context: tinyWorld(), registry, post: () => replies++, schedule: (run) => waiting.push(run), now: () => performance.now() });
    for (let id = 1; id <= messages; id++) {
      scheduler.enqueue(job(id));
      scheduler.pump();
      while (waiting.length > 0) waiting.shift()();
    }
    if (replies !== messages) throw new Error(`the scheduler answered ${replies} of ${messages} jobs`);
  });
  console.log(`scheduler: ${((ms * 1000) / messages).toFixed(2)} µs a message (${messages} empty terrain jobs)`);
}

// The worker's cost per message through its real zero-delay pump, jobs queued all at once.
async function pumpFigure() {
  const messages = 50000;
  const times = [];
  for (let run = 0; run < 4; run++) {
    const listeners = [];
    let replies = 0;
    let finished;
    const done = new Promise((resolve) => (finished = resolve));
    const schedule = zeroDelay();
    const port = {
      addEventListener: (_, listener) => listeners.push(listener),
      postMessage: (message) => {
        if (message.type === 'terrain' && ++replies === messages) finished();
      },
    };
    serveBuildWorker(port, { registry, schedule });
    const send = (data) => listeners.forEach((listener) => listener({ data }));
    send({ type: 'init', file: writeWorld(minimalWorld()) });
    const started = performance.now();
    for (let id = 1; id <= messages; id++) send(job(id));
    await done;
    times.push(performance.now() - started);
    schedule.close?.();
  }
  const ms = median(times.slice(1));
  console.log(`worker pump: ${((ms * 1000) / messages).toFixed(2)} µs a message (${messages} empty terrain jobs, zero-delay steps)`);
}

parseFigure();
schedulerFigure();
await pumpFigure();
process.exit(0);
