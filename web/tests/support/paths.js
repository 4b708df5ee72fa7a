// Small worlds for the road and camera tests: a ridden path and nothing else.

// A world whose ridden path runs through `points` ([x, z, y, left, right]), distances along it.
export function pathWorld(points) {
  const n = points.length;
  const cols = { distance_m: new Float32Array(n), x: new Float32Array(n), y: new Float32Array(n), z: new Float32Array(n), leeway_left_m: new Float32Array(n), leeway_right_m: new Float32Array(n) };
  let d = 0;
  points.forEach(([x, z, y = 0, left = 3, right = 3], i) => {
    if (i > 0) d += Math.hypot(x - points[i - 1][0], z - points[i - 1][1]);
    cols.distance_m[i] = d;
    cols.x[i] = x;
    cols.z[i] = z;
    cols.y[i] = y;
    cols.leeway_left_m[i] = left;
    cols.leeway_right_m[i] = right;
  });
  return { ridden_path: cols, centreline: [] };
}

