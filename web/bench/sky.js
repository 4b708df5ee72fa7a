// Speed figure of the sky, printed by scripts/bench:
//   node web/bench/sky.js
// The cloud noise texture is made once, on the first cloudy frame: its build time is that frame's cost.

import { performance } from 'node:perf_hooks';
import { cloudNoiseBytes } from '../src/world/sky/noise.js';

const RUNS = 10;
cloudNoiseBytes();
const times = [];
for (let i = 0; i < RUNS; i++) {
  const started = performance.now();
  cloudNoiseBytes();
  times.push(performance.now() - started);
}
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`cloud noise texture 256×256: median ${median.toFixed(1)} ms, best ${times[0].toFixed(1)} ms over ${RUNS} builds`);
