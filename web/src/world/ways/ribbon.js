// One way's ribbon: the polyline offset by its half width on both sides, lying on the terrain or
// at the way's own heights, with hexagon joints rounding its corners, and the strips that lie
// along a way (dashes, bus lanes). Pure geometry into a WayMeshData; no three.js here.

export const TERRAIN_LIFT_M = 0.05;
export const MITER_LIMIT = 2;
// An end cut more oblique than this is ignored and the ribbon ends along its own normal.
export const CUT_MIN_DOT = 0.5;
const MERGE_M = 1e-3;
// Long straight steps are split so the ribbon follows the ground (or the profile) between points.
export const SAMPLE_M = 4;
const EXTRAPOLATE_M = 5;
const EXTRAPOLATE_SLOPE = 0.4;
const PLAIN = [1, 1, 1];

// The vertex data of one mesh's ribbons: position, tint, along, across (+ left), half width and
// surface code per vertex, and triangles facing up.
export class WayMeshData {
  constructor() {
    this.positions = [];
    this.tints = [];
    this.along = [];
    this.across = [];
    this.halfWidths = [];
    this.surfaces = [];
    this.indices = [];
  }

  get vertexCount() {
    return this.along.length;
  }

  get triangleCount() {
    return this.indices.length / 3;
  }

  vertex(x, y, z, along, across, halfWidth, tint = PLAIN, surface = 0) {
    this.positions.push(x, y, z);
    this.tints.push(tint[0], tint[1], tint[2]);
    this.along.push(along);
    this.across.push(across);
    this.halfWidths.push(halfWidth);
    this.surfaces.push(surface);
    return this.along.length - 1;
  }

  // A triangle turned to face up, seen from above.
  triangle(a, b, c) {
    const p = this.positions;
    const cross = (p[3 * b + 2] - p[3 * a + 2]) * (p[3 * c] - p[3 * a]) - (p[3 * b] - p[3 * a]) * (p[3 * c + 2] - p[3 * a + 2]);
    // (b − a) × (c − a) has this y: above 0, the triangle faces up as given.
    if (cross > 0) this.indices.push(a, b, c);
    else this.indices.push(a, c, b);
  }

  // A triangle as given, for faces that stand up (deck sides, parapets, piers).
  face(a, b, c) {
    this.indices.push(a, b, c);
  }

  // The centroid's along distance of triangle t.
  centroidAlong(t) {
    const i = this.indices;
    return (this.along[i[3 * t]] + this.along[i[3 * t + 1]] + this.along[i[3 * t + 2]]) / 3;
  }
}

// The height of a profile at d; beyond its ends, extrapolated over at most 5 m unless too steep.
export function profileHeight(profile, d) {
  const n = profile.length;
  if (n === 1) return profile[0].height;
  const beyond = (a, b, excess) => {
    const slope = (b.height - a.height) / (b.along - a.along);
    return Math.abs(slope) > EXTRAPOLATE_SLOPE ? 0 : slope * Math.min(excess, EXTRAPOLATE_M);
  };
  if (d <= profile[0].along) return profile[0].height - beyond(profile[0], profile[1], profile[0].along - d);
  if (d >= profile[n - 1].along) return profile[n - 1].height + beyond(profile[n - 2], profile[n - 1], d - profile[n - 1].along);
  let k = 1;
  while (profile[k].along < d) k++;
  const a = profile[k - 1];
  const b = profile[k];
  return a.height + ((b.height - a.height) * (d - a.along)) / (b.along - a.along);
}

// The surface height of a way at (x, z), `across` metres left of its centre at distance d: the
// profile's with the cross slope, else the terrain's plus 5 cm; null off the terrain.
export function surfaceHeight(way, heightAt, x, z, d, across) {
  if (way.profile) return profileHeight(way.profile, d) + (way.crossSlope ?? 0) * across;
  const h = heightAt(x, z);
  return h === null || h === undefined || !Number.isFinite(h) ? null : h + TERRAIN_LIFT_M;
}

const left = (t) => ({ x: t.z, z: -t.x });

function unit(x, z) {
  const len = Math.hypot(x, z);
  return len > 0 ? { x: x / len, z: z / len } : null;
}

// The way's points with coincident ones merged, and steps longer than 4 m split by points marked
// `between`, as are steps across one of `breaks` (distances where a cut span begins or ends, so
// that the cut falls square across the ribbon): [{ x, z, d, w, between }].
export function mergedPoints(way, breaks = []) {
  const out = [];
  const cuts = [...new Set(breaks)].sort((a, b) => a - b);
  for (let k = 0; k < way.points.length; k++) {
    const p = way.points[k];
    const last = out[out.length - 1];
    if (last && Math.hypot(p.x - last.x, p.z - last.z) < MERGE_M) continue;
    if (last) {
      const len = way.along[k] - last.d;
      const n = Math.ceil(len / SAMPLE_M);
      const shares = [];
      for (let i = 1; i < n; i++) shares.push(i / n);
      for (const d of cuts) if (d > last.d + MERGE_M && d < way.along[k] - MERGE_M) shares.push((d - last.d) / len);
      shares.sort((a, b) => a - b);
      for (const s of shares) {
        if (out[out.length - 1].d + MERGE_M >= last.d + len * s) continue;
        out.push({ x: last.x + (p.x - last.x) * s, z: last.z + (p.z - last.z) * s, d: last.d + len * s, w: last.w + (way.widths[k] - last.w) * s, between: true });
      }
    }
    out.push({ x: p.x, z: p.z, d: way.along[k], w: way.widths[k], between: false });
  }
  return out;
}

// Per point: the bisector t, its normal n (left), and the miter factor (1 at sharp corners).
export function frames(pts) {
  return pts.map((p, i) => {
    const din = i > 0 ? unit(p.x - pts[i - 1].x, p.z - pts[i - 1].z) : null;
    const dout = i < pts.length - 1 ? unit(pts[i + 1].x - p.x, pts[i + 1].z - p.z) : null;
    const a = din ?? dout;
    const b = dout ?? din;
    const t = unit(a.x + b.x, a.z + b.z) ?? a;
    const n = left(t);
    let miter = 1;
    if (din && dout) {
      const m = 1 / (n.x * left(din).x + n.z * left(din).z);
      if (m > 0 && m < MITER_LIMIT) miter = m;
    }
    return { t, n, miter };
  });
}

// The points of a way between two distances, with the way's own points inside: [{ x, z, d, w }].
export function wayPart(way, from, to) {
  const pts = mergedPoints(way);
  const at = (d) => {
    for (let k = 1; k < pts.length; k++) {
      if (d <= pts[k].d || k === pts.length - 1) {
        const len = pts[k].d - pts[k - 1].d;
        const s = len > 0 ? Math.min(1, Math.max(0, (d - pts[k - 1].d) / len)) : 0;
        return { x: pts[k - 1].x + (pts[k].x - pts[k - 1].x) * s, z: pts[k - 1].z + (pts[k].z - pts[k - 1].z) * s, d, w: pts[k - 1].w + (pts[k].w - pts[k - 1].w) * s };
      }
    }
    return { ...pts[0] };
  };
  const out = [at(from)];
  for (const p of pts) if (p.d > from + MERGE_M && p.d < to - MERGE_M) out.push(p);
  if (to - from > MERGE_M) out.push(at(to));
  return out;
}

// Appends a way's ribbon to `out`. options:
//   heightAt(x, z)   terrain height or null
//   padding          metres added to the width (the kerb ribbon's 0.35)
//   joints           hexagon joints at the points (not at cut ends)
//   ends             [start, end]: { cut: { x, z } } for an end cut by a junction, else null
//   keep(d)          whether a triangle whose centroid lies d along the way is drawn
//   breaks           distances where what `keep` says changes, for square cuts
//   surfaceAt(d), tintAt(d), lift (metres above the surface)
// Answers the number of triangles added.
export function wayRibbon(out, way, { heightAt, padding = 0, joints = true, ends = [null, null], keep = () => true, breaks = [], surfaceAt = () => 0, tintAt = () => PLAIN, lift = 0 } = {}) {
  const pts = mergedPoints(way, breaks);
  if (pts.length < 2) return 0;
  const frame = frames(pts);
  const before = out.triangleCount;
  const last = pts.length - 1;
  const height = (x, z, d, across) => {
    const h = surfaceHeight(way, heightAt, x, z, d, across);
    return h === null ? null : h + lift;
  };
  const ribbonStart = out.indices.length;
  let previous = null;
  for (let i = 0; i <= last; i++) {
    const p = pts[i];
    const { t, n, miter } = frame[i];
    const hw = (p.w + padding) / 2;
    const cut = i === 0 ? ends[0]?.cut : i === last ? ends[1]?.cut : null;
    let ox = n.x * miter;
    let oz = n.z * miter;
    let shift = 0;
    if (cut) {
      const dot = cut.x * n.x + cut.z * n.z;
      if (Math.abs(dot) > CUT_MIN_DOT) {
        ox = cut.x / dot;
        oz = cut.z / dot;
        shift = (ox * t.x + oz * t.z) * hw;
      }
    }
    const lx = p.x + ox * hw;
    const lz = p.z + oz * hw;
    const rx = p.x - ox * hw;
    const rz = p.z - oz * hw;
    const ly = height(lx, lz, p.d + shift, hw);
    const ry = height(rx, rz, p.d - shift, -hw);
    if (ly === null || ry === null) {
      previous = null;
      continue;
    }
    const surface = surfaceAt(p.d);
    const tint = tintAt(p.d);
    const L = out.vertex(lx, ly, lz, p.d + shift, hw, hw, tint, surface);
    const R = out.vertex(rx, ry, rz, p.d - shift, -hw, hw, tint, surface);
    if (previous) {
      out.triangle(previous.L, previous.R, R);
      out.triangle(previous.L, R, L);
    }
    previous = { L, R };
    if (joints && !cut && !p.between) hexagon(out, way, p, t, n, hw, height, surface, tint, way.profile !== null && way.profile !== undefined && (i === 0 || i === last));
  }
  // A joint's corners reach past the ends; they belong to the end they round.
  const length = pts[last].d;
  dropTriangles(out, ribbonStart, (d) => keep(Math.min(length, Math.max(pts[0].d, d))));
  return out.triangleCount - before;
}

// A hexagon of the half-width radius round a point, six directions from 30°, fanned from a corner
// (from the centre at the ends of a way with heights).
function hexagon(out, way, p, t, n, hw, height, surface, tint, fromCentre) {
  const corners = [];
  for (let k = 0; k < 6; k++) {
    const a = ((30 + 60 * k) * Math.PI) / 180;
    const x = p.x + Math.cos(a) * hw;
    const z = p.z + Math.sin(a) * hw;
    const across = (x - p.x) * n.x + (z - p.z) * n.z;
    const along = p.d + (x - p.x) * t.x + (z - p.z) * t.z;
    const y = height(x, z, along, across);
    if (y === null) return;
    corners.push({ x, y, z, along, across });
  }
  const ids = corners.map((c) => out.vertex(c.x, c.y, c.z, c.along, c.across, hw, tint, surface));
  if (fromCentre) {
    const y = height(p.x, p.z, p.d, 0);
    if (y === null) return;
    const centre = out.vertex(p.x, y, p.z, p.d, 0, hw, tint, surface);
    for (let k = 0; k < 6; k++) out.triangle(centre, ids[k], ids[(k + 1) % 6]);
  } else {
    for (let k = 1; k < 5; k++) out.triangle(ids[0], ids[k], ids[k + 1]);
  }
}

// Drops the triangles from index offset `start` on whose centroid distance `keep` refuses.
export function dropTriangles(out, start, keep) {
  const kept = [];
  const i = out.indices;
  for (let k = start; k < i.length; k += 3) {
    const d = (out.along[i[k]] + out.along[i[k + 1]] + out.along[i[k + 2]]) / 3;
    if (keep(d)) kept.push(i[k], i[k + 1], i[k + 2]);
  }
  i.length = start;
  for (const v of kept) i.push(v);
}

// Appends a strip lying along a way from d0 to d1, between `across` offsets a(d) and b(d) (+ left),
// `lift` above the way's surface; `step` adds samples every so many metres (for tapers).
export function wayStrip(out, way, d0, d1, { heightAt, a, b, lift, step = 0, surface = 0, tint = PLAIN }) {
  if (d1 - d0 <= MERGE_M) return 0;
  let pts = wayPart(way, d0, d1);
  if (step > 0) {
    const extra = [];
    for (let d = d0 + step; d < d1 - MERGE_M; d += step) extra.push(d);
    const ds = [...new Set([...pts.map((p) => p.d), ...extra])].sort((x, y) => x - y);
    pts = ds.map((d) => wayPart(way, d, d)[0]);
  }
  if (pts.length < 2) return 0;
  const frame = frames(pts);
  const before = out.triangleCount;
  let previous = null;
  for (let i = 0; i < pts.length; i++) {
    const p = pts[i];
    const { n, miter } = frame[i];
    const hw = p.w / 2;
    const side = (across) => {
      const x = p.x + n.x * across * miter;
      const z = p.z + n.z * across * miter;
      const y = surfaceHeight(way, heightAt, x, z, p.d, across);
      return y === null ? null : out.vertex(x, y + lift, z, p.d, across, hw, tint, surface);
    };
    const A = side(a(p.d, p.w));
    const B = A === null ? null : side(b(p.d, p.w));
    if (A === null || B === null) {
      previous = null;
      continue;
    }
    if (previous) {
      out.triangle(previous.A, previous.B, B);
      out.triangle(previous.A, B, A);
    }
    previous = { A, B };
  }
  return out.triangleCount - before;
}
