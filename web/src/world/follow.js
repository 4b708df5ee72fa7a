// The chase camera's and the riders' arithmetic, free of the scene: the averaged heading, where a
// lane lies on the road, the camera's damped sideways follow, lean and yaw, the field of view, and
// the administrators' free camera with its clamps and streaming window.

import { raisedCosineMean, roadPointAt, roadWidthAt } from './roadPoint.js';

export const CHASE = Object.freeze({
  headingWindowM: 20,
  usableShare: 0.82,
  eyeBackM: 8.2,
  eyeUpM: 3.2,
  lookAheadM: 16,
  lookUpM: 1.3,
  lateralLengthM: 40,
  minAdvanceMPerS: 1,
  jumpM: 50,
  fovDeg: 58,
  maxHorizontalFovDeg: 105,
  // The bike's wheel contacts ahead of and behind the rider's distance.
  frontContactM: 0.591,
  rearContactM: 0.404,
});

export const LEAN = Object.freeze({ windowM: 3, settleS: 0.25, capDeg: 25, leadS: 0.2, gravity: 9.81 });

export const FREE = Object.freeze({
  startPitch: 0.5,
  startDist: 200,
  minPitch: 0.12,
  maxPitch: 1.55,
  minDist: 25,
  maxDist: 2600,
  yawPerPx: 0.005,
  pitchPerPx: 0.004,
  panPerPx: 0.0014,
  keySpeed: 0.9,
  zoomPerDelta: 0.0012,
  bucketM: 50,
  rings: 4,
  windowStepM: 500,
});

const DEG = Math.PI / 180;
const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

// Vertical field of view (degrees) for an aspect: 58° unless the horizontal one would pass 105°.
export function fieldOfView(aspect) {
  if (!(aspect > 0) || !Number.isFinite(aspect)) return CHASE.fovDeg;
  const horizontal = 2 * Math.atan(Math.tan((CHASE.fovDeg / 2) * DEG) * aspect);
  if (horizontal <= CHASE.maxHorizontalFovDeg * DEG + 1e-12) return CHASE.fovDeg;
  return (2 * Math.atan(Math.tan((CHASE.maxHorizontalFovDeg / 2) * DEG) / aspect)) / DEG;
}

// Unwraps b next to a: steps of nearly ±π count as π.
function unwrapNear(a, b) {
  let d = b - a;
  while (d > Math.PI) d -= 2 * Math.PI;
  while (d < -Math.PI) d += 2 * Math.PI;
  return a + d;
}

const angleOf = (p) => Math.atan2(p.hz, p.hx);

// The road's heading angle at d (atan2 of the heading's z and x), averaged over ±20 m; null without a road.
export function averagedHeading(world, d, loops) {
  const here = roadPointAt(world, d, loops);
  if (here === null) return null;
  // Unwrapped against the middle so that a heading across ±π averages to itself, not to zero.
  const middle = angleOf(here);
  return raisedCosineMean(d, CHASE.headingWindowM, (s) => unwrapNear(middle, angleOf(roadPointAt(world, s, loops))));
}

// The sideways offset of a lane on a road this wide: ±1 reach 0.82 of half the width.
export function laneOffset(lane, width) {
  const l = Number.isFinite(lane) ? clamp(lane, -1, 1) : 0;
  return Number.isFinite(width) ? (l * width * CHASE.usableShare) / 2 : 0;
}

// The lane's offset on the road averaged over ±20 m, as the followed rider and the camera use it.
export function usableLateral(world, d, lane, loops) {
  return laneOffset(lane, roadWidthAt(world, d, CHASE.headingWindowM, loops));
}

// b − a on a loop of this length, the short way round; plainly b − a without one.
export function routeDelta(a, b, loopLength = null) {
  const d = b - a;
  if (!(loopLength > 0)) return d;
  const r = ((d % loopLength) + loopLength) % loopLength;
  return r > loopLength / 2 ? r - loopLength : r;
}

// One frame of the camera's sideways follow, critically damped over distance ridden.
// state: { distance_m, lateral_m, rate_per_m } or null; answers the next state.
export function followStep(state, distance, target, dt, loopLength = null) {
  const delta = state === null ? Infinity : routeDelta(state.distance_m, distance, loopLength);
  if (state === null || !Number.isFinite(delta) || Math.abs(delta) > CHASE.jumpM) return { distance_m: distance, lateral_m: target, rate_per_m: 0 };
  const a = Math.max(Math.abs(delta), Math.max(0, dt) * CHASE.minAdvanceMPerS);
  const c = 1 / CHASE.lateralLengthM;
  const l = state.lateral_m - target;
  const u = (state.rate_per_m + c * l) * a;
  const h = Math.exp(-c * a);
  return { distance_m: distance, lateral_m: target + (l + u) * h, rate_per_m: (state.rate_per_m - c * u) * h };
}

// Moves a value toward a target with factor e^(−dt/settle).
export const ease = (value, target, dt, settleS = LEAN.settleS) => target + (value - target) * Math.exp(-Math.max(0, dt) / settleS);

// The road's curvature (radians per metre) around d: the heading change over ±3 m.
export function curvatureAt(world, d, loops, length = null) {
  let from = d - LEAN.windowM;
  let to = d + LEAN.windowM;
  if (!loops && length !== null) {
    from = clamp(from, 0, length);
    to = clamp(to, 0, length);
  }
  const span = to - from;
  const a = roadPointAt(world, from, loops);
  const b = roadPointAt(world, to, loops);
  if (a === null || b === null || !(span > 0)) return 0;
  return routeDelta(angleOf(a), angleOf(b), 2 * Math.PI) / span;
}

// The lean a rider wants at this speed on this curvature, capped at ±25°.
export function leanTarget(speed, curvature) {
  const cap = LEAN.capDeg * DEG;
  const v = Number.isFinite(speed) ? speed : 0;
  const k = Number.isFinite(curvature) ? curvature : 0;
  return clamp(Math.atan((v * v * k) / LEAN.gravity), -cap, cap);
}

// One frame of lean: eased toward the target, then held to the largest roll rate (degrees a second).
export function leanStep(lean, target, dt, maxRollRateDegS) {
  const eased = ease(lean, target, dt);
  if (!(maxRollRateDegS > 0)) return eased;
  const most = maxRollRateDegS * DEG * Math.max(0, dt);
  return lean + clamp(eased - lean, -most, most);
}

// The lean state of one rider after a frame: the target at the lead point, eased and rate-limited.
export function riderLean(world, lean, { distance, speed, dt, loops, length, maxRollRateDegS }) {
  const lead = distance + Math.max(0, Number.isFinite(speed) ? speed : 0) * LEAN.leadS;
  return leanStep(lean, leanTarget(speed, curvatureAt(world, lead, loops, length)), dt, maxRollRateDegS);
}

// The road's pitch (radians, positive nose up) between the wheel contacts.
export function roadPitch(world, d, loops, { front = CHASE.frontContactM, rear = CHASE.rearContactM } = {}) {
  const a = roadPointAt(world, d - rear, loops);
  const b = roadPointAt(world, d + front, loops);
  if (a === null || b === null) return 0;
  return Math.atan2(b.y - a.y, front + rear);
}

// ---- The free camera ----

// The rig on the first flying frame: over the ground 200 × cos(0.5) m ahead of the camera in its
// viewing direction, looking back at where the camera is.
export function freeStart(position, direction) {
  const len = Math.hypot(direction.x, direction.z);
  const dx = len > 0 ? direction.x / len : 0;
  const dz = len > 0 ? direction.z / len : 1;
  const reach = FREE.startDist * Math.cos(FREE.startPitch);
  return { x: position.x + dx * reach, z: position.z + dz * reach, dist: FREE.startDist, yaw: Math.atan2(-dx, -dz), pitch: FREE.startPitch };
}

export function freeTurn(rig, dx, dy) {
  return { ...rig, yaw: rig.yaw - dx * FREE.yawPerPx, pitch: clamp(rig.pitch + dy * FREE.pitchPerPx, FREE.minPitch, FREE.maxPitch) };
}

export function freePan(rig, dx, dy) {
  const r = rig.dist * FREE.panPerPx;
  const c = Math.cos(rig.yaw);
  const s = Math.sin(rig.yaw);
  return { ...rig, x: rig.x - (c * dx + s * dy) * r, z: rig.z - (-s * dx + c * dy) * r };
}

export function freeZoom(rig, deltaY) {
  return { ...rig, dist: clamp(rig.dist * Math.exp(FREE.zoomPerDelta * deltaY), FREE.minDist, FREE.maxDist) };
}

// keys: { forward, back, left, right } held (booleans).
export function freeKeys(rig, keys, dt) {
  const f = (keys.forward ? 1 : 0) - (keys.back ? 1 : 0);
  const s = (keys.right ? 1 : 0) - (keys.left ? 1 : 0);
  if (f === 0 && s === 0) return rig;
  const k = rig.dist * FREE.keySpeed * dt;
  const c = Math.cos(rig.yaw);
  const n = Math.sin(rig.yaw);
  return { ...rig, x: rig.x + (-n * f + c * s) * k, z: rig.z + (-c * f - n * s) * k };
}

// box: { minX, minZ, maxX, maxZ } of the terrain tiles, or null.
export function clampRig(rig, box) {
  if (!box) return rig;
  return { ...rig, x: clamp(rig.x, box.minX, box.maxX), z: clamp(rig.z, box.minZ, box.maxZ) };
}

// The eye and target of the rig over ground height g.
export function freeEye(rig, g) {
  const flat = Math.cos(rig.pitch) * rig.dist;
  return {
    eye: { x: rig.x + Math.sin(rig.yaw) * flat, y: g + Math.sin(rig.pitch) * rig.dist, z: rig.z + Math.cos(rig.yaw) * flat },
    target: { x: rig.x, y: g, z: rig.z },
  };
}

// The streaming window while flying: ahead = behind = max(aheadM, ceil(2·dist/500)·500), and the
// fog's far end scaled like the view distance's.
export function flyingWindow(view, dist) {
  const window = Math.max(view.aheadM, Math.ceil((dist * 2) / FREE.windowStepM) * FREE.windowStepM);
  return { aheadM: window, behindM: window, fogFarM: dist + window * (view.fogFarMaxM / view.aheadM) };
}

// Route points bucketed in 50 m squares, for the point nearest a flying rig.
// points: [{ x, z, distance_m }].
export function routeIndex(points) {
  const buckets = new Map();
  const key = (i, k) => `${i},${k}`;
  for (const p of points) {
    const k = key(Math.floor(p.x / FREE.bucketM), Math.floor(p.z / FREE.bucketM));
    if (!buckets.has(k)) buckets.set(k, []);
    buckets.get(k).push(p);
  }
  return { points, buckets, key };
}

// The route point nearest (x, z): rings of buckets out to 4, stopping at the first ring whose
// nearest point lies within that ring's reach, else every point.
export function nearestRoutePoint(index, x, z) {
  const bi = Math.floor(x / FREE.bucketM);
  const bk = Math.floor(z / FREE.bucketM);
  let best = null;
  let bestD = Infinity;
  const consider = (p) => {
    const d = Math.hypot(p.x - x, p.z - z);
    if (d < bestD) {
      bestD = d;
      best = p;
    }
  };
  for (let ring = 0; ring <= FREE.rings; ring++) {
    for (let i = bi - ring; i <= bi + ring; i++) {
      for (let k = bk - ring; k <= bk + ring; k++) {
        if (Math.max(Math.abs(i - bi), Math.abs(k - bk)) !== ring) continue;
        for (const p of index.buckets.get(index.key(i, k)) ?? []) consider(p);
      }
    }
    // Every point beyond this ring lies at least `ring` buckets away.
    if (best !== null && bestD <= ring * FREE.bucketM) return best;
  }
  for (const p of index.points) consider(p);
  return best;
}
