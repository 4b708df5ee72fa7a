// The quay step: how far the drawn ground drops under the water. Next to a natural shore it falls
// from the water level to half a metre below it over 10 m; along quays and under bridge decks it
// drops the whole half metre at once. Shared by the terrain, chunk and pavement builders.

import { way_stretch, world_bridges, world_water, world_water_edges } from './layout.js';
import { height_lookup } from './tileSurface.js';

export const QUAY_CELL_M = 32;
export const SHORE_REACH_M = 10;
export const QUAY_REACH_M = 10;
export const WATER_DROP_M = 0.5;

const cellOf = (v) => Math.floor(v / QUAY_CELL_M);
const cellKey = (cx, cz) => cx * 65536 + cz;

export function segment_distance(px, pz, ax, az, bx, bz) {
  const dx = bx - ax;
  const dz = bz - az;
  const len2 = dx * dx + dz * dz;
  let t = len2 > 0 ? ((px - ax) * dx + (pz - az) * dz) / len2 : 0;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return Math.sqrt((px - (ax + dx * t)) ** 2 + (pz - (az + dz * t)) ** 2);
}

// Even-odd test of a point against one ring of { x, z } points.
export function inRing(ring, x, z) {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const a = ring[i];
    const b = ring[j];
    if (a.z > z !== b.z > z && x < ((b.x - a.x) * (z - a.z)) / (b.z - a.z) + a.x) inside = !inside;
  }
  return inside;
}

const pointOn = (ring, vertex, t) => {
  const a = ring[vertex];
  const b = ring[(vertex + 1) % ring.length];
  return { x: a.x + (b.x - a.x) * t, z: a.z + (b.z - a.z) * t };
};

// The points of a run along a ring, forward from `from` to `to`, and the stretch of each ring edge it covers.
function traceRun(ring, from, to) {
  const n = ring.length;
  const pts = [pointOn(ring, from.vertex, from.t)];
  const covered = [];
  if (to.vertex === from.vertex && to.t >= from.t) {
    covered.push([from.vertex, from.t, to.t]);
  } else {
    covered.push([from.vertex, from.t, 1]);
    let v = from.vertex;
    for (let step = 0; step < n; step++) {
      v = (v + 1) % n;
      pts.push({ ...ring[v] });
      if (v === to.vertex) break;
      covered.push([v, 0, 1]);
    }
    covered.push([to.vertex, 0, to.t]);
  }
  pts.push(pointOn(ring, to.vertex, to.t));
  return { pts, covered };
}

export class QuayStep {
  // bodies: [{ level, rings, box }]; segments: [{ ax, az, bx, bz, body, reach, kind }];
  // heightAt (x, z) → ground height or null.
  constructor({ bodies, segments, heightAt }) {
    this.bodies = bodies;
    this.heightAt = heightAt;
    this.wet = bodies.filter((b) => b.box !== null);
    this.segments = [];
    for (const seg of segments) {
      const len2 = (seg.bx - seg.ax) ** 2 + (seg.bz - seg.az) ** 2;
      if (len2 <= 1e-12) continue;
      this.segments.push({ ...seg, index: this.segments.length, freeA: false, freeB: false });
    }
    this.markFreeEnds();
    this.grid = new Map();
    for (const seg of this.segments) {
      const r = seg.reach;
      this.enter('segs', seg, Math.min(seg.ax, seg.bx) - r, Math.min(seg.az, seg.bz) - r, Math.max(seg.ax, seg.bx) + r, Math.max(seg.az, seg.bz) + r);
    }
    for (const body of this.wet) this.enter('bodies', body, body.box.x0, body.box.z0, body.box.x1, body.box.z1);
  }

  // From a parsed world: its water bodies, water edges, bridges and terrain heights.
  static of(world) {
    const bodies = world_water(world);
    const edges = world_water_edges(world);
    const segments = [];
    const quayCover = new Map();
    for (const edge of edges) {
      if (edge.kind !== 'quay' && edge.kind !== 'pitched_stone') continue;
      const ring = bodies[edge.body].rings[edge.ring];
      const { pts, covered } = traceRun(ring, edge.from, edge.to);
      for (let i = 1; i < pts.length; i++) segments.push({ ax: pts[i - 1].x, az: pts[i - 1].z, bx: pts[i].x, bz: pts[i].z, body: edge.body, reach: QUAY_REACH_M, kind: 'quay' });
      for (const [v, t0, t1] of covered) {
        const key = `${edge.body}:${edge.ring}:${v}`;
        if (!quayCover.has(key)) quayCover.set(key, []);
        quayCover.get(key).push([t0, t1]);
      }
    }
    // The shore is every ring edge, less the stretches that quay runs cover.
    for (const body of bodies) {
      if (body.box === null) continue;
      body.rings.forEach((ring, r) => {
        for (let v = 0; v < ring.length; v++) {
          const cover = (quayCover.get(`${body.index}:${r}:${v}`) ?? []).sort((p, q) => p[0] - q[0]);
          let t = 0;
          const open = [];
          for (const [t0, t1] of cover) {
            if (t0 > t) open.push([t, t0]);
            t = Math.max(t, t1);
          }
          if (t < 1) open.push([t, 1]);
          for (const [t0, t1] of open) {
            const a = pointOn(ring, v, t0);
            const b = pointOn(ring, v, t1);
            segments.push({ ax: a.x, az: a.z, bx: b.x, bz: b.z, body: body.index, reach: SHORE_REACH_M, kind: 'shore' });
          }
        }
      });
    }
    for (const bridge of world_bridges(world)) {
      if (bridge.beneathWater === null || bodies[bridge.beneathWater].box === null) continue;
      for (const run of bridge.runs) {
        const pts = way_stretch(run.way, run.from, run.to);
        for (let i = 1; i < pts.length; i++) {
          segments.push({ ax: pts[i - 1].x, az: pts[i - 1].z, bx: pts[i].x, bz: pts[i].z, body: bridge.beneathWater, reach: run.width / 2 + 1, kind: 'deck' });
        }
      }
    }
    return new QuayStep({ bodies, segments, heightAt: height_lookup(world.terrain) });
  }

  // A quay end that no other quay segment shares is free: the wall ends there.
  markFreeEnds() {
    const ends = new Map();
    const key = (x, z) => `${x}:${z}`;
    const quays = this.segments.filter((s) => s.kind === 'quay');
    for (const s of quays) {
      for (const k of [key(s.ax, s.az), key(s.bx, s.bz)]) ends.set(k, (ends.get(k) ?? 0) + 1);
    }
    for (const s of quays) {
      s.freeA = ends.get(key(s.ax, s.az)) === 1;
      s.freeB = ends.get(key(s.bx, s.bz)) === 1;
    }
  }

  enter(list, item, x0, z0, x1, z1) {
    for (let cx = cellOf(x0); cx <= cellOf(x1); cx++) {
      for (let cz = cellOf(z0); cz <= cellOf(z1); cz++) {
        const k = cellKey(cx, cz);
        let cell = this.grid.get(k);
        if (!cell) this.grid.set(k, (cell = { segs: [], bodies: [] }));
        cell[list].push(item);
      }
    }
  }

  cellAt(x, z) {
    return this.grid.get(cellKey(cellOf(x), cellOf(z)));
  }

  get empty() {
    return this.wet.length === 0;
  }

  inBody(body, x, z) {
    const b = typeof body === 'number' ? this.bodies[body] : body;
    if (!b || b.box === null) return false;
    if (x < b.box.x0 || x > b.box.x1 || z < b.box.z0 || z > b.box.z1) return false;
    if (!inRing(b.rings[0], x, z)) return false;
    for (let h = 1; h < b.rings.length; h++) if (inRing(b.rings[h], x, z)) return false;
    return true;
  }

  // The first body, in the world's order, that holds the point; null when none does.
  bodyAt(x, z) {
    const cell = this.cellAt(x, z);
    if (!cell) return null;
    for (const body of cell.bodies) if (this.inBody(body, x, z)) return body.index;
    return null;
  }

  capIn(body, x, z) {
    const b = this.bodies[body];
    let u = 1;
    let shore = Infinity;
    const cell = this.cellAt(x, z);
    for (const seg of cell?.segs ?? []) {
      if (seg.body !== body) continue;
      const d = segment_distance(x, z, seg.ax, seg.az, seg.bx, seg.bz);
      if (d > seg.reach) continue;
      if (seg.kind !== 'shore') return b.level - WATER_DROP_M;
      shore = Math.min(shore, d / SHORE_REACH_M);
    }
    if (shore !== Infinity) u = shore;
    return b.level - WATER_DROP_M * u;
  }

  capAt(x, z) {
    const cell = this.cellAt(x, z);
    if (!cell) return null;
    let cap = null;
    for (const body of cell.bodies) {
      if (!this.inBody(body, x, z)) continue;
      const c = this.capIn(body.index, x, z);
      if (cap === null || c < cap) cap = c;
    }
    return cap;
  }

  drawnGroundAt(x, z) {
    const h = this.heightAt(x, z);
    if (h === null) return null;
    const cap = this.capAt(x, z);
    return cap !== null && cap < h ? cap : h;
  }

  mayHoldWater(x0, z0, x1, z1) {
    return this.wet.some((b) => b.box.x0 <= x1 && b.box.x1 >= x0 && b.box.z0 <= z1 && b.box.z1 >= z0);
  }

  // The distinct quay segments whose own box overlaps the box, in the order they were made.
  quaySegmentsIn(x0, z0, x1, z1) {
    const found = new Set();
    for (let cx = cellOf(x0); cx <= cellOf(x1); cx++) {
      for (let cz = cellOf(z0); cz <= cellOf(z1); cz++) {
        for (const seg of this.grid.get(cellKey(cx, cz))?.segs ?? []) {
          if (seg.kind !== 'quay' || found.has(seg)) continue;
          if (Math.min(seg.ax, seg.bx) <= x1 && Math.max(seg.ax, seg.bx) >= x0 && Math.min(seg.az, seg.bz) <= z1 && Math.max(seg.az, seg.bz) >= z0) found.add(seg);
        }
      }
    }
    return [...found].sort((a, b) => a.index - b.index);
  }
}
