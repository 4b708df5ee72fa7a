// The camera's pose at a footage time, from the camera track's frames.

const lerp = (a, b, f) => a + (b - a) * f;

// Largest i in 0..n-2 whose frame's key is ≤ value (0 for fewer than two frames).
export function bracket(frames, key, value) {
  let low = 0;
  let high = frames.length - 2;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (frames[mid][key] <= value) low = mid;
    else high = mid - 1;
  }
  return Math.max(0, low);
}

// Unit quaternions [x, y, z, w], along the shorter arc; nearly equal ones by normalised lerp.
export function slerp(a, b, f) {
  let dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  let to = b;
  if (dot < 0) {
    dot = -dot;
    to = [-b[0], -b[1], -b[2], -b[3]];
  }
  let wa;
  let wb;
  if (dot >= 0.9995) {
    wa = 1 - f;
    wb = f;
  } else {
    const theta = Math.acos(dot);
    const s = Math.sin(theta);
    wa = Math.sin((1 - f) * theta) / s;
    wb = Math.sin(f * theta) / s;
  }
  const q = [0, 1, 2, 3].map((i) => wa * a[i] + wb * to[i]);
  const len = Math.hypot(...q) || 1;
  return q.map((v) => v / len);
}

// { t, distance, position, rotation, roadHeight, centreOffset, roadWidth }, or null without frames.
export function poseAt(frames, time) {
  const n = frames?.length ?? 0;
  if (n === 0) return null;
  const t = Math.min(Math.max(time, frames[0].t_s), frames[n - 1].t_s);
  const i = bracket(frames, 't_s', t);
  const a = frames[i];
  const b = frames[Math.min(i + 1, n - 1)];
  const span = b.t_s - a.t_s;
  const f = span > 0 ? Math.min(1, Math.max(0, (t - a.t_s) / span)) : 0;
  return {
    t,
    distance: lerp(a.distance_m, b.distance_m, f),
    position: [0, 1, 2].map((k) => lerp(a.position_m[k], b.position_m[k], f)),
    rotation: slerp(a.rotation, b.rotation, f),
    roadHeight: lerp(a.road_height_m, b.road_height_m, f),
    centreOffset: lerp(a.road_centre_offset_m, b.road_centre_offset_m, f),
    roadWidth: lerp(a.road_width_m, b.road_width_m, f),
  };
}
