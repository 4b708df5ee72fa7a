// Points on the filmed road by distance, and the frame a rider stands in there.

import { PLACE, ROAD } from './constants.js';
import { bracket } from './pose.js';

const lerp = (a, b, f) => a + (b - a) * f;

// The camera path's point at distance d, extrapolated along the end segments.
export function centreAt(frames, d) {
  const n = frames.length;
  if (n === 1) return [...frames[0].position_m];
  const i = d <= frames[0].distance_m ? 0 : d >= frames[n - 1].distance_m ? n - 2 : bracket(frames, 'distance_m', d);
  const a = frames[i];
  const b = frames[i + 1];
  const span = b.distance_m - a.distance_m;
  const f = span > 0 ? (d - a.distance_m) / span : 0;
  return [0, 1, 2].map((k) => lerp(a.position_m[k], b.position_m[k], f));
}

// A frame field at d, clamped into the track.
export function fieldAt(frames, key, d) {
  const n = frames.length;
  if (d <= frames[0].distance_m) return frames[0][key];
  if (d >= frames[n - 1].distance_m) return frames[n - 1][key];
  const i = bracket(frames, 'distance_m', d);
  const a = frames[i];
  const b = frames[i + 1];
  const span = b.distance_m - a.distance_m;
  return span > 0 ? lerp(a[key], b[key], (d - a.distance_m) / span) : b[key];
}

// The horizontal unit direction from p to q, or null when they are above each other.
function flat(p, q) {
  const dx = q[0] - p[0];
  const dz = q[2] - p[2];
  const len = Math.hypot(dx, dz);
  return len > 0 ? [dx / len, dz / len] : null;
}

// The road's horizontal direction at d ([dx, dz]; straight on along −z where it has none).
export function roadDirection(frames, d) {
  return flat(centreAt(frames, d - ROAD.directionHalfM), centreAt(frames, d + ROAD.directionHalfM)) ?? [0, -1];
}

// The road point at distance d, lateral share o (−1 … 1 of the usable half width), moved a
// further `shiftM` metres sideways (positive to the right).
export function roadPoint(frames, d, o = 0, shiftM = 0) {
  const p = centreAt(frames, d);
  const [dx, dz] = roadDirection(frames, d);
  const side = fieldAt(frames, 'road_centre_offset_m', d) + (o * PLACE.lateralScale * fieldAt(frames, 'road_width_m', d)) / 2 + shiftM;
  return [p[0] - dz * side, fieldAt(frames, 'road_height_m', d), p[2] + dx * side];
}

const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
export function normalise(v) {
  const len = Math.hypot(v[0], v[1], v[2]);
  return len > 0 ? [v[0] / len, v[1] / len, v[2] / len] : [0, 0, 0];
}

// { feet, forward, right, up }: the rider leans into the bend as its speed asks, at most 0.44 rad.
export function riderFrame(frames, d, o = 0, speed = 0, shiftM = 0) {
  const at = (x) => roadPoint(frames, x, o, shiftM);
  const feet = at(d);
  const forward = normalise(sub(at(d + ROAD.forwardHalfM), at(d - ROAD.forwardHalfM)));
  const a = flat(at(d - ROAD.curveFarM), at(d - ROAD.curveNearM)) ?? [0, 0];
  const c = flat(at(d + ROAD.curveNearM), at(d + ROAD.curveFarM)) ?? [0, 0];
  const span = ROAD.curveFarM + ROAD.curveNearM;
  const v2 = Number.isFinite(speed) ? speed * speed : 0;
  let up = normalise([((c[0] - a[0]) / span) * v2, ROAD.gravity, ((c[1] - a[1]) / span) * v2]);
  const lean = Math.acos(Math.min(1, up[1]));
  if (lean > ROAD.leanLimitRad) {
    const h = Math.hypot(up[0], up[2]);
    const s = Math.sin(ROAD.leanLimitRad);
    up = [(up[0] / h) * s, Math.cos(ROAD.leanLimitRad), (up[2] / h) * s];
  }
  const right = normalise(cross(forward, up));
  return { feet, forward, right, up: normalise(cross(right, forward)) };
}
