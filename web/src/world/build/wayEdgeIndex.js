// The way-edge index: the edges of everything drawn as a way or a pavement, in 32 m buckets, so
// that ground cover can keep verges clear. Built once per world; shared with the pavement builder.

import { world_bridges, world_ways } from './layout.js';

export const WAY_EDGE_BUCKET_M = 32;
export const VERGE_M = 0.175;

const BANDS = {
  motorway: 'carriage', trunk: 'carriage', primary: 'carriage', secondary: 'carriage', tertiary: 'carriage',
  residential: 'resi', unclassified: 'resi', living_street: 'resi',
  service: 'service', driveway: 'service', parking_aisle: 'service', emergency_access: 'service',
  cycleway: 'cycle',
};

// A way class's band; a "_link" suffix is ignored.
export function way_band(cls) {
  const base = cls.endsWith('_link') ? cls.slice(0, -5) : cls;
  return BANDS[base] ?? 'foot';
}

const PART_TOP = 0;
const PART_EDGING = 2;
const PART_APRON = 3;

const bucketOf = (v) => Math.floor(v / WAY_EDGE_BUCKET_M);
const bucketKey = (bx, bz) => bx * 65536 + bz;

// The parts of [a, b] that no span covers.
function outside(a, b, cut) {
  let pieces = [[a, b]];
  for (const [s0, s1] of cut) {
    const next = [];
    for (const [p0, p1] of pieces) {
      if (s1 <= p0 || s0 >= p1) next.push([p0, p1]);
      else {
        if (s0 > p0) next.push([p0, s0]);
        if (s1 < p1) next.push([s1, p1]);
      }
    }
    pieces = next;
  }
  return pieces.filter(([p0, p1]) => p1 - p0 > 1e-9);
}

export class WayEdgeIndex {
  constructor() {
    // Segments { ax, az, bx, bz, ra, rb }, paving edges { ax, az, bx, bz } (paving on their
    // positive side) and pavement triangles { ax, az, bx, bz, cx, cz }.
    this.segments = [];
    this.pavingEdges = [];
    this.triangles = [];
    this.buckets = new Map();
    // The widest half width of any segment, so a box query can reach every segment that matters.
    this.widest = 0;
  }

  enter(list, item, x0, z0, x1, z1) {
    item.order = this[list].length;
    this[list].push(item);
    for (let bx = bucketOf(x0); bx <= bucketOf(x1); bx++) {
      for (let bz = bucketOf(z0); bz <= bucketOf(z1); bz++) {
        const key = bucketKey(bx, bz);
        let bucket = this.buckets.get(key);
        if (!bucket) this.buckets.set(key, (bucket = { segments: [], pavingEdges: [], triangles: [] }));
        bucket[list].push(item);
      }
    }
  }

  addSegment(ax, az, bx, bz, ra, rb) {
    if ((bx - ax) ** 2 + (bz - az) ** 2 <= 1e-12) return;
    this.widest = Math.max(this.widest, ra, rb);
    this.enter('segments', { ax, az, bx, bz, ra, rb }, Math.min(ax, bx), Math.min(az, bz), Math.max(ax, bx), Math.max(az, bz));
  }

  addPavingEdge(ax, az, bx, bz) {
    if ((bx - ax) ** 2 + (bz - az) ** 2 <= 1e-12) return;
    this.enter('pavingEdges', { ax, az, bx, bz }, Math.min(ax, bx), Math.min(az, bz), Math.max(ax, bx), Math.max(az, bz));
  }

  addTriangle(ax, az, bx, bz, cx, cz) {
    this.enter('triangles', { ax, az, bx, bz, cx, cz }, Math.min(ax, bx, cx), Math.min(az, bz, cz), Math.max(ax, bx, cx), Math.max(az, bz, cz));
  }

  // The distinct items of one list whose buckets the box touches, in the order they were added.
  near(list, x0, z0, x1, z1) {
    const found = new Set();
    for (let bx = bucketOf(x0); bx <= bucketOf(x1); bx++) {
      for (let bz = bucketOf(z0); bz <= bucketOf(z1); bz++) {
        for (const item of this.buckets.get(bucketKey(bx, bz))?.[list] ?? []) found.add(item);
      }
    }
    return [...found].sort((a, b) => a.order - b.order);
  }

  segmentsNear(x0, z0, x1, z1) {
    return this.near('segments', x0, z0, x1, z1);
  }

  pavingEdgesNear(x0, z0, x1, z1) {
    return this.near('pavingEdges', x0, z0, x1, z1);
  }

  trianglesNear(x0, z0, x1, z1) {
    return this.near('triangles', x0, z0, x1, z1);
  }

  static of(world) {
    return build_way_edge_index(world);
  }
}

// Route distances that lie on bridges: the bridge runs of the ways the route rides, mapped through its stretches.
function routeBridgeSpans(stretches, bridges) {
  const spans = [];
  for (const st of stretches) {
    if (st.way === undefined) continue;
    for (const bridge of bridges) {
      for (const run of bridge.runs) {
        if (run.way.id !== st.way) continue;
        const a = Math.max(run.from, st.from_arc_m);
        const b = Math.min(run.to, st.to_arc_m);
        if (b <= a) continue;
        if (st.reversed) spans.push([st.from_m + (st.to_arc_m - b), st.from_m + (st.to_arc_m - a)]);
        else spans.push([st.from_m + (a - st.from_arc_m), st.from_m + (b - st.from_arc_m)]);
      }
    }
  }
  return spans;
}

export function build_way_edge_index(world) {
  const index = new WayEdgeIndex();
  const { ways } = world_ways(world);
  const bridges = world_bridges(world);
  const stretches = world.route?.stretches ?? [];
  const walking = world.pavement_source === 'walking_level';
  const routeArcs = new Map();
  for (const st of stretches) {
    if (st.way === undefined) continue;
    if (!routeArcs.has(st.way)) routeArcs.set(st.way, []);
    routeArcs.get(st.way).push([st.from_arc_m, st.to_arc_m]);
  }

  for (const way of ways) {
    if (way.cls === 'crossing') continue;
    const onRoute = routeArcs.has(way.id);
    if (!onRoute && (way.tunnel || way.floating || way.cls === 'crossing_unmarked' || way.cls === 'driveway')) continue;
    if (walking && way.inPaving) continue;
    const band = way_band(way.cls);
    const verge = band === 'carriage' || band === 'resi' ? VERGE_M : 0;
    const skipped = [...way.deleted, ...way.tunnels, ...(routeArcs.get(way.id) ?? [])];
    for (const bridge of bridges) for (const run of bridge.runs) if (run.way === way) skipped.push([run.from, run.to]);
    const { points: pts, along, widths } = way;
    for (let k = 1; k < pts.length; k++) {
      const d0 = along[k - 1];
      const d1 = along[k];
      if (d1 - d0 <= 0) continue;
      for (const [a, b] of outside(d0, d1, skipped)) {
        const ta = (a - d0) / (d1 - d0);
        const tb = (b - d0) / (d1 - d0);
        const p = pts[k - 1];
        const q = pts[k];
        const ra = (widths[k - 1] + (widths[k] - widths[k - 1]) * ta) / 2 + verge;
        const rb = (widths[k - 1] + (widths[k] - widths[k - 1]) * tb) / 2 + verge;
        index.addSegment(p.x + (q.x - p.x) * ta, p.z + (q.z - p.z) * ta, p.x + (q.x - p.x) * tb, p.z + (q.z - p.z) * tb, ra, rb);
      }
    }
  }

  // The route's own stretches, between consecutive samples of the ridden path, off bridges.
  const path = world.ridden_path;
  if (path && path.x.length >= 2) {
    const onBridge = routeBridgeSpans(stretches, bridges);
    const n = path.x.length;
    const edges = [];
    for (let i = 0; i < n; i++) {
      const a = Math.max(0, i - 1);
      const b = Math.min(n - 1, i + 1);
      let hx = path.x[b] - path.x[a];
      let hz = path.z[b] - path.z[a];
      const len = Math.hypot(hx, hz);
      if (len > 0) {
        hx /= len;
        hz /= len;
      }
      // Left of the heading, seen from above.
      const lx = hz;
      const lz = -hx;
      const L = { x: path.x[i] + lx * path.leeway_left_m[i], z: path.z[i] + lz * path.leeway_left_m[i] };
      const R = { x: path.x[i] - lx * path.leeway_right_m[i], z: path.z[i] - lz * path.leeway_right_m[i] };
      edges.push({ x: (L.x + R.x) / 2, z: (L.z + R.z) / 2, r: Math.hypot(L.x - R.x, L.z - R.z) / 2 + VERGE_M });
    }
    for (let i = 1; i < n; i++) {
      const mid = (path.distance_m[i - 1] + path.distance_m[i]) / 2;
      if (onBridge.some(([a, b]) => mid >= a && mid <= b)) continue;
      index.addSegment(edges[i - 1].x, edges[i - 1].z, edges[i].x, edges[i].z, edges[i - 1].r, edges[i].r);
    }
  }

  const chunks = world.pavements ?? [];
  if (walking) {
    for (const chunk of chunks) {
      const p = chunk.positions;
      const outline = chunk.outline ?? [];
      for (let e = 0; e + 1 < outline.length; e += 2) {
        const a = outline[e] * 3;
        const b = outline[e + 1] * 3;
        index.addPavingEdge(p[a], p[a + 2], p[b], p[b + 2]);
      }
    }
  } else if (world.pavement_source !== 'none' && chunks.length > 0) {
    for (const chunk of chunks) addPavementEdges(index, chunk);
  }
  return index;
}

// A paved chunk's top and apron triangles, their boundary edges and every edging edge, as zero-width segments.
function addPavementEdges(index, chunk) {
  const p = chunk.positions;
  const parts = chunk.parts;
  const idx = chunk.indices;
  const place = (v) => `${p[v * 3]}:${p[v * 3 + 2]}`;
  const uses = new Map();
  const edging = new Map();
  for (let t = 0; t + 2 < idx.length; t += 3) {
    const tri = [idx[t], idx[t + 1], idx[t + 2]];
    const part = parts[tri[0]];
    const target = part === PART_TOP || part === PART_APRON ? uses : part === PART_EDGING ? edging : null;
    if (!target) continue;
    if (target === uses) index.addTriangle(p[tri[0] * 3], p[tri[0] * 3 + 2], p[tri[1] * 3], p[tri[1] * 3 + 2], p[tri[2] * 3], p[tri[2] * 3 + 2]);
    for (let i = 0; i < 3; i++) {
      const a = tri[i];
      const b = tri[(i + 1) % 3];
      const pa = place(a);
      const pb = place(b);
      const key = pa < pb ? `${pa}|${pb}` : `${pb}|${pa}`;
      const entry = target.get(key);
      if (entry) entry.n += 1;
      else target.set(key, { n: 1, a, b });
    }
  }
  for (const { n, a, b } of uses.values()) if (n === 1) index.addSegment(p[a * 3], p[a * 3 + 2], p[b * 3], p[b * 3 + 2], 0, 0);
  for (const { a, b } of edging.values()) index.addSegment(p[a * 3], p[a * 3 + 2], p[b * 3], p[b * 3 + 2], 0, 0);
}
