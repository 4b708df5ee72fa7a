// The lakeside world with a town on it, for the pavement, paving-texture, chunk and skyline
// builders: two baked pavement chunks (one with a paving table, one without), houses along the
// road, a tower seen only from afar, a landmark with a wheel, a quay piece, a viaduct post and
// the lakeside bridge. Deterministic throughout.

import { groundHeight, lakesideWorld, ROAD_Z } from './ground.js';

export const PAVEMENT_BASE_M = 10;
export const PAVEMENT_STEP_M = 0.01;

const code = (v) => Math.round(v * 1024);

// A kerbed footway strip from x0 to x1 (world metres) inside chunk (cx, 0), its tops in 10 m
// quads that each own their corners, so neighbouring quads meet at a seam.
function footway(cx, x0, x1, z0, width, { pavings = [0], paved = true } = {}) {
  const points = [];
  const indices = [];
  const origin = cx * 250;
  const point = (x, z, lift, part, paving) => {
    points.push({
      x_code: code(x - origin),
      z_code: code(z),
      height_code: Math.round((groundHeight(x, z) + lift - PAVEMENT_BASE_M) / PAVEMENT_STEP_M),
      part,
      paving,
      u: Math.round(((x - origin) / 2) * 256) % 65536,
      v: Math.round((z / 2) * 256) % 65536,
    });
    return points.length - 1;
  };
  const quad = (a, b, c, d) => indices.push(a, b, c, a, c, d);
  let k = 0;
  for (let x = x0; x < x1; x += 10, k++) {
    const xe = Math.min(x1, x + 10);
    const paving = pavings[k % pavings.length];
    // Kerbstone face, then the top, then the apron behind it.
    quad(point(x, z0, 0, 4, paving), point(xe, z0, 0, 4, paving), point(xe, z0, 0.12, 4, paving), point(x, z0, 0.12, 4, paving));
    quad(point(x, z0, 0.12, 0, paving), point(xe, z0, 0.12, 0, paving), point(xe, z0 + width, 0.14, 0, paving), point(x, z0 + width, 0.14, 0, paving));
    quad(point(x, z0 + width, 0.14, 2, paving), point(xe, z0 + width, 0.14, 2, paving), point(xe, z0 + width + 0.3, 0.1, 2, paving), point(x, z0 + width + 0.3, 0.1, 2, paving));
    quad(point(x, z0 + width + 0.3, 0.1, 3, paving), point(xe, z0 + width + 0.3, 0.1, 3, paving), point(xe, z0 + width + 1.3, 0.02, 3, paving), point(x, z0 + width + 1.3, 0.02, 3, paving));
  }
  const chunk = { chunk_x: cx, chunk_z: 0, height_base_m: PAVEMENT_BASE_M, height_step_m: PAVEMENT_STEP_M, points, indices, paved_ways: [1] };
  if (paved) chunk.paving_table = ['setts', 'slabs', 'mystery'];
  return chunk;
}

const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

export function townWorld() {
  const world = lakesideWorld();
  const zNorth = ROAD_Z + 8;
  const seen = footway(0, 4, 244, zNorth, 2.4, { pavings: [0, 0, 1, 2] });
  seen.seen_index_count = 6 * 4 * 12;
  seen.seen_position_count = 4 * 4 * 12;
  world.pavements = [seen, footway(1, 252, 285, zNorth, 2.2, { paved: false })];
  world.pavement_source = 'osm';
  world.buildings = [
    ...[10, 24, 38, 180, 196, 232].map((x, i) => ({ osm_id: 100 + i, use_class: 'house', footprint: rect(x, zNorth + 6, 10, 8), height_m: 6 + (i % 3) * 2 })),
    ...[30, 70, 235].map((x, i) => ({ osm_id: 200 + i, use_class: 'house', footprint: rect(x, ROAD_Z - 18, 12, 9), height_m: 7 })),
    { osm_id: 300, use_class: 'apartments', footprint: rect(250, 100, 14, 14), height_m: 40, skyline_tower: 'near' },
    { osm_id: 301, use_class: 'apartments', footprint: rect(20, 160, 12, 12), height_m: 55, skyline_tower: 'far' },
    { osm_id: 302, use_class: 'house', footprint: rect(110, ROAD_Z - 18, 8, 8), unseen: true },
  ];
  world.landmarks = [{ key: 'wheel', position: [60, 120], height_m: 12, skyline_tower: true }];
  world.test_quays = [{ id: 'quay-0', x: 150, z: 46 }];
  world.test_viaducts = [{ distance_m: 120, x: 100, z: 12 }];
  return world;
}

export const TOWN_VERNACULAR = 'test';

// The jobs of the town world that the structure builders serve.
export const TOWN_JOBS = Object.freeze([
  { type: 'pavement', request: { chunk_x: 0, chunk_z: 0, layers: [['setts', 0], ['slabs', 2]] } },
  { type: 'pavement', request: { chunk_x: 1, chunk_z: 0, layers: [] } },
  { type: 'paving-textures', request: { ids: ['setts', 'slabs', 'cobbles', 'asphalt', 'mystery'], vernacular: TOWN_VERNACULAR, size: 64 } },
  { type: 'chunk', request: { chunk: 0, detail: 'full', vernacular: TOWN_VERNACULAR } },
  { type: 'chunk', request: { chunk: 0, detail: 'plain', vernacular: TOWN_VERNACULAR, drawUnseen: true } },
  { type: 'skyline', request: { vernacular: TOWN_VERNACULAR } },
]);
