// Transitions between poses: each channel's progress over the transition's time, through the
// edge's points by monotone cubics (Fritsch–Carlson), and the order in which the hands move.

import { CHANNELS } from './readers.js';

// A monotone cubic through (0, 0), the points and (1, 1); returns share → progress.
export function monotoneCurve(points) {
  const xs = [0, ...points.map((p) => p[0]), 1];
  const ys = [0, ...points.map((p) => p[1]), 1];
  const n = xs.length;
  const delta = [];
  for (let k = 0; k < n - 1; k += 1) delta.push((ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k]));
  const m = new Array(n);
  m[0] = delta[0];
  m[n - 1] = delta[n - 2];
  for (let k = 1; k < n - 1; k += 1) m[k] = delta[k - 1] * delta[k] <= 0 ? 0 : (delta[k - 1] + delta[k]) / 2;
  for (let k = 0; k < n - 1; k += 1) {
    if (delta[k] === 0) {
      m[k] = 0;
      m[k + 1] = 0;
      continue;
    }
    const a = m[k] / delta[k];
    const b = m[k + 1] / delta[k];
    const s = a * a + b * b;
    if (s > 9) {
      const tau = 3 / Math.sqrt(s);
      m[k] = tau * a * delta[k];
      m[k + 1] = tau * b * delta[k];
    }
  }
  return (x) => {
    if (!(x > 0)) return 0;
    if (x >= 1) return 1;
    let k = 0;
    while (x > xs[k + 1]) k += 1;
    const h = xs[k + 1] - xs[k];
    const t = (x - xs[k]) / h;
    const t2 = t * t;
    const t3 = t2 * t;
    const y = (2 * t3 - 3 * t2 + 1) * ys[k] + (t3 - 2 * t2 + t) * h * m[k] + (-2 * t3 + 3 * t2) * ys[k + 1] + (t3 - t2) * h * m[k + 1];
    return Math.min(1, Math.max(0, y));
  };
}

const linear = (x) => Math.min(1, Math.max(0, x));

// The transition from one pose to another: the listed edge, else the default (linear).
export function edgeFor(data, from, to) {
  const key = `${from}>${to}`;
  const listed = data.transitions.edges[key];
  const base = listed ?? { ...data.transitions.default, curves: {}, start_phase_deg: null };
  const curves = {};
  for (const channel of CHANNELS) curves[channel] = base.curves[channel] ? monotoneCurve(base.curves[channel]) : linear;
  const grips = data.poses[from].grip !== data.poses[to].grip;
  return {
    key, from, to, listed: Boolean(listed), duration_s: base.duration_s, lead: base.lead,
    start_phase_deg: base.start_phase_deg, curves, grips,
  };
}

// Channel progress at t seconds into the edge. `hands` gives how far each hand already is towards
// the new grip (0 to 1; by default both at 0 when the grips differ, else at 1). When both hands
// move, the one further along goes in the first half and the other in the second; the lead hand
// goes first when they are level.
export function transitionAt(edge, t, hands) {
  const share = Math.min(1, Math.max(0, t / edge.duration_s));
  const out = {};
  for (const channel of CHANNELS) if (channel !== 'grip') out[channel] = edge.curves[channel](share);
  const start = hands ?? (edge.grips ? { left: 0, right: 0 } : { left: 1, right: 1 });
  const moving = ['left', 'right'].filter((h) => start[h] < 1);
  const windows = { left: [0, 1], right: [0, 1] };
  if (moving.length === 2) {
    const first = start.left === start.right ? edge.lead : start.left > start.right ? 'left' : 'right';
    const second = first === 'left' ? 'right' : 'left';
    windows[first] = [0, 0.5];
    windows[second] = [0.5, 1];
  }
  for (const h of ['left', 'right']) {
    const [a, b] = windows[h];
    const from = Math.min(1, Math.max(0, start[h]));
    const local = Math.min(1, Math.max(0, (share - a) / (b - a)));
    out[h === 'left' ? 'gripLeft' : 'gripRight'] = from >= 1 ? 1 : from + (1 - from) * edge.curves.grip(local);
  }
  out.share = share;
  out.done = share >= 1;
  return out;
}
