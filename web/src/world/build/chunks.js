// Chunks and the skyline: structures along the route are keyed by the 1000 m stretch of route
// their anchor lies in (and the stretches they can be seen from), then built chunk by chunk in
// time-budgeted units into material buckets, and packed for drawing. What a structure looks like
// comes from the structure provider; this file fixes when and into which buckets it is appended.

import { builders } from './builders.js';
import { way_stretch, world_bridges, world_ways } from './layout.js';
import { bounding_sphere, build_pavement } from './pavement.js';
import { paint_paving_textures } from './paving.js';
import { flatWidthsOf } from '../buildings/windowLook.js';
import { SHIPPED_STRUCTURES } from '../packs/provider.js';

export const CHUNK_M = 1000;
export const ROUTE_CELL_M = 200;
export const ROUTE_STEP_M = 10;
export const PASS_REACH_M = 300;
export const NEXT_CHUNK_DEPTH_M = 120;
export const KEY_BASE = 4096;

export const BRIDGE_LAYERS = Object.freeze([
  'kit', 'roads', 'every0', 'every1', 'every2', 'every3', 'wallsLaid', 'walls', 'wallsEvery',
  'apron0Roads', 'apron0Laid', 'apron0', 'apron0Every', 'apron1Roads', 'apron1Laid', 'apron1', 'apron1Every',
]);

// The route points, and a grid of 200 m cells over them for nearest and within-radius lookups.
export class RouteIndex {
  // points: [{ distance_m, x, z }] in route order.
  constructor(points) {
    if (!points || points.length === 0) throw new Error('cannot index an empty centreline');
    this.points = points;
    this.cells = new Map();
    let lo = Infinity;
    let hi = -Infinity;
    points.forEach((p, i) => {
      const cx = Math.floor(p.x / ROUTE_CELL_M);
      const cz = Math.floor(p.z / ROUTE_CELL_M);
      lo = Math.min(lo, cx, cz);
      hi = Math.max(hi, cx, cz);
      const key = `${cx}:${cz}`;
      if (!this.cells.has(key)) this.cells.set(key, []);
      this.cells.get(key).push(i);
    });
    this.lo = lo;
    this.hi = hi;
  }

  // The route points of a world: its stretches sampled every 10 m along their ways when it has
  // any, else its centreline.
  static of(world) {
    const sampled = [];
    const stretches = world.route?.stretches ?? [];
    if (stretches.length > 0) {
      const { byId } = world_ways(world);
      for (const st of stretches) {
        const way = st.way === undefined ? undefined : byId.get(st.way);
        if (!way) continue;
        const length = st.to_m - st.from_m;
        const steps = Math.ceil(length / ROUTE_STEP_M);
        for (let s = 0; s <= steps; s++) {
          const d = Math.min(length, s * ROUTE_STEP_M);
          const arc = st.reversed ? st.to_arc_m - d : st.from_arc_m + d;
          const [p] = way_stretch(way, arc, arc);
          sampled.push({ distance_m: st.from_m + d, x: p.x, z: p.z });
        }
      }
    }
    if (sampled.length > 0) return new RouteIndex(sampled);
    return new RouteIndex((world.centreline ?? []).map((p) => ({ distance_m: p.distance_m, x: p.x, z: p.z })));
  }

  // The index of the nearest route point; on equal distance, the smaller distance_m wins.
  nearestIndex(x, z) {
    if (!Number.isFinite(x) || !Number.isFinite(z)) throw new Error(`routeDistanceAt: non-finite point (${x}, ${z})`);
    const cx = Math.floor(x / ROUTE_CELL_M);
    const cz = Math.floor(z / ROUTE_CELL_M);
    const rings = Math.max(Math.abs(cx - this.lo), Math.abs(cx - this.hi), Math.abs(cz - this.lo), Math.abs(cz - this.hi)) + 1;
    let best = -1;
    let bestD2 = Infinity;
    for (let r = 0; r <= rings; r++) {
      // Every point of ring r lies at least (r - 1) cells away.
      if (best >= 0 && ((r - 1) * ROUTE_CELL_M) ** 2 > bestD2) break;
      for (let i = cx - r; i <= cx + r; i++) {
        for (let j = cz - r; j <= cz + r; j++) {
          if (Math.max(Math.abs(i - cx), Math.abs(j - cz)) !== r) continue;
          for (const k of this.cells.get(`${i}:${j}`) ?? []) {
            const p = this.points[k];
            const d2 = (p.x - x) ** 2 + (p.z - z) ** 2;
            if (d2 < bestD2 || (d2 === bestD2 && p.distance_m < this.points[best].distance_m)) {
              best = k;
              bestD2 = d2;
            }
          }
        }
      }
    }
    return best;
  }

  distanceAt(x, z) {
    return this.points[this.nearestIndex(x, z)].distance_m;
  }

  // Indexes of the route points within `radius` of (x, z), in route order.
  near(x, z, radius) {
    if (!Number.isFinite(x) || !Number.isFinite(z)) throw new Error(`routeDistancesNear: non-finite point (${x}, ${z})`);
    const out = [];
    const r2 = radius * radius;
    for (let i = Math.floor((x - radius) / ROUTE_CELL_M); i <= Math.floor((x + radius) / ROUTE_CELL_M); i++) {
      for (let j = Math.floor((z - radius) / ROUTE_CELL_M); j <= Math.floor((z + radius) / ROUTE_CELL_M); j++) {
        for (const k of this.cells.get(`${i}:${j}`) ?? []) {
          const p = this.points[k];
          if ((p.x - x) ** 2 + (p.z - z) ** 2 <= r2) out.push(k);
        }
      }
    }
    return out.sort((a, b) => a - b);
  }

  // The route's direction of travel at point k.
  direction(k) {
    const a = this.points[Math.max(0, k - 1)];
    const b = this.points[Math.min(this.points.length - 1, k + 1)];
    return [b.x - a.x, b.z - a.z];
  }
}

// FNV-1a over the pass numbers, 32-bit.
export function passes_hash(passes) {
  let h = 2166136261;
  for (const pass of passes) {
    h ^= pass;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function chunk_key(home, passes) {
  return passes.length === 0 ? home : (passes_hash(passes) + 1) * KEY_BASE + home;
}

export function key_home(key) {
  return key % KEY_BASE;
}

// { home, passes, key } of an anchor point.
export function chunk_of_anchor(index, x, z) {
  const home = Math.floor(index.distanceAt(x, z) / CHUNK_M);
  const passes = new Set();
  for (const k of index.near(x, z, PASS_REACH_M)) {
    const p = index.points[k];
    const chunk = Math.floor(p.distance_m / CHUNK_M);
    if (chunk === home) continue;
    if (Math.abs(chunk - home) > 1) passes.add(chunk);
    else if (chunk === home + 1 && p.distance_m - chunk * CHUNK_M > NEXT_CHUNK_DEPTH_M) {
      const [dx, dz] = index.direction(k);
      if ((x - p.x) * dx + (z - p.z) * dz > 0) passes.add(chunk);
    }
  }
  const sorted = [...passes].sort((a, b) => a - b);
  return { home, passes: sorted, key: chunk_key(home, sorted) };
}

// The centroid of a ring of [x, z] points by area, or the mean of its points when it has none.
export function ring_centroid(ring) {
  let a = 0;
  let cx = 0;
  let cz = 0;
  for (let i = 0; i < ring.length; i++) {
    const [x0, z0] = ring[i];
    const [x1, z1] = ring[(i + 1) % ring.length];
    const cross = x0 * z1 - x1 * z0;
    a += cross;
    cx += (x0 + x1) * cross;
    cz += (z0 + z1) * cross;
  }
  if (Math.abs(a) > 1e-12) return [cx / (3 * a), cz / (3 * a)];
  let sx = 0;
  let sz = 0;
  for (const [x, z] of ring) {
    sx += x;
    sz += z;
  }
  return [sx / ring.length, sz / ring.length];
}

const GROW_START = 1024;

class Growable {
  constructor(Kind) {
    this.Kind = Kind;
    this.array = new Kind(GROW_START);
    this.length = 0;
  }
  push(...values) {
    if (this.length + values.length > this.array.length) {
      let size = this.array.length * 2;
      while (size < this.length + values.length) size *= 2;
      const bigger = new this.Kind(size);
      bigger.set(this.array.subarray(0, this.length));
      this.array = bigger;
    }
    for (const v of values) this.array[this.length++] = v;
  }
  view() {
    return this.array.subarray(0, this.length);
  }
}

// A material's growable arrays: positions, colours (0..1), uvs, normals, indices, and the
// optional window keys, pane sizes and laid codes.
export class MaterialBucket {
  constructor(material) {
    this.material = material;
    this.positions = new Growable(Float32Array);
    this.colors = new Growable(Float32Array);
    this.uvs = new Growable(Float32Array);
    this.normals = new Growable(Float32Array);
    this.indices = new Growable(Uint32Array);
    this.windowKeys = null;
    this.paneSizes = null;
    this.laid = null;
  }
  get vertexCount() {
    return this.positions.length / 3;
  }
  get indexCount() {
    return this.indices.length;
  }
  // Adds one vertex; its index.
  vertex(x, y, z, [r, g, b], [u, v], [nx, ny, nz]) {
    const n = this.vertexCount;
    this.positions.push(x, y, z);
    this.colors.push(r, g, b);
    this.uvs.push(u, v);
    this.normals.push(nx, ny, nz);
    return n;
  }
  triangle(a, b, c) {
    this.indices.push(a, b, c);
  }
  windowKey(a, b, c) {
    (this.windowKeys ??= new Growable(Uint8Array)).push(a, b, c);
  }
  paneSize(w, h) {
    (this.paneSizes ??= new Growable(Uint8Array)).push(w, h);
  }
  laidCode(a, b) {
    (this.laid ??= new Growable(Uint8Array)).push(a, b);
  }
}

// One packed mesh of a bucket.
export function pack_bucket(bucket) {
  const count = bucket.vertexCount;
  const colors = new Uint8Array(3 * count);
  const source = bucket.colors.view();
  for (let i = 0; i < colors.length; i++) colors[i] = Math.round(Math.min(1, Math.max(0, source[i])) * 255);
  const normals = new Int16Array(3 * count);
  const n = bucket.normals.view();
  for (let v = 0; v < count; v++) {
    const length = Math.hypot(n[3 * v], n[3 * v + 1], n[3 * v + 2]);
    const scale = length > 0 ? 1 / length : 0;
    for (let k = 0; k < 3; k++) normals[3 * v + k] = Math.round(Math.min(1, Math.max(-1, n[3 * v + k] * scale)) * 32767);
  }
  const indexList = bucket.indices.view();
  let largest = 0;
  for (const i of indexList) if (i > largest) largest = i;
  const mesh = {
    material: bucket.material,
    positions: Float32Array.from(bucket.positions.view()),
    colors,
    uvs: Float32Array.from(bucket.uvs.view()),
    normals,
    indices: largest < 65535 ? Uint16Array.from(indexList) : Uint32Array.from(indexList),
  };
  if (bucket.windowKeys) mesh.windowKeys = Uint8Array.from(bucket.windowKeys.view());
  if (bucket.paneSizes) mesh.paneSizes = Uint8Array.from(bucket.paneSizes.view());
  if (bucket.laid) {
    // Vertices appended after the last laid code are not laid.
    const laid = new Uint8Array(2 * count);
    laid.set(bucket.laid.view().subarray(0, 2 * count));
    mesh.laid = laid;
  }
  return mesh;
}

// Structure content arrives through a provider (vernacular packs, their material indexes, the
// builder's inputs, default flat widths, five appenders, the paving catalogue and looks). This
// one knows no vernacular: every chunk, skyline and paving-texture job answers without a
// delivery. The shared registry takes the shipped provider, the vernacular packs.
export const NO_STRUCTURES = Object.freeze({
  vernacular_pack: () => null,
  pack_material_indexes: () => ({}),
  chunk_builder_inputs: () => ({ quays: [], viaducts: [], landmarks: [], coveredBridges: new Set() }),
  default_flat_widths: () => flatWidthsOf(),
  pack_textures: () => null,
  append_building: () => {},
  append_bridge_layer: () => false,
  append_quay: () => false,
  append_viaduct: () => {},
  append_landmark: () => {},
  PavingCatalogue: Object.freeze({ style: () => undefined, default_id: null }),
  paving_looks: Object.freeze({ builtin: {}, default: null }),
});

function pushTo(map, key, item) {
  if (!map.has(key)) map.set(key, []);
  map.get(key).push(item);
}

export class ChunkBuilder {
  constructor({ world, pack, detail, landmarks, drawUnseen = false, provider = NO_STRUCTURES, now = () => performance.now() }) {
    this.world = world;
    this.pack = pack;
    this.detail = detail;
    this.drawUnseen = drawUnseen;
    this.provider = provider;
    this.now = now;
    this.inputs = provider.chunk_builder_inputs({ world, pack, landmarks: landmarks ?? [] });
    // The view makes its materials from the same three inputs, so slot numbers agree.
    this.materials = provider.pack_material_indexes(pack, world, (this.inputs.quays ?? []).length);
    this.flatWidths = provider.default_flat_widths();
    this.windowBands = false;
    this.caches = { roofCoverings: new Map(), frontage: null };
    this.placed = null;
    this.routeIndex = null;
  }

  route() {
    return (this.routeIndex ??= RouteIndex.of(this.world));
  }

  skipsUnseen() {
    return !this.drawUnseen && !(this.provider.view_marks_disagree?.(this.world) ?? false);
  }

  placesBuilding(building) {
    const footprint = building.footprint ?? [];
    if (footprint.length < 3) return false;
    if (building.unseen && this.skipsUnseen()) return false;
    return building.skyline_tower !== 'far';
  }

  // Keys every structure by chunk on first use; the route index is needed only then.
  place() {
    if (this.placed) return this.placed;
    const placed = {
      buildingsByChunk: new Map(),
      bridgesByChunk: new Map(),
      bridgesSetAside: [],
      quaysByChunk: new Map(),
      viaductsByChunk: new Map(),
      landmarksByChunk: new Map(),
      chunkPasses: new Map(),
      keyOfBuilding: new Map(),
      keyOfLandmark: new Map(),
    };
    const record = (key, passes) => {
      if (passes.length > 0 && !placed.chunkPasses.has(key)) placed.chunkPasses.set(key, passes);
    };
    const buildings = (this.world.buildings ?? []).filter((b) => this.placesBuilding(b));
    const bridges = world_bridges(this.world);
    const { quays = [], viaducts = [], landmarks = [], coveredBridges = new Set() } = this.inputs;
    const hasRoute = buildings.length + bridges.length + quays.length + landmarks.length > 0;
    const index = hasRoute ? this.route() : null;
    for (const building of buildings) {
      const [x, z] = ring_centroid(building.footprint);
      const { key, passes } = chunk_of_anchor(index, x, z);
      pushTo(placed.buildingsByChunk, key, building);
      placed.keyOfBuilding.set(building, key);
      record(key, passes);
    }
    for (const bridge of bridges) {
      const run = bridge.runs[0];
      if (!run) {
        placed.bridgesSetAside.push(bridge);
        continue;
      }
      const half = (run.from + run.to) / 2;
      const [p] = way_stretch(run.way, half, half);
      const { home, passes } = chunk_of_anchor(index, p.x, p.z);
      pushTo(placed.bridgesByChunk, home, { bridge, kit: !coveredBridges.has(bridge.index) });
      if (passes.length > 0) placed.chunkPasses.set(home, [...new Set([...(placed.chunkPasses.get(home) ?? []), ...passes])].sort((a, b) => a - b));
    }
    for (const quay of quays) pushTo(placed.quaysByChunk, chunk_of_anchor(index, quay.x, quay.z).home, quay);
    for (const piece of viaducts) pushTo(placed.viaductsByChunk, Math.floor(piece.distance_m / CHUNK_M), piece);
    if ((this.world.centreline ?? []).length > 0) {
      for (const landmark of landmarks) {
        const ring = (landmark.footprints ?? []).find((r) => r.length >= 3);
        const [x, z] = ring ? ring_centroid(ring) : landmark.position;
        const { key, passes } = chunk_of_anchor(index, x, z);
        pushTo(placed.landmarksByChunk, key, landmark);
        placed.keyOfLandmark.set(landmark, key);
        record(key, passes);
      }
    }
    this.placed = placed;
    return placed;
  }

  get buildingsByChunk() {
    return this.place().buildingsByChunk;
  }

  begin(chunk, rebuild = false) {
    return {
      chunk,
      next: 0,
      buckets: new Map(),
      passes: this.passedChunks(chunk),
      rebuild,
      appendMs: 0,
      slowestMs: 0,
      slowestOsmId: null,
      frontageMs: 0,
      slowestBridgeMs: 0,
      slowestBridge: null,
      nextBridge: 0,
      bridgesDrawn: [],
      nextQuay: 0,
      quaysDrawn: [],
      nextViaduct: 0,
      nextLandmark: 0,
      roofStones: [],
      turning: [],
    };
  }

  // What an appender writes through: the builder, the state, and the buckets by material.
  sink(state) {
    const builder = this;
    return {
      builder,
      state,
      materials: this.materials,
      detail: this.detail,
      windowBands: this.windowBands,
      bucket(material) {
        let bucket = state.buckets.get(material);
        if (!bucket) state.buckets.set(material, (bucket = new MaterialBucket(material)));
        return bucket;
      },
      // Times a frontage query into the chunk's frontageMs.
      frontage(query) {
        const t = builder.now();
        try {
          return query();
        } finally {
          state.frontageMs += builder.now() - t;
        }
      },
      roofStone(variant, matrix, colour) {
        state.roofStones.push({ variant, matrix: Array.from(matrix), colour: Array.from(colour) });
      },
      turningPart(part) {
        state.turning.push(part);
      },
    };
  }

  timed(run) {
    const t = this.now();
    const result = run();
    return { result, ms: this.now() - t };
  }

  // Builds units of the chunk until it is done (true) or the budget has run out (false).
  advance(state, start, budget, force = false) {
    const placed = this.place();
    const key = state.chunk;
    let first = true;
    const mayGo = () => {
      const go = (first && force) || !(this.now() - start > budget);
      first = false;
      return go;
    };
    const sink = this.sink(state);
    const buildings = placed.buildingsByChunk.get(key) ?? [];
    while (state.next < buildings.length) {
      if (!mayGo()) return false;
      const building = buildings[state.next];
      const { ms } = this.timed(() => this.provider.append_building(sink, building));
      state.appendMs += ms;
      if (ms > state.slowestMs) {
        state.slowestMs = ms;
        state.slowestOsmId = building.osm_id ?? null;
      }
      state.next += 1;
    }
    const bridges = placed.bridgesByChunk.get(key) ?? [];
    while (state.nextBridge < bridges.length * BRIDGE_LAYERS.length) {
      if (!mayGo()) return false;
      const { bridge, kit } = bridges[Math.floor(state.nextBridge / BRIDGE_LAYERS.length)];
      const layer = BRIDGE_LAYERS[state.nextBridge % BRIDGE_LAYERS.length];
      if (layer !== 'kit' || kit) {
        const { result, ms } = this.timed(() => this.provider.append_bridge_layer(sink, bridge, layer));
        if (result && !state.bridgesDrawn.includes(bridge.index)) state.bridgesDrawn.push(bridge.index);
        if (ms > state.slowestBridgeMs) {
          state.slowestBridgeMs = ms;
          state.slowestBridge = `${bridge.index}:${layer}`;
        }
      }
      state.nextBridge += 1;
    }
    const quays = placed.quaysByChunk.get(key) ?? [];
    while (state.nextQuay < quays.length) {
      if (!mayGo()) return false;
      const quay = quays[state.nextQuay];
      if (this.provider.append_quay(sink, quay)) state.quaysDrawn.push(quay.id ?? state.nextQuay);
      state.nextQuay += 1;
    }
    const viaducts = placed.viaductsByChunk.get(key) ?? [];
    while (state.nextViaduct < viaducts.length) {
      if (!mayGo()) return false;
      this.provider.append_viaduct(sink, viaducts[state.nextViaduct]);
      state.nextViaduct += 1;
    }
    const landmarks = placed.landmarksByChunk.get(key) ?? [];
    while (state.nextLandmark < landmarks.length) {
      if (!mayGo()) return false;
      const landmark = landmarks[state.nextLandmark];
      const { ms } = this.timed(() => this.provider.append_landmark(sink, landmark));
      state.appendMs += ms;
      if (ms > state.slowestMs) {
        state.slowestMs = ms;
        state.slowestOsmId = `landmark:${landmark.key}`;
      }
      state.nextLandmark += 1;
    }
    return true;
  }

  // Packs every bucket with indices, in bucket order, and lets the growable arrays go.
  finalise(state) {
    const meshes = [];
    for (const bucket of state.buckets.values()) if (bucket.indexCount > 0) meshes.push(pack_bucket(bucket));
    state.buckets = new Map();
    return meshes;
  }

  buildWhole(chunk, rebuild = false) {
    const state = this.begin(chunk, rebuild);
    this.advance(state, this.now(), Infinity);
    const t = this.now();
    const meshes = this.finalise(state);
    return chunk_delivery(this, state, meshes, this.now() - t);
  }

  // The towers: buildings with a skyline_tower value, then landmarks whose skyline_tower is true.
  towers() {
    const buildings = (this.world.buildings ?? []).filter((b) => b.skyline_tower !== undefined && b.skyline_tower !== null);
    const landmarks = (this.inputs.landmarks ?? []).filter((l) => l.skyline_tower === true);
    return [...buildings.map((item) => ({ building: item })), ...landmarks.map((item) => ({ landmark: item }))];
  }

  beginSkyline() {
    const state = this.begin(-1, false);
    state.towers = this.towers();
    state.nextTower = 0;
    state.spans = [];
    state.longestTowerMs = 0;
    state.savedDetail = this.detail;
    return state;
  }

  advanceSkyline(state, start, budget, force = false) {
    let first = true;
    const saved = this.detail;
    this.detail = 'plain';
    this.windowBands = true;
    try {
      const sink = this.sink(state);
      while (state.nextTower < state.towers.length) {
        const go = (first && force) || !(this.now() - start > budget);
        first = false;
        if (!go) return false;
        const before = new Map([...state.buckets].map(([material, bucket]) => [material, bucket.indexCount]));
        const tower = state.towers[state.nextTower];
        const t = this.now();
        if (tower.building) this.provider.append_building(sink, tower.building);
        else this.provider.append_landmark(sink, tower.landmark);
        state.longestTowerMs = Math.max(state.longestTowerMs, this.now() - t);
        const spans = [];
        for (const [material, bucket] of state.buckets) {
          const from = before.get(material) ?? 0;
          if (bucket.indexCount > from) spans.push({ material, start: from, end: bucket.indexCount });
        }
        state.spans.push(spans);
        state.nextTower += 1;
      }
      return true;
    } finally {
      this.detail = saved;
      this.windowBands = false;
    }
  }

  // Each tower's home chunk goes with the delivery: the view hides a tower while that chunk is drawn.
  finishSkyline(state) {
    this.detail = state.savedDetail;
    this.windowBands = false;
    const homes = state.towers.map((t) => (t.building ? this.chunkOfBuilding(t.building) : this.chunkOfLandmark(t.landmark)) ?? null);
    return { meshes: this.finalise(state), spans: state.spans, homes };
  }

  buildSkyline() {
    const state = this.beginSkyline();
    this.advanceSkyline(state, this.now(), Infinity);
    return this.finishSkyline(state);
  }

  // Chunk bookkeeping for the renderer.
  passedChunks(key) {
    return this.place().chunkPasses.get(key) ?? [];
  }

  // Whether a key's home or one of its passes lies in one of the [from, to] chunk ranges.
  wanted(key, ranges) {
    const chunks = [key_home(key), ...this.passedChunks(key)];
    return ranges.some(([from, to]) => chunks.some((c) => c >= from && c <= to));
  }

  // The smallest distance in km between km and the key's home or passes, both ways round a loop.
  kilometresFrom(key, km, { loops = false, lengthKm = 0 } = {}) {
    let best = Infinity;
    for (const c of [key_home(key), ...this.passedChunks(key)]) {
      let d = Math.abs(km - c);
      if (loops && lengthKm > 0) d = Math.min(d, Math.abs(lengthKm - d));
      best = Math.min(best, d);
    }
    return best;
  }

  chunkOfBuilding(building) {
    return this.place().keyOfBuilding.get(building);
  }

  chunkOfLandmark(landmark) {
    return this.place().keyOfLandmark.get(landmark);
  }

  buildingsIn(key) {
    return this.place().buildingsByChunk.get(key) ?? [];
  }
}

// Roof stones grouped by variant, in variant order.
function roofStoneGroups(stones) {
  const byVariant = new Map();
  for (const stone of stones) pushTo(byVariant, stone.variant, stone);
  return [...byVariant.keys()]
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
    .map((variant) => {
      const list = byVariant.get(variant);
      const matrices = new Float32Array(16 * list.length);
      const colors = new Float32Array(3 * list.length);
      list.forEach((s, i) => {
        matrices.set(s.matrix, 16 * i);
        colors.set(s.colour, 3 * i);
      });
      return { variant, count: list.length, matrices, colors };
    });
}

export function chunk_delivery(builder, state, meshes, finaliseMs) {
  return {
    meshes,
    spheres: meshes.map((m) => bounding_sphere(m.positions)),
    bridgesDrawn: state.bridgesDrawn,
    quaysDrawn: state.quaysDrawn,
    roofStones: roofStoneGroups(state.roofStones),
    turning: state.turning,
    log: {
      buildings: state.next,
      appendMs: state.appendMs,
      slowestMs: state.slowestMs,
      slowestOsmId: state.slowestOsmId,
      frontageMs: state.frontageMs,
      slowestBridgeMs: state.slowestBridgeMs,
      slowestBridge: state.slowestBridge,
      finaliseMs,
    },
  };
}

// Registers the pavement, paving-texture, skyline and chunk builders over a structure provider.
export function register_structure_builders(registry, provider = NO_STRUCTURES, { now = () => performance.now() } = {}) {
  return registry
    .job('pavement', (context, request) => build_pavement(context, request, now))
    .job('paving-textures', (_, request) => paint_paving_textures(provider, request.ids, request.vernacular, request.size))
    .job('skyline', (context, request) => context.chunkBuilder(request.vernacular, 'plain')?.buildSkyline())
    .provide('vernacularPack', (key) => provider.vernacular_pack(key))
    .provide('chunkBuilder', (args) => new ChunkBuilder({ ...args, provider, now }))
    .provide('chunkDelivery', chunk_delivery)
    .provide('defaultFlatWidths', () => provider.default_flat_widths())
    .provide('packTextures', (pack) => provider.pack_textures?.(pack) ?? null);
}

register_structure_builders(builders, SHIPPED_STRUCTURES);
