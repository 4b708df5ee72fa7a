// Speed figure of a drawn ride frame: the buffer's frame plus interpolateRiders, with a full
// buffer of 30 snapshots of 50 riders on a loop; printed by scripts/bench:
//   node web/bench/ride.js

import { performance } from 'node:perf_hooks';
import { createSnapshotIntake } from '../src/ride/intake.js';

const RIDERS = 50;
const ENTRIES = 30;
const LOOP_M = 5000;
const world = { roadWidthAt: (d, windowM) => 7 + Math.sin(d / 300) + windowM * 0.01 };

function snapshot(tick) {
  const riders = [];
  for (let id = 1; id <= RIDERS; id += 1) {
    riders.push({
      id,
      distance_m: (id * 37 + tick * 0.5 * (1 + id / 100)) % LOOP_M,
      speed_ms: 10,
      gradient: 2,
      power_w: 200,
      cadence_rpm: 90,
      offset: Math.sin(id + tick / 40) * 0.6,
    });
  }
  return { tick, self_id: 1, riders, ftps: { 1: 250 }, zones: { 1: 'tempo' }, kits: {} };
}

let deliver = null;
let arrival = 0;
const intake = createSnapshotIntake({ stream: { subscribe: (handler) => ((deliver = handler), () => {}) }, now: () => arrival });
for (let tick = 0; tick < ENTRIES; tick += 1) {
  arrival = tick * 50 + (tick % 3);
  deliver(snapshot(tick));
}
const route = { world, total_m: LOOP_M, loops: true };

// The page clock sweeps across the buffer again and again, so playback lands between every pair.
function drawFrames(frames) {
  let sum = 0;
  for (let i = 0; i < frames; i += 1) {
    const at = 300 + ((i * 16.7) % 1300);
    const riders = intake.ridersAt(at, route);
    sum += riders.length;
  }
  return sum;
}

drawFrames(20000);
const frames = 200000;
const began = performance.now();
const count = drawFrames(frames);
const elapsed = performance.now() - began;
if (count !== frames * RIDERS) throw new Error('a frame lost riders');
console.log(`frame + interpolateRiders, ${ENTRIES} entries, ${RIDERS} riders: ${((elapsed * 1000) / frames).toFixed(2)} µs per drawn frame`);
