#!/usr/bin/env node
// Writes the bike measurement files (bike-<model>.json) from the parameter table below: the
// handlebar, hood, paddle and lever polylines are computed from a few bar measurements, so the
// files are never typed by hand. Deterministic: two runs write the same bytes.
//   node tools/content/bikes/make-bikes.js [out-dir]   (default: beside this script)

import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Shared by every model: the rider's fit on the bike.
const SHARED = {
  crank_m: 0.1725,
  bottom_bracket_height_m: 0.266,
  saddle_height_m: 0.69499,
  saddle_fraction: 0.78012,
  leg_m: 0.89088,
};

// Per model. Bar clamp position from the ground under the bottom bracket (forward, up); bar width
// between the drops' centres, reach to the front of the bend, drop to the ends' centre line,
// flare (outward shift at the full drop), hood base angle down the bend, hood length and rise.
const MODELS = [
  { model: 'race', wheel: 0.336, tyre: 0.014, toptube: 0.015, front: 0.592, rear: 0.405, crown: 0.012,
    clamp: [0.455, 0.86], width: 0.42, reach: 0.08, drop: 0.125, flare: 0, hoodDeg: 35, hoodLen: 0.075, hoodRiseDeg: 14 },
  { model: 'aero', wheel: 0.3365, tyre: 0.0145, toptube: 0.02, front: 0.586, rear: 0.4, crown: 0.008,
    clamp: [0.47, 0.845], width: 0.4, reach: 0.08, drop: 0.125, flare: 0, hoodDeg: 35, hoodLen: 0.075, hoodRiseDeg: 12 },
  { model: 'classic', wheel: 0.3365, tyre: 0.0135, toptube: 0.0135, front: 0.6, rear: 0.41, crown: 0.016,
    clamp: [0.44, 0.88], width: 0.42, reach: 0.09, drop: 0.14, flare: 0, hoodDeg: 30, hoodLen: 0.07, hoodRiseDeg: 18 },
  { model: 'gravel', wheel: 0.351, tyre: 0.0205, toptube: 0.017, front: 0.625, rear: 0.425, crown: 0.03,
    clamp: [0.43, 0.9], width: 0.44, reach: 0.075, drop: 0.115, flare: 0.035, hoodDeg: 35, hoodLen: 0.075, hoodRiseDeg: 16 },
];

const BAR_POINTS = 85;
const HOOD_POINTS = 5;
const PADDLE_POINTS = 5;
const LEVER_POINTS = 8;
const SHOULDER_RADIUS_M = 0.025;
const DROP_TAIL_M = 0.13;
const BAR_RADIUS_M = 0.0119;
const BAR_MIDDLE_RADIUS_M = 0.0159;
const BAR_MIDDLE_HALF_M = 0.05;
const BAR_GRIP_RADIUS_M = 0.03;
const HOOD_RADIUS_M = 0.018;
const HOOD_GRIP_RADIUS_M = 0.035;
const HOOD_HALF_AXES = [0.014, 0.022];
const HOOD_HUMP_M = 0.006;
const LEVER_LEN_M = 0.13;
const LEVER_SWEEP_M = 0.025;
const LEVER_HALF_AXES = [0.006, 0.011];
const PADDLE_LEN_M = 0.08;
const PADDLE_BEHIND_M = 0.012;
const PADDLE_HALF_AXES = [0.004, 0.009];
const DIGITS = 1e5;

const round = (v) => Math.round(v * DIGITS) / DIGITS + 0;
const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];

// The left half of the bar in its own frame (x outward from the clamp, y up, z forward) as a
// chain of lines and quarter arcs, sampled evenly by length.
function barPath(p) {
  const half = p.width / 2;
  const rb = SHOULDER_RADIUS_M;
  const rd = Math.min(p.drop / 2, p.reach - rb);
  const segments = [
    line([0, 0, 0], [half - rb, 0, 0]),
    arc((a) => [half - rb + rb * Math.sin(a), 0, rb - rb * Math.cos(a)], rb),
    line([half, 0, rb], [half, 0, p.reach - rd]),
    arc((a) => [half, -rd + rd * Math.cos(a), p.reach - rd + rd * Math.sin(a)], rd),
    line([half, -rd, p.reach], [half, -(p.drop - rd), p.reach]),
    arc((a) => [half, -(p.drop - rd) - rd * Math.sin(a), p.reach - rd + rd * Math.cos(a)], rd),
    line([half, -p.drop, p.reach - rd], [half, -p.drop, p.reach - rd - DROP_TAIL_M]),
  ].filter((s) => s.length > 0);
  const total = segments.reduce((sum, s) => sum + s.length, 0);
  const at = (d) => {
    for (const s of segments) {
      if (d <= s.length) return s.at(d / s.length);
      d -= s.length;
    }
    const last = segments[segments.length - 1];
    return last.at(1);
  };
  return { at, total, rd, flare: (q) => [q[0] + p.flare * (-q[1] / p.drop), q[1], q[2]] };
}

function line(a, b) {
  const length = Math.hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
  return { length, at: (t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t] };
}

function arc(point, radius) {
  return { length: (Math.PI / 2) * radius, at: (t) => point((Math.PI / 2) * t) };
}

function surfaces(p) {
  const path = barPath(p);
  const bar = [];
  for (let i = 0; i < BAR_POINTS; i += 1) bar.push(path.flare(path.at((path.total * i) / (BAR_POINTS - 1))));

  // The hood sits on the front of the first bend and points forward and up; its polyline runs
  // from the horn back to the bar, the way a hand's index finger to its little finger lies on it.
  const half = p.width / 2;
  const psi = (p.hoodDeg * Math.PI) / 180;
  const base = [half, -path.rd * (1 - Math.cos(psi)), p.reach - path.rd + path.rd * Math.sin(psi)];
  const rise = (p.hoodRiseDeg * Math.PI) / 180;
  const along = [0, Math.sin(rise), Math.cos(rise)];
  const up = [0, Math.cos(rise), -Math.sin(rise)];
  const hood = [];
  for (let i = 0; i < HOOD_POINTS; i += 1) {
    const s = 1 - i / (HOOD_POINTS - 1);
    const hump = HOOD_HUMP_M * Math.sin(Math.PI * s);
    hood.push(path.flare(add(base, [0, along[1] * p.hoodLen * s + up[1] * hump, along[2] * p.hoodLen * s + up[2] * hump])));
  }
  const horn = add(base, [0, along[1] * p.hoodLen, along[2] * p.hoodLen]);
  const lever = [];
  for (let i = 0; i < LEVER_POINTS; i += 1) {
    const s = i / (LEVER_POINTS - 1);
    lever.push(path.flare(add(horn, [0, -LEVER_LEN_M * s, LEVER_SWEEP_M * Math.sin(Math.PI * s) - 0.02 * s])));
  }
  const paddle = [];
  for (let i = 0; i < PADDLE_POINTS; i += 1) {
    const s = i / (PADDLE_POINTS - 1);
    paddle.push(path.flare(add(horn, [0, -PADDLE_LEN_M * s, -PADDLE_BEHIND_M - 0.01 * s])));
  }

  const place = (q, side) => [round(side * q[0]), round(p.clamp[1] + q[1]), round(p.clamp[0] + q[2])];
  const out = {};
  const pair = (name, points, extra) => {
    for (const [suffix, side] of [['l', 1], ['r', -1]]) {
      const surface = { points: points.map((q) => place(q, side)), ...extra };
      if (surface.up) surface.up = surface.up.map((v, k) => round(k === 0 ? side * v : v));
      out[`${name}_${suffix}`] = surface;
    }
  };
  pair('bar', bar, { radius: BAR_RADIUS_M, grip_radius: BAR_GRIP_RADIUS_M });
  out.bar_middle = {
    points: [place([-BAR_MIDDLE_HALF_M, 0, 0], 1), place([BAR_MIDDLE_HALF_M, 0, 0], 1)],
    radius: BAR_MIDDLE_RADIUS_M,
    grip_radius: BAR_GRIP_RADIUS_M,
  };
  pair('hood', hood, { radius: HOOD_RADIUS_M, grip_radius: HOOD_GRIP_RADIUS_M, half_axes: HOOD_HALF_AXES, up: up.map(round) });
  pair('paddle', paddle, { radius: PADDLE_HALF_AXES[1], grip_radius: 0.02, half_axes: PADDLE_HALF_AXES, up: [0, 0, 1] });
  pair('lever', lever, { radius: LEVER_HALF_AXES[1], grip_radius: 0.02, half_axes: LEVER_HALF_AXES, up: [0, 0, 1] });
  const order = ['bar_l', 'bar_r', 'bar_middle', 'hood_l', 'hood_r', 'paddle_l', 'paddle_r', 'lever_l', 'lever_r'];
  return Object.fromEntries(order.map((k) => [k, out[k]]));
}

export function bikeMeasurements(p) {
  return {
    model: p.model,
    wheel_radius_m: p.wheel,
    tyre_section_radius_m: p.tyre,
    bottom_bracket_height_m: SHARED.bottom_bracket_height_m,
    crank_m: SHARED.crank_m,
    saddle_height_m: SHARED.saddle_height_m,
    saddle_fraction: SHARED.saddle_fraction,
    leg_m: SHARED.leg_m,
    front_contact_m: p.front,
    rear_contact_m: p.rear,
    crown_clearance_m: p.crown,
    toptube_radius_m: p.toptube,
    surfaces: surfaces(p),
  };
}

// Pretty JSON with each point on one line, so a diff of the files stays readable.
export function bikeText(p) {
  const doc = bikeMeasurements(p);
  const lines = ['{'];
  const top = Object.entries(doc).filter(([k]) => k !== 'surfaces');
  for (const [k, v] of top) lines.push(`  ${JSON.stringify(k)}: ${JSON.stringify(v)},`);
  lines.push('  "surfaces": {');
  const names = Object.keys(doc.surfaces);
  names.forEach((name, i) => {
    const s = doc.surfaces[name];
    lines.push(`    ${JSON.stringify(name)}: {`);
    lines.push('      "points": [');
    lines.push(s.points.map((q) => `        ${JSON.stringify(q)}`).join(',\n'));
    const rest = Object.entries(s).filter(([k]) => k !== 'points');
    lines.push(`      ]${rest.length ? ',' : ''}`);
    lines.push(rest.map(([k, v]) => `      ${JSON.stringify(k)}: ${JSON.stringify(v)}`).join(',\n'));
    lines.push(`    }${i < names.length - 1 ? ',' : ''}`);
  });
  lines.push('  }');
  lines.push('}');
  return lines.join('\n') + '\n';
}

export const BIKE_MODELS = MODELS.map((m) => m.model);

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dir = process.argv[2] ?? dirname(fileURLToPath(import.meta.url));
  for (const p of MODELS) writeFileSync(join(dir, `bike-${p.model}.json`), bikeText(p));
}
