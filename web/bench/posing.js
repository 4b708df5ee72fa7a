// Speed figures of the rider posing: baking every pose at the 36 crank buckets for one bike, and
// the per-frame rules (choose plus stepStop) per rider-frame for 50 riders; printed by scripts/bench:
//   node web/bench/posing.js

import { readFileSync } from 'node:fs';
import { performance } from 'node:perf_hooks';
import { readPosingBundle } from '../src/avatar/posing/readers.js';
import { createRig } from '../src/avatar/posing/fitting.js';
import { bakePose } from '../src/avatar/posing/baking.js';
import { createPoseChooser } from '../src/avatar/posing/chooser.js';
import { createStopper } from '../src/avatar/posing/stopper.js';
import { startCrankAngle, stepCranks } from '../src/avatar/posing/cranks.js';

const data = new URL('../src/avatar/posing/data/', import.meta.url);
const read = (name) => readFileSync(new URL(name, data), 'utf8');
const bundle = readPosingBundle({
  poses: read('poses.json'),
  stopRules: read('stop-rules.json'),
  avatar: read('avatar.json'),
  skeleton: read('skeleton.json'),
  hands: read('hands.json'),
  bikes: { race: readFileSync(new URL('../../tools/content/bikes/bike-race.json', import.meta.url), 'utf8') },
});
const rig = createRig(bundle.skeleton, bundle.avatar, bundle.hands);
const poses = Object.values(bundle.poses.poses);

const bakeAll = () => poses.map((p) => bakePose(rig, bundle.bikes.race, p));
bakeAll();
const rounds = 5;
let began = performance.now();
for (let i = 0; i < rounds; i += 1) bakeAll();
const bakeMs = (performance.now() - began) / rounds;
console.log(`bake ${poses.length} poses × ${bundle.avatar.crank_buckets} crank buckets, race bike: ${bakeMs.toFixed(1)} ms`);

const RIDERS = 50;
const DT = 1 / 60;
const riders = Array.from({ length: RIDERS }, (_, i) => ({
  chooser: createPoseChooser(bundle.poses, bundle.avatar),
  stopper: createStopper(bundle.stopRules, bundle.avatar),
  crank: { angle: startCrankAngle(`rider-${i}`) },
  distance: i * 13,
}));

// A varied ride, one loop of 60 s: climbs, descents, sprints and stops come round for every rider.
const LOOP = 3600;
const ride = Array.from({ length: LOOP }, (_, phase) => {
  const stopped = phase > 3300;
  return {
    speed_ms: stopped ? Math.max(0, 3 - (phase - 3300) / 60) : 8 + 6 * Math.sin(phase / 500),
    gradient: 6 * Math.sin(phase / 700),
    power_w: stopped ? 0 : 200 + 250 * Math.max(0, Math.sin(phase / 300)),
    cadence_rpm: stopped ? 0 : 80 + 10 * Math.sin(phase / 200),
    ftp_w: 250,
    draft_cut: phase % 7 ? 0.2 : null,
  };
});
const stopInputs = riders.map(() => ({ speed_ms: 0, power_w: 0, cadence_rpm: 0, distance_m: 0, crank_angle: 0 }));
const park = { crankTarget: null, backpedal_rpm: bundle.stopRules.backpedal_rpm };

function frames(count) {
  let sum = 0;
  for (let f = 0; f < count; f += 1) {
    for (let i = 0; i < RIDERS; i += 1) {
      const r = riders[i];
      const inputs = ride[(f + i * 97) % LOOP];
      r.distance += inputs.speed_ms * DT;
      const pose = r.chooser.choose(inputs, DT);
      const s = stopInputs[i];
      s.speed_ms = inputs.speed_ms;
      s.power_w = inputs.power_w;
      s.cadence_rpm = inputs.cadence_rpm;
      s.distance_m = r.distance;
      s.crank_angle = r.crank.angle;
      const stop = r.stopper.stepStop(s, DT);
      park.crankTarget = stop.crankTarget;
      stepCranks(r.crank, inputs.cadence_rpm, DT, bundle.avatar, stop.crankTarget === null ? null : park);
      sum += pose.pose.length + stop.down;
    }
  }
  return sum;
}

frames(2000);
const count = 6000;
began = performance.now();
frames(count);
const us = ((performance.now() - began) * 1000) / (count * RIDERS);
console.log(`choose + stepStop (+ cranks), ${RIDERS} riders: ${us.toFixed(3)} µs per rider-frame, ${(us * RIDERS).toFixed(1)} µs per frame`);
