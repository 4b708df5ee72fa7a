// The rider's body in its rest pose (arms out, legs straight), skinned to the posing skeleton:
// tubes along the bone chains, a head, shoes, helmet and glasses, each vertex tagged with its kit
// region, its heights above the seams, its part weights and its angle round the limb.

import { Vector3 } from 'three';
import { MeshBuilder, sweep, v3 } from './mesh.js';
import { restPositions } from './gltf.js';
import { REGION, SEAMS, SLEEVE_END_M } from './constants.js';
import { layout } from './layout.js';

export const BODY_ATTRS = { _kit_region: 1, _kit_above_seams: 3, _kit_part_weights: 3, _kit_around: 1 };
const BLEND_M = 0.04;
const smooth = (e0, e1, x) => {
  const t = Math.min(1, Math.max(0, (x - e0) / (e1 - e0)));
  return t * t * (3 - 2 * t);
};

// Skin weights along a chain of joints: joint k owns the stretch from its own position to the
// next, blended with its parent within BLEND_M either side of the joint.
function chainWeights(skeleton, rest, chain) {
  const idx = chain.map((n) => skeleton.joints.findIndex((j) => j.name === n));
  const at = chain.map((n) => new Vector3(...rest[n]));
  const dist = [0];
  for (let i = 1; i < at.length; i += 1) dist.push(dist[i - 1] + at[i].distanceTo(at[i - 1]));
  const dir = at[1].clone().sub(at[0]).normalize();
  return (p) => {
    // Distance along the chain measured by projection onto its segments in turn.
    let d = p.clone().sub(at[0]).dot(dir);
    for (let i = 1; i < at.length - 1; i += 1) {
      const seg = at[i + 1].clone().sub(at[i]).normalize();
      const along = p.clone().sub(at[i]).dot(seg);
      if (along > 0) d = dist[i] + along;
    }
    let k = 0;
    while (k < at.length - 1 && d >= dist[k + 1]) k += 1;
    k = Math.min(k, idx.length - 1);
    const next = k + 1 < dist.length ? dist[k + 1] : Infinity;
    if (k > 0 && d - dist[k] < BLEND_M) {
      const w = 0.5 + (0.5 * (d - dist[k])) / BLEND_M;
      return { joints: [idx[k], idx[k - 1], 0, 0], weights: [w, 1 - w, 0, 0] };
    }
    if (next - d < BLEND_M && k + 1 < idx.length) {
      const w = 0.5 + (0.5 * (next - d)) / BLEND_M;
      return { joints: [idx[k], idx[k + 1], 0, 0], weights: [w, 1 - w, 0, 0] };
    }
    return { joints: [idx[k], 0, 0, 0], weights: [1, 0, 0, 0] };
  };
}

const seamHeights = (p) => [p.y - SEAMS.waist, p.y - SEAMS.hem, p.y - SEAMS.sock];
const samples = (a, b, perMetre) => {
  const n = Math.max(2, Math.ceil(a.distanceTo(b) * perMetre) + 1);
  return Array.from({ length: n }, (_, i) => a.clone().lerp(b, i / (n - 1)));
};
const wrap = (a) => Math.atan2(Math.sin(a), Math.cos(a));

// The pieces of one body. opts: { around, perMetre, head: [around, rings], uv, shell (outward offset),
// only: the pieces to build (default all), names }.
export function bodyParts(skeleton, level, opts = {}) {
  const rest = restPositions(skeleton);
  const R = (n) => new Vector3(...rest[n]);
  const { around, perMetre } = level;
  const shell = opts.shell ?? 0;
  const b = opts.builder ?? new MeshBuilder(opts.name ?? 'body', BODY_ATTRS, { skinned: true, uv: true });
  const want = (k) => !opts.only || opts.only.includes(k);
  const L = layout();
  const trunk = chainWeights(skeleton, rest, ['hips', 'spine', 'chest', 'upper_chest', 'neck', 'head']);
  const vtx = (p, region, parts, aroundAngle, weights, uv) => ({
    p, uv, ...weights, _kit_region: REGION[region], _kit_above_seams: seamHeights(p), _kit_part_weights: parts, _kit_around: wrap(aroundAngle),
  });
  const panelUv = (panel, x, y) => {
    const [u0, v0, u1, v1] = L.panels[panel];
    return [u0 + (u1 - u0) * x, v0 + (v1 - v0) * y];
  };

  // Torso: an elliptic section from the crotch to the neck, wider at chest and hips, in two
  // halves (front and back) so that each half maps onto its own jersey panel.
  const torsoLow = 0.8;
  const torsoHigh = SEAMS.neck + 0.02;
  const torsoRadii = (y) => {
    const t = (y - torsoLow) / (torsoHigh - torsoLow);
    const rx = 0.165 - 0.035 * Math.sin(Math.PI * Math.min(1, t * 1.6)) * 0.8 + 0.01 * smooth(0.55, 0.85, t) - 0.1 * smooth(0.86, 1, t);
    const rz = 0.105 + 0.02 * smooth(0.45, 0.75, t) - 0.04 * smooth(0.85, 1, t);
    return [rx + shell, rz + shell];
  };
  const torsoPts = samples(v3(0, torsoLow, 0), v3(0, torsoHigh, 0), perMetre);
  const jerseyOnly = opts.garment === 'jersey';
  const shortsOnly = opts.garment === 'shorts';
  if (want('torso')) {
    for (const [panel, arc] of [['front', [-Math.PI / 2, Math.PI / 2]], ['back', [Math.PI / 2, (3 * Math.PI) / 2]]]) {
      let pts = torsoPts;
      if (jerseyOnly) pts = samples(v3(0, SEAMS.waist - 0.03, 0), v3(0, torsoHigh, 0), perMetre);
      if (shortsOnly) pts = samples(v3(0, torsoLow, 0), v3(0, SEAMS.waist + 0.04, 0), perMetre);
      sweep(b, pts, Math.max(2, Math.round(around / 2)), (s, a) => {
        const [rx, rz] = torsoRadii(pts[0].y + s * (pts[pts.length - 1].y - pts[0].y));
        return [Math.cos(a) * rz, Math.sin(a) * rx];
      }, (s, a, p) => {
        const x = panel === 'front' ? 0.5 + Math.sin(a) / 2 : 0.5 - Math.sin(a) / 2;
        const y = (p.y - SEAMS.waist) / (torsoHigh - SEAMS.waist);
        const region = p.y >= SEAMS.waist ? 'jersey' : 'shorts';
        const uv = region === 'jersey' ? panelUv(panel, Math.min(1, Math.max(0, x)), 1 - Math.min(1, Math.max(0, y))) : [(a / (2 * Math.PI)) + 0.5, (p.y - torsoLow) / (SEAMS.waist - torsoLow)];
        return vtx(p, region, [0, 0, 0], a, trunk(p), uv);
      }, { capStart: !jerseyOnly });
    }
  }

  // Neck and head (skin), with the neck weight.
  if (want('head')) {
    const neckPts = samples(v3(0, SEAMS.neck - 0.04, -0.005), v3(0, 1.6, 0.005), perMetre);
    sweep(b, neckPts, around, (s, a) => [Math.cos(a) * (0.052 + shell), Math.sin(a) * (0.056 + shell)],
      (s, a, p) => vtx(p, 'skin', [0, 0, 1], a, trunk(p), [a / (2 * Math.PI) + 0.5, s]));
    headShape(b, level.head, (p, a, uv) => vtx(p, 'skin', [0, 0, 1], a, trunk(p), uv));
  }

  // Arms: sleeve from the shoulder to the sleeve end, bare arm beyond it, then the hand.
  for (const side of ['l', 'r']) {
    const m = side === 'l' ? 1 : -1;
    const arm = chainWeights(skeleton, rest, [`upper_chest`, `shoulder_${side}`, `upper_arm_${side}`, `forearm_${side}`, `hand_${side}`, `middle_1_${side}`, `middle_2_${side}`]);
    const start = R(`shoulder_${side}`).add(v3(m * 0.06, -0.02, 0));
    const hand = R(`hand_${side}`);
    if (want('arms')) {
      const end = shortsOnly ? null : jerseyOnly ? R(`shoulder_${side}`).add(v3(m * (SLEEVE_END_M + 0.005), -0.02, 0)) : hand.clone().add(v3(m * 0.01, 0, 0));
      const pts = samples(start, end, perMetre);
      const radius = (p) => {
        const d = Math.abs(p.x - R(`shoulder_${side}`).x);
        return 0.058 - 0.012 * smooth(0.05, 0.3, d) - 0.014 * smooth(0.34, 0.72, d) + 0.004 * Math.sin(Math.PI * smooth(0.3, 0.6, d));
      };
      sweep(b, pts, around, (s, a) => {
        const r = radius(pts[0].clone().lerp(pts[pts.length - 1], s)) + shell;
        return [Math.cos(a) * r, Math.sin(a) * r * 0.92];
      }, (s, a, p) => {
        const d = Math.abs(p.x - R(`shoulder_${side}`).x);
        const sleeve = 1 - smooth(SLEEVE_END_M - 0.005, SLEEVE_END_M + 0.005, d);
        const region = jerseyOnly || sleeve >= 0.5 ? 'sleeve' : 'skin';
        const uv = panelUv(`sleeve_${side}`, a / (2 * Math.PI), Math.min(1, d / SLEEVE_END_M));
        return vtx(p, region, [sleeve, 1 - sleeve, 0], a, arm(p), uv);
      }, { firstNormal: [0, 1, 0], capStart: true });
    }
    if (want('hands')) {
      const pts = samples(hand.clone().add(v3(-m * 0.01, 0, 0)), hand.clone().add(v3(m * 0.17, 0, 0.003)), perMetre * 1.5);
      sweep(b, pts, around, (s, a) => {
        const w = 0.043 * (1 - 0.35 * smooth(0.55, 1, s)) + 0.006 * Math.sin(Math.PI * s);
        const t = 0.02 * (1 - 0.4 * smooth(0.5, 1, s));
        return [Math.cos(a) * t, Math.sin(a) * w];
      }, (s, a, p) => vtx(p, 'skin', [0, 1, 0], a, arm(p), [a / (2 * Math.PI), s]), { firstNormal: [0, 1, 0], capEnd: true });
    }

    // Legs: shorts to the hem, bare knee and calf, sock below the sock seam.
    const leg = chainWeights(skeleton, rest, ['hips', `thigh_${side}`, `shin_${side}`, `foot_${side}`]);
    if (want('legs')) {
      const top = v3(m * 0.09, SEAMS.waist - 0.02, 0);
      const bottom = jerseyOnly ? null : shortsOnly ? v3(m * 0.09, SEAMS.hem - 0.005, 0) : v3(m * 0.09, 0.02, -0.005);
      if (bottom) {
        const pts = samples(top, bottom, perMetre);
        const radius = (y) => 0.082 - 0.03 * smooth(0.88, 0.47, y) + 0.008 * Math.sin(Math.PI * smooth(0.42, 0.15, y)) - 0.018 * smooth(0.3, 0.06, y);
        sweep(b, pts, around, (s, a) => {
          const y = pts[0].y + s * (pts[pts.length - 1].y - pts[0].y);
          const r = radius(y) + shell;
          return [Math.cos(a) * r, Math.sin(a) * r];
        }, (s, a, p) => {
          const region = p.y >= SEAMS.hem ? 'shorts' : p.y >= SEAMS.sock ? 'skin' : 'sock';
          return vtx(p, region, [0, 0, 0], a, leg(p), [a / (2 * Math.PI), (SEAMS.waist - p.y) / (SEAMS.waist - SEAMS.hem)]);
        }, { firstNormal: [0, 0, 1], capEnd: !shortsOnly });
      }
    }
    if (want('shoes')) {
      const foot = chainWeights(skeleton, rest, [`foot_${side}`, `toe_${side}`]);
      const pts = samples(v3(m * 0.09, -0.01, -0.06), v3(m * 0.09, -0.035, 0.2), perMetre * 1.5);
      sweep(b, pts, around, (s, a) => {
        const w = 0.043 - 0.01 * smooth(0.7, 1, s) - 0.008 * smooth(0.2, 0, s);
        const h = 0.045 - 0.022 * smooth(0.35, 1, s);
        return [Math.cos(a) * h, Math.sin(a) * w];
      }, (s, a, p) => vtx(p, 'shoe', [0, 0, 0], a, foot(p), [a / (2 * Math.PI), s]), { firstNormal: [0, 1, 0], capStart: true, capEnd: true });
    }
  }

  // Helmet shell with its liner rim and straps, and the glasses' band of lenses.
  if (want('helmet')) {
    const [ha, hr] = level.head;
    const centre = v3(0, 1.665, -0.005);
    b.grid(ha, Math.max(3, Math.round(hr / 2)), (u, v) => {
      const a = u * Math.PI * 2;
      const el = (Math.PI / 2) * (1 - v * 0.93);
      const p = v3(Math.sin(a) * Math.cos(el) * 0.108, Math.sin(el) * 0.125 - 0.01, Math.cos(a) * Math.cos(el) * 0.128 - 0.01 * Math.cos(a)).add(centre);
      return vtx(p, 'helmet', [0, 0, 1], a, trunk(p), [u, v]);
    });
    // Liner: the rim under the shell.
    sweep(b, [centre.clone().add(v3(0, -0.012, 0)), centre.clone().add(v3(0, -0.001, 0))], ha, (s, a) => [Math.cos(a) * 0.124, Math.sin(a) * 0.104],
      (s, a, p) => vtx(p, 'liner', [0, 0, 1], a, trunk(p), [a / (2 * Math.PI), s]));
    for (const side of [1, -1]) {
      const strap = [v3(side * 0.1, 1.655, -0.015), v3(side * 0.097, 1.6, 0.0), v3(side * 0.07, 1.53, 0.05)];
      sweep(b, strap, 3, (s, a) => [Math.cos(a) * 0.004, Math.sin(a) * 0.004], (s, a, p) => vtx(p, 'liner', [0, 0, 1], a, trunk(p), [s, a / 6.3]));
    }
  }
  if (want('glasses')) {
    const pts = [];
    const n = Math.max(6, Math.round(around * 0.8));
    for (let i = 0; i <= n; i += 1) {
      const a = -1.25 + (2.5 * i) / n;
      pts.push(v3(Math.sin(a) * 0.1, 1.655, Math.cos(a) * 0.108 + 0.003));
    }
    sweep(b, pts, 4, (s, a) => [Math.cos(a) * 0.006, Math.sin(a) * 0.02], (s, a, p) => vtx(p, 'glasses', [0, 0, 1], a, trunk(p), [s, a / 6.3]), { firstNormal: [0, 0, 1] });
  }
  return b;
}

// The head: an egg a little longer front to back, with a chin.
export function headShape(b, [around, rings], vertex, { centre = v3(0, 1.64, 0.012), scale = 1 } = {}) {
  b.grid(around, rings, (u, v) => {
    const a = u * Math.PI * 2;
    const el = Math.PI / 2 - v * Math.PI;
    const chin = el < 0 ? 1 - 0.18 * Math.sin(-el) : 1;
    const p = v3(Math.sin(a) * Math.cos(el) * 0.078 * chin, Math.sin(el) * 0.108, Math.cos(a) * Math.cos(el) * 0.095 * chin).multiplyScalar(scale).add(centre);
    return vertex(p, a, [u, v]);
  });
}
