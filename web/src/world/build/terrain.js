// Terrain tiles: one tile of the world's height grid as a ground mesh, with holes where finer
// tiles are drawn, the ground bent down under water, the grid cut along quay walls, skirts on every
// open edge and normals that stay continuous across tile seams.

import { BufferAttribute, BufferGeometry } from 'three';
import { QuayStep } from './quayStep.js';
import { square_height, tile_frame } from './tileSurface.js';

export { QuayStep };

export const PLAIN = 0;
export const COVERED = 1;
export const CUT = 2;
export const SUBDIVIDED = 3;

const SIDE_TOLERANCE = 1e-7;
const INSERT_TOLERANCE_M = 0.001;
const ON_SEGMENT_M = 0.0001;
const EAR_MIN = 1e-9;

// Water subdivision per cell side: one sample every 5 m or so, at most 8.
export function water_subdivision(spacing) {
  return Math.min(8, Math.max(1, Math.ceil(spacing / 5 - 1e-9)));
}

// A typed array that grows by doubling; `done` gives an exact-length copy.
class Growing {
  constructor(Type, capacity) {
    this.Type = Type;
    this.data = new Type(Math.max(16, capacity));
    this.length = 0;
  }
  push(...values) {
    if (this.length + values.length > this.data.length) {
      const grown = new this.Type(Math.max(this.data.length * 2, this.length + values.length));
      grown.set(this.data);
      this.data = grown;
    }
    for (const v of values) this.data[this.length++] = v;
  }
  done() {
    return this.data.slice(0, this.length);
  }
}

const upY = (a, b, c) => (b.z - a.z) * (c.x - a.x) - (b.x - a.x) * (c.z - a.z);

function onSegment(p, seg, tolerance) {
  const dx = seg.bx - seg.ax;
  const dz = seg.bz - seg.az;
  const len2 = dx * dx + dz * dz;
  let t = ((p.x - seg.ax) * dx + (p.z - seg.az) * dz) / len2;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return Math.sqrt((p.x - (seg.ax + dx * t)) ** 2 + (p.z - (seg.az + dz * t)) ** 2) <= tolerance;
}

// Splits a convex piece by the line of a segment; null when the line does not count.
function splitPiece(piece, seg) {
  const dx = seg.bx - seg.ax;
  const dz = seg.bz - seg.az;
  const len = Math.sqrt(dx * dx + dz * dz);
  const side = piece.map((p) => (dx * (p.z - seg.az) - dz * (p.x - seg.ax)) / len);
  if (!side.some((s) => s > SIDE_TOLERANCE) || !side.some((s) => s < -SIDE_TOLERANCE)) return null;
  const a = [];
  const b = [];
  const crossings = [];
  for (let i = 0; i < piece.length; i++) {
    const p = piece[i];
    const q = piece[(i + 1) % piece.length];
    const sp = side[i];
    const sq = side[(i + 1) % piece.length];
    if (sp > SIDE_TOLERANCE) a.push(p);
    else if (sp < -SIDE_TOLERANCE) b.push(p);
    else {
      a.push(p);
      b.push(p);
      crossings.push(p);
    }
    if ((sp > SIDE_TOLERANCE && sq < -SIDE_TOLERANCE) || (sp < -SIDE_TOLERANCE && sq > SIDE_TOLERANCE)) {
      const t = sp / (sp - sq);
      const cut = { x: p.x + (q.x - p.x) * t, z: p.z + (q.z - p.z) * t, fresh: true };
      a.push(cut);
      b.push(cut);
      crossings.push(cut);
    }
  }
  if (a.length < 3 || b.length < 3) return null;
  // The crossing must meet the segment itself, not only its line.
  const len2 = len * len;
  const us = crossings.map((p) => ((p.x - seg.ax) * dx + (p.z - seg.az) * dz) / len2);
  if (Math.max(...us) < -1e-9 || Math.min(...us) > 1 + 1e-9) return null;
  return { a, b, fresh: crossings.filter((p) => p.fresh) };
}

// Puts every extra point that lies on an edge of the piece into that edge, in order along it.
function insertPoints(piece, extras) {
  const out = [];
  for (let i = 0; i < piece.length; i++) {
    const p = piece[i];
    const q = piece[(i + 1) % piece.length];
    out.push(p);
    const dx = q.x - p.x;
    const dz = q.z - p.z;
    const len2 = dx * dx + dz * dz;
    if (len2 === 0) continue;
    const on = [];
    for (const e of extras) {
      const t = ((e.x - p.x) * dx + (e.z - p.z) * dz) / len2;
      if (t <= 0 || t >= 1) continue;
      if (Math.sqrt((e.x - (p.x + dx * t)) ** 2 + (e.z - (p.z + dz * t)) ** 2) > INSERT_TOLERANCE_M) continue;
      if (Math.sqrt((e.x - p.x) ** 2 + (e.z - p.z) ** 2) <= INSERT_TOLERANCE_M || Math.sqrt((e.x - q.x) ** 2 + (e.z - q.z) ** 2) <= INSERT_TOLERANCE_M) continue;
      if (on.some((o) => Math.sqrt((o.p.x - e.x) ** 2 + (o.p.z - e.z) ** 2) <= INSERT_TOLERANCE_M)) continue;
      on.push({ t, p: e });
    }
    on.sort((m, n) => m.t - n.t);
    for (const o of on) out.push(o.p);
  }
  return out;
}

// The mesh of one tile without normals: { positions, uvs, indices, groundIndexCount,
// skirtSources (the vertex each skirt vertex copies), cellKinds, frame }.
export function terrain_tile_mesh(tile, finer, quay) {
  const f = tile_frame(tile);
  const { c, g, s, size, minX, minZ, col0, row0 } = f;
  const water = quay != null && !quay.empty;
  const gx = (k) => (col0 + k) * s;
  const gz = (r) => (row0 + r) * s;

  const positions = new Growing(Float32Array, g * g * 3 * 1.25);
  const uvs = new Growing(Float32Array, g * g * 2 * 1.25);
  const gridIdx = new Growing(Uint32Array, c * c * 6);
  const extraIdx = new Growing(Uint32Array, 64);
  const skirtIdx = new Growing(Uint32Array, c * 24);
  const skirtSources = [];
  let vertexCount = 0;
  const addVertex = (x, y, z) => {
    positions.push(x, y, z);
    uvs.push((x - minX) / size, (z - minZ) / size);
    return vertexCount++;
  };

  // Grid vertices, lowered to the water cap.
  const gridH = new Float64Array(g * g);
  for (let r = 0; r < g; r++) {
    for (let k = 0; k < g; k++) {
      const x = gx(k);
      const z = gz(r);
      let h = tile.heights[r * g + k];
      if (water) {
        const cap = quay.capAt(x, z);
        if (cap !== null && cap < h) h = cap;
      }
      addVertex(x, h, z);
      gridH[r * g + k] = Math.fround(h);
    }
  }
  const hAt = (r, k) => gridH[r * g + k];

  // Holes under finer tiles.
  const kinds = new Uint8Array(c * c);
  const holes = (finer ?? []).filter((t) => t.spacing_m < s).map(tile_frame);
  if (holes.length > 0) {
    const inside = (x, z) => holes.some((h) => x >= h.minX && x <= h.minX + h.size && z >= h.minZ && z <= h.minZ + h.size);
    for (let r = 0; r < c; r++) {
      for (let k = 0; k < c; k++) {
        const x0 = gx(k);
        const z0 = gz(r);
        let all = true;
        for (let i = 0; i <= 2 && all; i++) for (let j = 0; j <= 2 && all; j++) all = inside(x0 + (i * s) / 2, z0 + (j * s) / 2);
        if (all) kinds[r * c + k] = COVERED;
      }
    }
  }

  // Cells touched by quay segments are cut.
  const cutSegs = new Map();
  if (water) {
    for (const seg of quay.quaySegmentsIn(minX, minZ, minX + size, minZ + size)) {
      const k0 = Math.max(0, Math.floor((Math.min(seg.ax, seg.bx) - minX) / s));
      const k1 = Math.min(c - 1, Math.floor((Math.max(seg.ax, seg.bx) - minX) / s));
      const r0 = Math.max(0, Math.floor((Math.min(seg.az, seg.bz) - minZ) / s));
      const r1 = Math.min(c - 1, Math.floor((Math.max(seg.az, seg.bz) - minZ) / s));
      for (let r = r0; r <= r1; r++) {
        for (let k = k0; k <= k1; k++) {
          const cell = r * c + k;
          if (kinds[cell] === COVERED) continue;
          kinds[cell] = CUT;
          if (!cutSegs.has(cell)) cutSegs.set(cell, []);
          cutSegs.get(cell).push(seg);
        }
      }
    }
  }
  const kindAt = (r, k) => (r < 0 || k < 0 || r >= c || k >= c ? -1 : kinds[r * c + k]);
  const blocked = (r, k) => {
    const kind = kindAt(r, k);
    return kind === COVERED || kind === CUT;
  };

  // Extra vertices are kept once per position and height.
  const extraByKey = new Map();
  const extraVertex = (x, z, h) => {
    const key = `${x.toFixed(4)}:${z.toFixed(4)}:${h.toFixed(4)}`;
    let v = extraByKey.get(key);
    if (v === undefined) extraByKey.set(key, (v = addVertex(x, h, z)));
    return v;
  };
  const subdivisionVertex = new Map();
  const m = water_subdivision(s);

  // A skirt or patch vertex: a copy of vertex `from`, lowered, that takes UV and normal from `source`.
  const copyVertex = (from, source, lower = 0) => {
    const p = positions.data;
    skirtSources.push(source);
    const v = addVertex(p[from * 3], p[from * 3 + 1] - lower, p[from * 3 + 2]);
    uvs.data[v * 2] = uvs.data[source * 2];
    uvs.data[v * 2 + 1] = uvs.data[source * 2 + 1];
    return v;
  };

  for (let r = 0; r < c; r++) {
    for (let k = 0; k < c; k++) {
      const cell = r * c + k;
      if (kinds[cell] === COVERED) continue;
      const v00 = r * g + k;
      const v10 = v00 + 1;
      const v01 = v00 + g;
      const v11 = v01 + 1;
      if (kinds[cell] === CUT) {
        cutCell(r, k, cutSegs.get(cell));
        continue;
      }
      if (water && m > 1 && quay.mayHoldWater(gx(k), gz(r), gx(k + 1), gz(r + 1)) && subdivide(r, k)) continue;
      gridIdx.push(v00, v01, v10, v10, v01, v11);
    }
  }

  // A cell near water as an m × m grid, when any of its samples drops; false when none does.
  function subdivide(r, k) {
    const h00 = hAt(r, k);
    const h10 = hAt(r, k + 1);
    const h01 = hAt(r + 1, k);
    const h11 = hAt(r + 1, k + 1);
    const heights = new Float64Array((m + 1) * (m + 1));
    let lowered = false;
    for (let j = 0; j <= m; j++) {
      for (let i = 0; i <= m; i++) {
        const corner = (i === 0 || i === m) && (j === 0 || j === m);
        if (corner) continue;
        // Sides interpolate their two corners, so both cells along a side agree to the bit.
        let h;
        if (j === 0) h = h00 + (h10 - h00) * (i / m);
        else if (j === m) h = h01 + (h11 - h01) * (i / m);
        else if (i === 0) h = h00 + (h01 - h00) * (j / m);
        else if (i === m) h = h10 + (h11 - h10) * (j / m);
        else h = square_height(h00, h10, h01, h11, i / m, j / m);
        const keep = (i === 0 && blocked(r, k - 1)) || (i === m && blocked(r, k + 1)) || (j === 0 && blocked(r - 1, k)) || (j === m && blocked(r + 1, k));
        if (!keep) {
          const cap = quay.capAt((col0 + k + i / m) * s, (row0 + r + j / m) * s);
          if (cap !== null && cap < h) {
            h = cap;
            lowered = true;
          }
        }
        heights[j * (m + 1) + i] = h;
      }
    }
    if (!lowered) return false;
    kinds[r * c + k] = SUBDIVIDED;
    const vertexOf = (i, j) => {
      if (i === 0 && j === 0) return r * g + k;
      if (i === m && j === 0) return r * g + k + 1;
      if (i === 0 && j === m) return (r + 1) * g + k;
      if (i === m && j === m) return (r + 1) * g + k + 1;
      const key = (r * m + j) * (c * m + 1) + (k * m + i);
      let v = subdivisionVertex.get(key);
      if (v === undefined) subdivisionVertex.set(key, (v = addVertex((col0 + k + i / m) * s, heights[j * (m + 1) + i], (row0 + r + j / m) * s)));
      return v;
    };
    for (let j = 0; j < m; j++) {
      for (let i = 0; i < m; i++) {
        const a = vertexOf(i, j);
        const b = vertexOf(i, j + 1);
        const cc = vertexOf(i + 1, j);
        const d = vertexOf(i + 1, j + 1);
        extraIdx.push(a, b, cc, cc, b, d);
      }
    }
    return true;
  }

  // A cell along a quay: each of its triangles split by the quay lines and triangulated again.
  function cutCell(r, k, segs) {
    const x0 = gx(k);
    const z0 = gz(r);
    const x1 = gx(k + 1);
    const z1 = gz(r + 1);
    const P00 = { x: x0, z: z0, v: r * g + k, h: hAt(r, k) };
    const P01 = { x: x0, z: z1, v: (r + 1) * g + k, h: hAt(r + 1, k) };
    const P10 = { x: x1, z: z0, v: r * g + k + 1, h: hAt(r, k + 1) };
    const P11 = { x: x1, z: z1, v: (r + 1) * g + k + 1, h: hAt(r + 1, k + 1) };
    // The plane stands on the tile's own heights, before the water cap: the land side of a quay
    // keeps its ground, and only the water side drops.
    const raw = (rr, kk) => Math.fround(tile.heights[rr * g + kk]);
    const h00 = raw(r, k);
    const h10 = raw(r, k + 1);
    const h01 = raw(r + 1, k);
    const h11 = raw(r + 1, k + 1);
    const freeEnds = [];
    for (const seg of segs) {
      if (seg.freeA) freeEnds.push({ x: seg.ax, z: seg.az, free: true });
      if (seg.freeB) freeEnds.push({ x: seg.bx, z: seg.bz, free: true });
    }
    for (const [corners, lowerLeft] of [[[P00, P01, P10], true], [[P10, P01, P11], false]]) {
      const plane = (x, z) => {
        const fx = (x - x0) / s;
        const fz = (z - z0) / s;
        return lowerLeft ? h00 + (h10 - h00) * fx + (h01 - h00) * fz : h11 + (h01 - h11) * (1 - fx) + (h10 - h11) * (1 - fz);
      };
      let pieces = [corners.map((p) => ({ ...p, corner: true }))];
      const fresh = [];
      for (const seg of segs) {
        const next = [];
        for (const piece of pieces) {
          const split = splitPiece(piece, seg);
          if (split) {
            next.push(split.a, split.b);
            fresh.push(...split.fresh);
          } else next.push(piece);
        }
        pieces = next;
      }
      if (pieces.length > 1 || fresh.length > 0) pieces = pieces.map((piece) => insertPoints(piece, [...freeEnds, ...fresh]));
      const edges = [
        [corners[0], corners[1]],
        [corners[1], corners[2]],
        [corners[2], corners[0]],
      ];
      const edgeSegs = edges.map(([a, b]) => ({ ax: a.x, az: a.z, bx: b.x, bz: b.z }));
      const edgeOf = (p) => edgeSegs.findIndex((e) => onSegment(p, e, ON_SEGMENT_M));
      const alongEdge = (p, q) => edgeSegs.some((e) => onSegment(p, e, ON_SEGMENT_M) && onSegment(q, e, ON_SEGMENT_M));

      // A point on an edge of the triangle: between the quay crossings (or corners) around it.
      const edgeHeight = (p, e) => {
        const [a, b] = edges[e];
        const dx = b.x - a.x;
        const dz = b.z - a.z;
        const stops = [{ t: 0, p: a }, { t: 1, p: b }];
        for (const seg of segs) {
          const ex = seg.bx - seg.ax;
          const ez = seg.bz - seg.az;
          const den = dx * ez - dz * ex;
          if (Math.abs(den) < 1e-12) continue;
          const t = ((seg.ax - a.x) * ez - (seg.az - a.z) * ex) / den;
          const u = ((seg.ax - a.x) * dz - (seg.az - a.z) * dx) / den;
          if (t > 0 && t < 1 && u >= 0 && u <= 1) stops.push({ t, p: { x: a.x + dx * t, z: a.z + dz * t }, crossing: true });
        }
        stops.sort((m1, m2) => m1.t - m2.t);
        const len2 = dx * dx + dz * dz;
        const t = ((p.x - a.x) * dx + (p.z - a.z) * dz) / len2;
        let i = 0;
        while (i < stops.length - 2 && stops[i + 1].t <= t) i++;
        const lo = stops[i];
        const hi = stops[i + 1];
        const midT = (lo.t + hi.t) / 2;
        const mid = { x: a.x + dx * midT, z: a.z + dz * midT };
        const wetBody = quay.capAt(mid.x, mid.z) !== null ? quay.bodyAt(mid.x, mid.z) : null;
        const len = Math.sqrt(len2);
        const endHeight = (end, toward) => {
          const land = end.crossing ? plane(end.p.x, end.p.z) : end.p.h;
          if (!end.crossing || wetBody === null) return land;
          let h = land;
          const step = Math.sign(toward.t - end.t) * (0.001 / len);
          const inside = quay.capAt(a.x + dx * (end.t + step), a.z + dz * (end.t + step));
          if (inside !== null && inside < h) h = inside;
          const own = quay.capIn(wetBody, end.p.x, end.p.z);
          if (own < h) h = own;
          return h;
        };
        const ha = endHeight(lo, hi);
        const hb = endHeight(hi, lo);
        const span = hi.t - lo.t;
        return span > 0 ? ha + ((hb - ha) * (t - lo.t)) / span : ha;
      };

      const tris = [];
      for (const piece of pieces) {
        let cx = 0;
        let cz = 0;
        for (const p of piece) {
          cx += p.x;
          cz += p.z;
        }
        const body = quay.bodyAt(cx / piece.length, cz / piece.length);
        const poly = piece.map((p) => {
          if (p.corner) return { x: p.x, z: p.z, v: p.v };
          let h = plane(p.x, p.z);
          const onQuay = p.free ? false : segs.some((seg) => onSegment(p, seg, ON_SEGMENT_M));
          if (p.free) {
            // A free end keeps the plane height: the wall runs out there.
          } else if (onQuay) {
            if (body !== null) h = Math.min(h, quay.capIn(body, p.x, p.z));
          } else {
            const e = edgeOf(p);
            if (e >= 0) h = edgeHeight(p, e);
            else {
              const cap = quay.capAt(p.x, p.z);
              if (cap !== null && cap < h) h = cap;
            }
          }
          return { x: p.x, z: p.z, v: extraVertex(p.x, p.z, h) };
        });
        // Ear clipping: always the first corner with a real cross product.
        while (poly.length >= 3) {
          let ear = -1;
          for (let i = 0; i < poly.length; i++) {
            const a = poly[(i + poly.length - 1) % poly.length];
            const b = poly[i];
            const d = poly[(i + 1) % poly.length];
            if (Math.abs((b.x - a.x) * (d.z - b.z) - (b.z - a.z) * (d.x - b.x)) >= EAR_MIN) {
              ear = i;
              break;
            }
          }
          if (ear < 0) break;
          const a = poly[(ear + poly.length - 1) % poly.length];
          const b = poly[ear];
          const d = poly[(ear + 1) % poly.length];
          const tri = upY(a, b, d) > 0 ? [a, b, d] : [a, d, b];
          if (tri[0].v !== tri[1].v && tri[1].v !== tri[2].v && tri[0].v !== tri[2].v) {
            tris.push(tri);
            extraIdx.push(tri[0].v, tri[1].v, tri[2].v);
          }
          poly.splice(ear, 1);
        }
      }
      patchSteps(tris, corners, segs, alongEdge);
    }
  }

  // Walls of steps that no quay covers get two patch triangles, drawn both ways round.
  function patchSteps(tris, corners, segs, alongEdge) {
    const uses = new Map();
    for (const tri of tris) {
      for (let i = 0; i < 3; i++) {
        const a = tri[i];
        const b = tri[(i + 1) % 3];
        const key = a.v < b.v ? `${a.v}:${b.v}` : `${b.v}:${a.v}`;
        const entry = uses.get(key);
        if (entry) entry.n += 1;
        else uses.set(key, { n: 1, a, b });
      }
    }
    const byPlace = new Map();
    const place = (p) => `${p.x.toFixed(4)}:${p.z.toFixed(4)}`;
    for (const { n, a, b } of uses.values()) {
      if (n !== 1) continue;
      if (segs.some((seg) => onSegment(a, seg, ON_SEGMENT_M) && onSegment(b, seg, ON_SEGMENT_M))) continue;
      if (alongEdge(a, b)) continue;
      const pa = place(a);
      const pb = place(b);
      const key = pa < pb ? `${pa}|${pb}` : `${pb}|${pa}`;
      const list = byPlace.get(key) ?? [];
      list.push(pa < pb ? [a, b] : [b, a]);
      byPlace.set(key, list);
    }
    const nearestCorner = (p) => {
      let best = corners[0];
      for (const q of corners) if (Math.sqrt((q.x - p.x) ** 2 + (q.z - p.z) ** 2) < Math.sqrt((best.x - p.x) ** 2 + (best.z - p.z) ** 2)) best = q;
      return best.v;
    };
    for (const list of byPlace.values()) {
      if (list.length < 2) continue;
      const [[a1, b1], [a2, b2]] = list;
      if (a1.v === a2.v && b1.v === b2.v) continue;
      const [pa1, pb1, pb2, pa2] = [a1, b1, b2, a2].map((p) => copyVertex(p.v, nearestCorner(p)));
      skirtIdx.push(pa1, pb1, pb2, pa1, pb2, pa2);
      skirtIdx.push(pa1, pb2, pb1, pa1, pa2, pb2);
    }
  }

  // Skirts on every side that borders a hole or the tile's edge.
  const lower = s * 0.5;
  for (let r = 0; r < c; r++) {
    for (let k = 0; k < c; k++) {
      if (kinds[r * c + k] === COVERED) continue;
      const sides = [
        [r, k - 1, r * g + k, (r + 1) * g + k],
        [r, k + 1, (r + 1) * g + k + 1, r * g + k + 1],
        [r - 1, k, r * g + k + 1, r * g + k],
        [r + 1, k, (r + 1) * g + k, (r + 1) * g + k + 1],
      ];
      for (const [nr, nk, va, vb] of sides) {
        const kind = kindAt(nr, nk);
        if (kind !== -1 && kind !== COVERED) continue;
        const a = copyVertex(va, va);
        const b = copyVertex(vb, vb);
        const a2 = copyVertex(va, va, lower);
        const b2 = copyVertex(vb, vb, lower);
        skirtIdx.push(a, a2, b, b, a2, b2);
      }
    }
  }

  const groundIndexCount = gridIdx.length + extraIdx.length;
  const indices = new Uint32Array(groundIndexCount + skirtIdx.length);
  indices.set(gridIdx.data.subarray(0, gridIdx.length), 0);
  indices.set(extraIdx.data.subarray(0, extraIdx.length), gridIdx.length);
  indices.set(skirtIdx.data.subarray(0, skirtIdx.length), groundIndexCount);
  return {
    positions: positions.done(),
    uvs: uvs.done(),
    indices,
    groundIndexCount,
    skirtSources: Uint32Array.from(skirtSources),
    cellKinds: kinds,
    frame: f,
  };
}

// Six-triangle normal of grid vertex (r, k) from the heights around it; null when one is missing.
function gridNormal(heightAt, r, k, s) {
  const h = [];
  for (let dr = -1; dr <= 1; dr++) {
    for (let dk = -1; dk <= 1; dk++) {
      const v = heightAt(r + dr, k + dk);
      if (v === null || v === undefined) return null;
      h.push(v);
    }
  }
  const p = (dr, dk) => [dk * s, h[(dr + 1) * 3 + (dk + 1)] - h[4], dr * s];
  // The triangles that hold the vertex, in the grid's own winding, each as (c − b) × (a − b).
  const tris = [
    [p(-1, 0), p(0, -1), p(0, 0)],
    [p(-1, 0), p(0, 0), p(-1, 1)],
    [p(-1, 1), p(0, 0), p(0, 1)],
    [p(0, -1), p(1, -1), p(0, 0)],
    [p(0, 0), p(1, -1), p(1, 0)],
    [p(0, 0), p(1, 0), p(0, 1)],
  ];
  let nx = 0;
  let ny = 0;
  let nz = 0;
  for (const [a, b, c] of tris) {
    const cb = [c[0] - b[0], c[1] - b[1], c[2] - b[2]];
    const ab = [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
    nx += cb[1] * ab[2] - cb[2] * ab[1];
    ny += cb[2] * ab[0] - cb[0] * ab[2];
    nz += cb[0] * ab[1] - cb[1] * ab[0];
  }
  const len = Math.hypot(nx, ny, nz);
  return len > 0 ? [nx / len, ny / len, nz / len] : null;
}

// The seam correction: grid vertices at the tile's edge or beside a hole take the normal of the
// plain grid around them, with heights beyond the edge from `neighbourHeight` (r, k) → height or
// null; skirt vertices then copy their source's normal.
export function stitch_tile_normals(mesh, normals, neighbourHeight) {
  const { c, g, s } = mesh.frame;
  const kinds = mesh.cellKinds;
  const heightAt = (r, k) => (r >= 0 && k >= 0 && r < g && k < g ? mesh.positions[(r * g + k) * 3 + 1] : neighbourHeight(r, k));
  const kindAt = (r, k) => (r < 0 || k < 0 || r >= c || k >= c ? -1 : kinds[r * c + k]);
  for (let r = 0; r < g; r++) {
    for (let k = 0; k < g; k++) {
      const around = [kindAt(r - 1, k - 1), kindAt(r - 1, k), kindAt(r, k - 1), kindAt(r, k)];
      if (around.every((kind) => kind === PLAIN)) continue;
      if (around.some((kind) => kind === CUT || kind === SUBDIVIDED)) continue;
      const n = gridNormal(heightAt, r, k, s);
      if (n === null) continue;
      normals.set(n, (r * g + k) * 3);
    }
  }
  const first = mesh.positions.length / 3 - mesh.skirtSources.length;
  mesh.skirtSources.forEach((source, i) => normals.copyWithin((first + i) * 3, source * 3, source * 3 + 3));
  return normals;
}

// Smooth vertex normals and the bounding sphere, by three.js as on every side.
function normalsAndSphere(mesh) {
  const geometry = new BufferGeometry();
  geometry.setAttribute('position', new BufferAttribute(mesh.positions, 3));
  geometry.setIndex(new BufferAttribute(mesh.indices, 1));
  geometry.computeVertexNormals();
  geometry.computeBoundingSphere();
  const { center, radius } = geometry.boundingSphere;
  return { normals: geometry.getAttribute('normal').array, sphere: [center.x, center.y, center.z, radius] };
}

// The "terrain" job: the tile and every finer tile it names must exist, else no delivery.
export function build_terrain_tile(context, request) {
  const tile = context.tile(request.kind, request.tile_x, request.tile_z);
  if (!tile) return undefined;
  const finer = [];
  for (const named of request.finer ?? []) {
    const found = context.tile(named.kind, named.tile_x, named.tile_z);
    if (!found) return undefined;
    finer.push(found);
  }
  const quay = context.quayStep();
  const mesh = terrain_tile_mesh(tile, finer, quay);
  const { normals, sphere } = normalsAndSphere(mesh);
  stitch_tile_normals(mesh, normals, neighbourHeights(context, tile, quay));
  return { positions: mesh.positions, uvs: mesh.uvs, indices: mesh.indices, normals, sphere };
}

// Heights beyond a tile's edge, from the neighbouring tiles of its kind with the same grid,
// lowered by the water cap as their own grids are.
function neighbourHeights(context, tile, quay) {
  const { c, g, s, col0, row0 } = tile_frame(tile);
  const water = quay != null && !quay.empty;
  const tiles = new Map();
  const neighbour = (dx, dz) => {
    const key = `${dx}:${dz}`;
    if (!tiles.has(key)) {
      const t = context.tile(tile.kind, tile.tile_x + dx, tile.tile_z + dz);
      tiles.set(key, t && t.cells === tile.cells && t.spacing_m === tile.spacing_m ? t : null);
    }
    return tiles.get(key);
  };
  return (r, k) => {
    const dx = k < 0 ? -1 : k >= g ? 1 : 0;
    const dz = r < 0 ? -1 : r >= g ? 1 : 0;
    const t = neighbour(dx, dz);
    if (!t) return null;
    const nk = k - dx * c;
    const nr = r - dz * c;
    let h = t.heights[nr * g + nk];
    if (water) {
      const cap = quay.capAt((col0 + k) * s, (row0 + r) * s);
      if (cap !== null && cap < h) h = cap;
    }
    return Math.fround(h);
  };
}
