// Speed figures of the frame counters: noting one frame (trace, worst values, frame rate) and
// making the once-a-second line over a full trace; printed by scripts/bench:
//   node web/bench/frame-trace.js

import { performance } from 'node:perf_hooks';
import { FrameStats } from '../src/world/diagnostics/frameStats.js';

let clock = 0;
const lines = [];
const stats = new FrameStats({ now: () => clock, log: (line) => lines.push(line), visibility: () => 'visible' });
const work = { drive: 0.4, build: 1.2, compile: 0, draw: 3.1 };

// Gaps about a 60 Hz period, none long, so that no line is logged while noting.
function note(frames) {
  for (let i = 0; i < frames; i += 1) {
    const gap = 16 + (i % 7) * 0.2;
    clock += gap;
    stats.note(gap, work, 0);
  }
}

note(20000);
const frames = 1_000_000;
let began = performance.now();
note(frames);
const perFrame = ((performance.now() - began) * 1000) / frames;
if (lines.length !== 0) throw new Error('noting even frames logged a line');

const facts = () => ({ tiles: 120, jitterMs: 4, gpuBytes: 80e6, gpuPeakBytes: 90e6, atM: 1234 });
const seconds = 20000;
began = performance.now();
for (let i = 0; i < seconds; i += 1) {
  clock += 1000;
  stats.maybeSecondLine(facts);
}
const perLine = ((performance.now() - began) * 1000) / seconds;
if (lines.length < seconds - 1) throw new Error('a second passed without its line');

console.log(`noting a frame: ${perFrame.toFixed(3)} µs`);
console.log(`the once-a-second line over a trace of 300 frames: ${perLine.toFixed(2)} µs`);
