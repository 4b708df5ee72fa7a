// The road under a route distance, from the reader's ridden path: where it is, how high, which way
// it runs and how much room it leaves on either side. The camera, the riders and the snapshot
// interpolation all stand on it.

import { world_loops } from './worldFile.js';

// Per ridden path: the unit heading at each sample, worked out once.
const headingsOf = new WeakMap();

function headings(path) {
  let kept = headingsOf.get(path);
  if (kept) return kept;
  const { x, z } = path;
  const n = x.length;
  const hx = new Float32Array(n);
  const hz = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    // Central difference, one-sided at the ends: a sample's heading lies between its two stretches.
    const a = Math.max(0, i - 1);
    const b = Math.min(n - 1, i + 1);
    const dx = x[b] - x[a];
    const dz = z[b] - z[a];
    const len = Math.hypot(dx, dz);
    hx[i] = len > 0 ? dx / len : 1;
    hz[i] = len > 0 ? dz / len : 0;
  }
  kept = { hx, hz };
  headingsOf.set(path, kept);
  return kept;
}

const usable = (path) => Boolean(path?.distance_m) && path.distance_m.length >= 2;

// Whether the road closes on itself: the reader's rule over the centreline, else the ridden path's
// ends within the same 25 m.
export function loopsOf(world) {
  if ((world?.centreline?.length ?? 0) >= 2) return world_loops(world);
  const path = world?.ridden_path;
  if (!usable(path)) return false;
  const n = path.x.length - 1;
  return Math.hypot(path.x[n] - path.x[0], path.z[n] - path.z[0]) <= 25;
}

// The ridden path's length: its last sample's distance.
export function pathLength(world) {
  const path = world?.ridden_path;
  return usable(path) ? path.distance_m[path.distance_m.length - 1] : 0;
}

// A distance on the path: wrapped round on a loop, clamped to its ends otherwise.
export function onPath(world, d, loops = loopsOf(world)) {
  const length = pathLength(world);
  if (!(length > 0) || !Number.isFinite(d)) return 0;
  if (loops) {
    const wrapped = d % length;
    return wrapped < 0 ? wrapped + length : wrapped;
  }
  return Math.min(Math.max(d, 0), length);
}

// The path sample at or before d (d already on the path), by bisection.
function sampleBefore(distance, d) {
  let lo = 0;
  let hi = distance.length - 1;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (distance[mid] <= d) lo = mid;
    else hi = mid;
  }
  return lo;
}

// The road point at route distance d: { x, y, z, hx, hz, leeway_left_m, leeway_right_m, distance_m },
// heading (hx, hz) a unit vector in the x–z plane; null when the world has no ridden path.
export function roadPointAt(world, d, loops = loopsOf(world)) {
  const path = world?.ridden_path;
  if (!usable(path)) return null;
  const at = onPath(world, d, loops);
  const { distance_m, x, y, z, leeway_left_m, leeway_right_m } = path;
  const i = sampleBefore(distance_m, at);
  const j = i + 1;
  const span = distance_m[j] - distance_m[i];
  const t = span > 0 ? Math.min(1, Math.max(0, (at - distance_m[i]) / span)) : 0;
  const lerp = (c) => c[i] + (c[j] - c[i]) * t;
  const { hx, hz } = headings(path);
  let ex = hx[i] + (hx[j] - hx[i]) * t;
  let ez = hz[i] + (hz[j] - hz[i]) * t;
  const len = Math.hypot(ex, ez);
  // Two samples facing opposite ways average to nothing: keep the stretch's own direction.
  if (len < 1e-6) {
    const sx = x[j] - x[i];
    const sz = z[j] - z[i];
    const s = Math.hypot(sx, sz) || 1;
    ex = sx / s;
    ez = sz / s;
  } else {
    ex /= len;
    ez /= len;
  }
  return { x: lerp(x), y: lerp(y), z: lerp(z), hx: ex, hz: ez, leeway_left_m: lerp(leeway_left_m), leeway_right_m: lerp(leeway_right_m), distance_m: at };
}

// The road's width at a point: the room to the left and to the right together.
export const widthOf = (point) => point.leeway_left_m + point.leeway_right_m;

// Weighted mean of f over d − windowM … d + windowM, sampled every metre, by a raised cosine that
// is 0 at both ends and 1 in the middle. A window of 0 is f at d.
export function raisedCosineMean(d, windowM, f) {
  if (!(windowM > 0)) return f(d);
  let sum = 0;
  let weights = 0;
  const steps = Math.round(windowM);
  for (let k = -steps; k <= steps; k++) {
    const w = 0.5 * (1 + Math.cos((Math.PI * k) / windowM));
    if (w <= 0) continue;
    const v = f(d + k);
    if (!Number.isFinite(v)) continue;
    sum += w * v;
    weights += w;
  }
  return weights > 0 ? sum / weights : f(d);
}

// The road's width at d, averaged over ±windowM; NaN without a ridden path.
export function roadWidthAt(world, d, windowM = 0, loops = loopsOf(world)) {
  if (!usable(world?.ridden_path)) return NaN;
  return raisedCosineMean(d, windowM, (s) => widthOf(roadPointAt(world, s, loops)));
}

// The seam the snapshot interpolation reads: { roadWidthAt(d, windowM) } over this world.
export function roadOf(world, loops = loopsOf(world)) {
  return Object.freeze({ roadWidthAt: (d, windowM = 0) => roadWidthAt(world, d, windowM, loops) });
}
