// A small lakeside world for the ground builders' tests, benchmark and view: rolling ground, a
// lake with an island and a quay along its road side, a bridge across it, a road the route rides,
// a footway, and near, mid and far tiles with cover and distant trees. Deterministic throughout.
//
// The way, water and bridge records follow the layout that web/src/world/build/layout.js reads:
//   ways: [{ id, class, points: [[x, z]], width_m, layer, tunnel, floating, in_paving, deleted, tunnels }]
//   water: [{ level_m, polygon: [[x, z]], holes: [[[x, z]]] }]
//   water_edges: [{ kind, body, ring, from: { vertex, t }, to: { vertex, t } }]
//   bridges: [{ runs: [{ way, from_m, to_m, width_m }], beneath: { kind: 'water', body } }]

import { minimalWorld } from './writer.js';

export const LAKE = { x: 150, z: 78, level_m: 19.5 };
export const ROAD_Z = 30;

// An integer hash for the fixture's own variety.
const mix = (i, salt) => {
  let h = Math.imul(i ^ salt, 2654435761) >>> 0;
  h ^= h >>> 15;
  return (Math.imul(h, 2246822519) >>> 0) / 4294967296;
};

export function groundHeight(x, z) {
  const d = Math.hypot(x - LAKE.x, z - LAKE.z);
  const bowl = 5 * Math.max(0, 1 - (d / 42) ** 2);
  return 21 + 3 * Math.sin(x / 47) * Math.cos(z / 61) + 0.008 * x - bowl;
}

export function heightTile(kind, tileX, tileZ, cells, spacing, height = groundHeight) {
  const g = cells + 1;
  const heights = new Float32Array(g * g);
  for (let r = 0; r < g; r++) for (let k = 0; k < g; k++) heights[r * g + k] = height((tileX * cells + k) * spacing, (tileZ * cells + r) * spacing);
  return { kind, cells, spacing_m: spacing, tile_x: tileX, tile_z: tileZ, heights };
}

// A ring of n points round (cx, cz), its radius varied by `wobble`.
function ring(cx, cz, radius, n, wobble) {
  return Array.from({ length: n }, (_, i) => {
    const a = (i / n) * Math.PI * 2;
    const r = radius * (1 + wobble * Math.sin(3 * a + 0.7));
    return [Math.round((cx + r * Math.cos(a)) * 100) / 100, Math.round((cz + r * Math.sin(a)) * 100) / 100];
  });
}

const LAKE_RING = ring(LAKE.x, LAKE.z, 31, 16, 0.12);

function inRing(points, x, z) {
  let inside = false;
  for (let i = 0, j = points.length - 1; i < points.length; j = i++) {
    const [ax, az] = points[i];
    const [bx, bz] = points[j];
    if (az > z !== bz > z && x < ((bx - ax) * (z - az)) / (bz - az) + ax) inside = !inside;
  }
  return inside;
}

// Cover classes of a 40 × 40 tile: water in the lake, forest, farmland, lawn, bare, grass.
function coverTile(kind, tileX, tileZ, cell) {
  const classes = new Uint8Array(1600);
  for (let cz = 0; cz < 40; cz++) {
    for (let cx = 0; cx < 40; cx++) {
      const x = (tileX * 40 + cx + 0.5) * cell;
      const z = (tileZ * 40 + cz + 0.5) * cell;
      let code = 4;
      if (inRing(LAKE_RING, x, z)) code = 0;
      else if (x > 200 && z > 60) code = 2;
      else if (x < 60 && z > 70) code = 5;
      else if (x < 30) code = 12;
      else if (x > 90 && x < 110 && z < 20) code = 6;
      classes[cz * 40 + cx] = code;
    }
  }
  return { kind, tile_x: tileX, tile_z: tileZ, cell_m: cell, classes };
}

export function lakesideWorld() {
  const roadPoints = Array.from({ length: 13 }, (_, i) => [-20 + i * 25, ROAD_Z + 4 * Math.sin(i / 2)]);
  const centreline = [];
  const ridden = [];
  let along = 0;
  for (let i = 1; i < roadPoints.length; i++) {
    const [ax, az] = roadPoints[i - 1];
    const [bx, bz] = roadPoints[i];
    const len = Math.hypot(bx - ax, bz - az);
    for (let d = 0; d < len; d += 1) {
      const t = d / len;
      const x = ax + (bx - ax) * t;
      const z = az + (bz - az) * t;
      centreline.push({ distance_m: along + d, x, y: groundHeight(x, z), z });
      if (Math.round(d) % 2 === 0) ridden.push({ distance_m: along + d, x, y: groundHeight(x, z), z, leeway_left_m: 3, leeway_right_m: 3 });
    }
    along += len;
  }
  const lake = LAKE_RING;
  const trees = Array.from({ length: 240 }, (_, i) => ({
    x: Math.floor(mix(i, 11) * 65536),
    z: Math.floor(mix(i, 23) * 65536),
    scale: Math.floor(mix(i, 37) * 256),
    yaw: Math.floor(mix(i, 41) * 256),
    broadleaf: mix(i, 53) < 0.5,
    variant: Math.floor(mix(i, 59) * 3),
    rank: Math.floor(mix(i, 61) * 256),
  }));
  return minimalWorld({
    terrain: [
      heightTile('near', 0, 0, 32, 4),
      heightTile('near', 1, 0, 32, 4),
      heightTile('mid', 0, 0, 16, 16),
      heightTile('far', 0, 0, 8, 64),
    ],
    centreline,
    ridden_path: ridden,
    cover: [coverTile('near', 0, 0, 3.2), coverTile('near', 1, 0, 3.2), coverTile('mid', 0, 0, 6.4)],
    distant_trees: [{ kind: 'far', tile_x: 0, tile_z: 0, span_m: 512, trees }],
    ways: [
      { id: 1, class: 'secondary', points: roadPoints, width_m: 7 },
      { id: 2, class: 'footway', points: [[205, 30], [214, 70], [228, 118]], width_m: [2, 2.4, 2] },
      { id: 3, class: 'crossing', points: [[60, 24], [60, 36]], width_m: 3 },
      { id: 4, class: 'service', points: [[20, 90], [90, 100]], width_m: 4, tunnel: true },
      { id: 7, class: 'residential', points: [[LAKE.x - 4, 38], [LAKE.x + 2, 128]], width_m: 6 },
    ],
    water: [{ level_m: LAKE.level_m, polygon: lake, holes: [ring(LAKE.x + 10, LAKE.z + 8, 5, 8, 0)] }],
    water_edges: [
      { kind: 'quay', body: 0, ring: 0, from: { vertex: 10, t: 0.3 }, to: { vertex: 13, t: 0.6 } },
      { kind: 'natural', body: 0, ring: 0, from: { vertex: 0, t: 0 }, to: { vertex: 10, t: 0.3 } },
    ],
    bridges: [{ runs: [{ way: 7, from_m: 2, to_m: 80, width_m: 6 }], beneath: { kind: 'water', body: 0 } }],
    route: { legs: [{ from_arc_m: 0, to_arc_m: along, way: 1, source: 'osm' }] },
  });
}

// The jobs of the fixture world that the ground builders serve.
export const LAKESIDE_JOBS = Object.freeze([
  { type: 'terrain', request: { kind: 'near', tile_x: 0, tile_z: 0, finer: [] } },
  { type: 'terrain', request: { kind: 'near', tile_x: 1, tile_z: 0, finer: [] } },
  { type: 'terrain', request: { kind: 'mid', tile_x: 0, tile_z: 0, finer: [{ kind: 'near', tile_x: 0, tile_z: 0 }, { kind: 'near', tile_x: 1, tile_z: 0 }] } },
  { type: 'terrain', request: { kind: 'far', tile_x: 0, tile_z: 0, finer: [{ kind: 'mid', tile_x: 0, tile_z: 0 }] } },
  { type: 'cover', request: { kind: 'near', tile_x: 0, tile_z: 0, level: 'high', raster: true } },
  { type: 'cover', request: { kind: 'near', tile_x: 1, tile_z: 0, level: 'high', raster: true } },
  { type: 'cover', request: { kind: 'near', tile_x: 1, tile_z: 0, level: 'standard', raster: false } },
  { type: 'cover', request: { kind: 'near', tile_x: 0, tile_z: 0, level: 'off', raster: false } },
  { type: 'cover', request: { kind: 'mid', tile_x: 0, tile_z: 0, level: 'low', raster: true } },
  { type: 'distant-trees', request: { tile_x: 0, tile_z: 0, mids: [{ kind: 'mid', tile_x: 0, tile_z: 0 }] } },
]);
