// Footage time against distance along the road, from the camera track's frames ({ t_s, distance_m },
// in increasing order).

// The camera films the rider from this far behind.
export const CAMERA_BEHIND_M = 5;

export function createCameraTimeline(frames) {
  const list = Array.isArray(frames) ? frames : [];
  const n = list.length;
  const startTime = n > 0 ? list[0].t_s : 0;
  const endTime = n > 0 ? list[n - 1].t_s : 0;
  const startDistance = n > 0 ? list[0].distance_m : 0;
  const endDistance = n > 0 ? list[n - 1].distance_m : 0;

  // The largest i in 0..n-2 whose frame's key is ≤ value.
  function bracket(key, value) {
    let low = 0;
    let high = n - 2;
    while (low < high) {
      const mid = (low + high + 1) >> 1;
      if (list[mid][key] <= value) low = mid;
      else high = mid - 1;
    }
    return low;
  }

  function along(fromKey, toKey, value, firstFrom, lastFrom, first, last) {
    if (n === 0) return 0;
    if (value <= firstFrom) return first;
    if (value >= lastFrom) return last;
    const i = bracket(fromKey, value);
    const a = list[i];
    const b = list[i + 1];
    const span = b[fromKey] - a[fromKey];
    if (!(span > 0)) return b[toKey];
    return a[toKey] + ((value - a[fromKey]) / span) * (b[toKey] - a[toKey]);
  }

  const timeAtDistance = (d) => along('distance_m', 't_s', d, startDistance, endDistance, startTime, endTime);
  const distanceAtTime = (t) => along('t_s', 'distance_m', t, startTime, endTime, startDistance, endDistance);

  return Object.freeze({
    startTime,
    endTime,
    endDistance,
    timeAtDistance,
    distanceAtTime,
    targetTime: (d) => timeAtDistance(d - CAMERA_BEHIND_M),
    filmerSpeedAt(t) {
      const a = Math.max(startTime, t - 1);
      const b = Math.min(endTime, t + 1);
      if (!(b > a)) return 0;
      return (distanceAtTime(b) - distanceAtTime(a)) / (b - a);
    },
  });
}
