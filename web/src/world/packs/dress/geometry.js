// Small geometry for dressing: upright quads, boxes and flat polygons into a bucket.

export const normalOf = (ax, az, bx, bz) => {
  const dx = bx - ax;
  const dz = bz - az;
  const length = Math.hypot(dx, dz) || 1;
  return [dz / length, 0, -dx / length];
};

// The signed area of a ring in x, z.
export function signedArea(ring) {
  let a = 0;
  for (let i = 0; i < ring.length; i++) {
    const [x0, z0] = ring[i];
    const [x1, z1] = ring[(i + 1) % ring.length];
    a += x0 * z1 - x1 * z0;
  }
  return a / 2;
}

// The ring wound so that normalOf faces out of it (a positive area in x, z).
export function outward(ring) {
  const r = ring.length > 1 && ring[0][0] === ring[ring.length - 1][0] && ring[0][1] === ring[ring.length - 1][1] ? ring.slice(0, -1) : ring.slice();
  return signedArea(r) < 0 ? r.reverse() : r;
}

// An upright quad along a wall from `a` to `b` (metres along it), between y0 and y1, pushed out
// by `out`; uv in tiles of uw × vh metres, or as given.
export function quad(bucket, [ax, az], [bx, bz], p0, p1, y0, y1, colour, { out = 0, uv = null, uw = 1, vh = 1, n = normalOf(ax, az, bx, bz) } = {}) {
  const length = Math.hypot(bx - ax, bz - az) || 1;
  const dx = (bx - ax) / length;
  const dz = (bz - az) / length;
  const at = (p, y, u, v) => bucket.vertex(ax + dx * p + n[0] * out, y, az + dz * p + n[2] * out, colour, [u, v], n);
  const [u0, v0, u1, v1] = uv ?? [p0 / uw, y0 / vh, p1 / uw, y1 / vh];
  const a = at(p0, y0, u0, v0);
  const b = at(p1, y0, u1, v0);
  const c = at(p1, y1, u1, v1);
  const d = at(p0, y1, u0, v1);
  bucket.triangle(a, c, b);
  bucket.triangle(a, d, c);
  return [a, b, c, d];
}

// A flat polygon (a quad, or any fan from its first point) with one normal, wound so that its
// front faces the way the normal points whichever way round the points are given.
export function face(bucket, points, colour, n, uvs) {
  const ids = points.map((p, i) => bucket.vertex(p[0], p[1], p[2], colour, uvs ? uvs[i] : [p[0], p[2]], n));
  // Newell's normal of the points, against n.
  let [nx, ny, nz] = [0, 0, 0];
  for (let i = 0; i < points.length; i++) {
    const [a, b] = [points[i], points[(i + 1) % points.length]];
    nx += (a[1] - b[1]) * (a[2] + b[2]);
    ny += (a[2] - b[2]) * (a[0] + b[0]);
    nz += (a[0] - b[0]) * (a[1] + b[1]);
  }
  const ccw = nx * n[0] + ny * n[1] + nz * n[2] >= 0;
  for (let i = 1; i + 1 < ids.length; i++) (ccw ? bucket.triangle(ids[0], ids[i], ids[i + 1]) : bucket.triangle(ids[0], ids[i + 1], ids[i]));
}

const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
function inTriangle(p, a, b, c) {
  const d1 = cross(a, b, p);
  const d2 = cross(b, c, p);
  const d3 = cross(c, a, p);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

// Ear-clipped triangles of a simple ring (indexes), wound as the ring is.
export function triangulate(ring) {
  const sign = signedArea(ring) >= 0 ? 1 : -1;
  const left = ring.map((_, i) => i);
  const out = [];
  let guard = 0;
  while (left.length > 3 && guard++ < 10000) {
    let clipped = false;
    for (let k = 0; k < left.length; k++) {
      const ia = left[(k + left.length - 1) % left.length];
      const ib = left[k];
      const ic = left[(k + 1) % left.length];
      const [a, b, c] = [ring[ia], ring[ib], ring[ic]];
      if (sign * cross(a, b, c) <= 0) continue;
      if (left.some((j) => j !== ia && j !== ib && j !== ic && inTriangle(ring[j], a, b, c))) continue;
      out.push([ia, ib, ic]);
      left.splice(k, 1);
      clipped = true;
      break;
    }
    if (!clipped) break;
  }
  if (left.length >= 3) for (let i = 1; i + 1 < left.length; i++) out.push([left[0], left[i], left[i + 1]]);
  return out;
}

// A horizontal polygon at y facing up.
export function flat(bucket, ring, y, colour, uw = 1, vh = 1) {
  const ids = ring.map(([x, z]) => bucket.vertex(x, y, z, colour, [x / uw, z / vh], [0, 1, 0]));
  // A ring of positive area: the up face is a, c, b.
  for (const [a, b, c] of triangulate(ring)) bucket.triangle(ids[a], ids[c], ids[b]);
}

export const centroid = (ring) => ring.reduce(([x, z], [px, pz]) => [x + px / ring.length, z + pz / ring.length], [0, 0]);
