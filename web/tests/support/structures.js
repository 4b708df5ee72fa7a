// A test-only structure provider: a building is an extruded footprint box (walls in its window
// style's wall slot, a flat roof with a few stones on it, a glass pane on every bay of every
// storey), a bridge layer a quad along its first run, a quay a wall quad, a viaduct piece a post,
// a landmark a tower with one turning part. Its pack has window styles of three surfaces, a door
// style, a roof tile, a small glazing atlas and mask, and one paving style per bond kind; its
// material table is the real slot index.

import { way_stretch } from '../../src/world/build/layout.js';
import { MaterialBucket, pack_bucket } from '../../src/world/build/chunks.js';
import { materialSlotIndex } from '../../src/world/buildings/slots.js';
import { flatWidthsOf, groupByte, lightingGroupOf } from '../../src/world/buildings/windowLook.js';
import { groundHeight } from '../ksw/ground.js';
import { ground as placeGround } from '../worlds/tw-place.js';

// The ground of the world a structure stands in: tw-place's own, else the lakeside's.
export const fixtureGround = (x, z, world) => (world?.name === 'tw-place' ? placeGround(x, z) : groundHeight(x, z));

export const TEST_PACK = Object.freeze({
  key: 'test',
  windowStyles: [
    { widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'casement' },
    { widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'mullion' },
    { widthRatio: 0.4, heightRatio: 0.5, surface: 'brick', glazing: 'transom' },
    { widthRatio: 0.4, heightRatio: 0.5, surface: 'smooth', glazing: 'plain' },
  ],
  doorStyles: [{ leafColour: [0.35, 0.2, 0.12], widthM: 1, heightM: 2.2, panel: 'four-panel' }],
  roofTile: { widthM: 0.3, heightM: 0.4, strength: 0.8 },
  windowColour: [0.25, 0.3, 0.35],
  lampColour: [1, 0.86, 0.62],
  defaultWallPalette: [[0.8, 0.72, 0.62], [0.72, 0.64, 0.58], [0.86, 0.82, 0.74]],
});

// The slot a test structure's role writes into, in an index.
export function testSlot(index, role) {
  const { kits, landmarks } = index;
  switch (role) {
    case 'wall':
      return index.wall('render');
    case 'roof':
      return index.roof ?? index.wall('smooth');
    case 'glass':
      return index.glass;
    case 'kit':
      return kits.iron ?? index.wall('smooth');
    case 'road':
      return kits.concrete ?? index.wall('smooth');
    case 'quay':
      return kits.stone ?? index.wall('smooth');
    case 'landmark':
      return landmarks.wall ?? index.wall('smooth');
    case 'landmark-glass':
      return landmarks.glass ?? index.glass;
    default:
      throw new Error(`the test structures write no ${role}`);
  }
}

// Pictures as the painters give them: { width, height, data }.
function picture(width, height, paint) {
  const data = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const c = paint(x, y);
      data.set([c[0], c[1], c[2], c[3] ?? 255], 4 * (y * width + x));
    }
  }
  return { width, height, data };
}

const CELL_PX = 16;
// A glazing cell's bars: its 2-pixel frame, and per glazing a mid bar across or up.
function onBar(glazing, x, y) {
  if (x < 2 || y < 2 || x >= CELL_PX - 2 || y >= CELL_PX - 2) return true;
  const mid = (v) => v === CELL_PX / 2 - 1 || v === CELL_PX / 2;
  if ((glazing === 'casement' || glazing === 'mullion') && mid(x)) return true;
  return glazing === 'transom' && mid(y);
}

export function testPackTextures(pack) {
  const glazings = (pack.windowStyles ?? []).map((s) => s.glazing);
  const shade = { render: [225, 215, 200], brick: [170, 95, 70], smooth: [240, 240, 236] };
  return {
    facade: (style) => picture(8, 8, (x, y) => shade[style?.surface ?? 'smooth'].map((c) => c - ((x + y) % 4 === 0 ? 18 : 0))),
    door: picture(8, 16, (x) => (x === 4 ? [60, 40, 30] : [120, 80, 50])),
    roof: picture(8, 8, (x, y) => (y % 4 === 0 ? [110, 60, 50] : [160, 90, 70])),
    glazing: picture(CELL_PX * glazings.length, CELL_PX, (x, y) => (onBar(glazings[Math.floor(x / CELL_PX)], x % CELL_PX, y) ? [235, 235, 230] : [200, 205, 210])),
    glazingMask: picture(CELL_PX * glazings.length, CELL_PX, (x, y) => (onBar(glazings[Math.floor(x / CELL_PX)], x % CELL_PX, y) ? [0, 0, 0] : [255, 255, 255])),
    glazingCells: glazings.length,
  };
}

const PARENTS = { house: 'residential', apartments: 'residential', office: 'commercial', retail: 'commercial', hospitality: 'commercial', storage: 'industrial', garage: 'ancillary' };
const chainOf = (cls) => {
  const out = [];
  for (let c = cls ?? 'unknown'; c; c = PARENTS[c] ?? (c === 'unknown' ? null : 'unknown')) out.push(c);
  return out;
};

// A well-mixed byte pair from a building's id and a pane's place.
function paneHash(...parts) {
  let h = 2166136261;
  for (const p of parts) {
    h ^= p & 0xffff;
    h = Math.imul(h, 16777619);
    h ^= h >>> 13;
  }
  h = Math.imul(h ^ (h >>> 16), 73244475);
  return (h ^ (h >>> 16)) >>> 0;
}

export const STOREY_M = 3;
export const BAY_M = 3;
const PANE = { width: 1.2, height: 1.5, sill: 0.9, out: 0.03 };

// Glass panes on one wall, a bay wide and a storey high each, keyed by flat.
function panes(sink, building, edge, [ax, az], [bx, bz], y0, height, style) {
  const length = Math.hypot(bx - ax, bz - az);
  const bays = Math.floor(length / BAY_M);
  const storeys = Math.floor(height / STOREY_M);
  if (bays < 1 || storeys < 1) return;
  const { materials, builder } = sink;
  const bucket = sink.bucket(materials.glass);
  const n = normalOf(ax, az, bx, bz);
  const group = lightingGroupOf(chainOf(building.use_class));
  const flatWidth = builder.flatWidths?.[group] ?? flatWidthsOf()[group];
  const cells = (builder.pack.windowStyles ?? []).length || 1;
  const u0 = style / cells;
  const u1 = (style + 1) / cells;
  const dx = (bx - ax) / length;
  const dz = (bz - az) / length;
  for (let floor = 0; floor < storeys; floor++) {
    for (let bay = 0; bay < bays; bay++) {
      const h = paneHash(building.osm_id ?? 0, edge, floor, Math.floor(bay / flatWidth));
      const key = [h & 255, groupByte(group), (h >>> 8) & 255];
      const mid = ((bay + 0.5) * length) / bays;
      const p0 = mid - PANE.width / 2;
      const p1 = mid + PANE.width / 2;
      const lo = y0 + 0.5 + floor * STOREY_M + PANE.sill;
      const hi = lo + PANE.height;
      const at = (p, y, u, v) => {
        const i = bucket.vertex(ax + dx * p + n[0] * PANE.out, y, az + dz * p + n[2] * PANE.out, [1, 1, 1], [u, v], n);
        bucket.windowKey(...key);
        bucket.paneSize(Math.round(PANE.width * 10), Math.round(PANE.height * 10));
        return i;
      };
      const a = at(p0, lo, u0, 0);
      const b = at(p1, lo, u1, 0);
      const c = at(p1, hi, u1, 1);
      const d = at(p0, hi, u0, 1);
      bucket.triangle(a, c, b);
      bucket.triangle(a, d, c);
    }
  }
}

// A few stones on a flat roof, in a ring round its first corner's inside.
function roofStones(sink, building, ring, top) {
  const [cx, cz] = ring.reduce(([x, z], [px, pz]) => [x + px / ring.length, z + pz / ring.length], [0, 0]);
  for (let k = 0; k < 3; k++) {
    const h = paneHash(building.osm_id ?? 0, 900 + k);
    const s = 0.25 + (h & 15) / 60;
    const x = cx + ((h >>> 4) % 5) - 2;
    const z = cz + ((h >>> 8) % 5) - 2;
    sink.roofStone(k % 7, [s, 0, 0, 0, 0, s * 0.6, 0, 0, 0, 0, s, 0, x, top + 0.02, z, 1], [0.72, 0.7, 0.66]);
  }
}

export const PAVING_STYLES = Object.freeze({
  asphalt: { period_m: 1, bond: { kind: 'plain' }, kerbstone: { width_m: 0.15, length_m: 1, chamfer_m: 0.02 } },
  slabs: { period_m: 1.8, bond: { kind: 'diagonal', angle_deg: 45, slab_m: 0.6 }, kerbstone: { width_m: 0.2, length_m: 0.9, chamfer_m: 0.015, round_m: 0.04 } },
  cobbles: { period_m: 1.2, bond: { kind: 'mosaic', stone_m: 0.1 }, kerbstone: { width_m: 0.15, length_m: 0.6, chamfer_m: 0.01 } },
  setts: { period_m: 1.2, bond: { kind: 'stretcher', row_m: 0.15, lengths_m: [0.2, 0.3], offset_step_m: 0.1 }, kerbstone: { width_m: 0.12, length_m: 0.6, chamfer_m: 0.01 } },
});

const LOOKS = {
  asphalt: { colour: [0.3, 0.3, 0.32], variation: 0.12, chips: { size_m: 0.05, share: 0.2, colour: [0.55, 0.5, 0.45] }, joint_m: 0, bevel_m: 0.001, joint_shade: 1, kerbstone_colour: [0.6, 0.6, 0.58] },
  slabs: { colour: [0.7, 0.68, 0.62], variation: 0.15, joint_m: 0.004, bevel_m: 0.006, joint_shade: 0.55, kerbstone_colour: [0.62, 0.6, 0.57] },
  cobbles: { colour: [0.52, 0.47, 0.42], variation: 0.3, joint_m: 0.006, bevel_m: 0.01, joint_shade: 0.35, kerbstone_colour: [0.55, 0.53, 0.5] },
  setts: { colour: [0.55, 0.33, 0.26], variation: 0.2, joint_m: 0.004, bevel_m: 0.008, joint_shade: 0.45, kerbstone_colour: [0.58, 0.57, 0.55] },
};

const normalOf = (ax, az, bx, bz) => {
  const dx = bx - ax;
  const dz = bz - az;
  const length = Math.hypot(dx, dz) || 1;
  return [dz / length, 0, -dx / length];
};

// An upright quad from (ax, az) to (bx, bz), between heights y0 and y1.
function wall(bucket, ax, az, bx, bz, y0, y1, colour) {
  const n = normalOf(ax, az, bx, bz);
  const length = Math.hypot(bx - ax, bz - az);
  const a = bucket.vertex(ax, y0, az, colour, [0, 0], n);
  const b = bucket.vertex(bx, y0, bz, colour, [length, 0], n);
  const c = bucket.vertex(bx, y1, bz, colour, [length, y1 - y0], n);
  const d = bucket.vertex(ax, y1, az, colour, [0, y1 - y0], n);
  // Wound to face along the normal, out of the ring.
  bucket.triangle(a, c, b);
  bucket.triangle(a, d, c);
}

function box(bucket, ring, y0, y1, colour, roof = bucket) {
  for (let i = 0; i < ring.length; i++) {
    const [ax, az] = ring[i];
    const [bx, bz] = ring[(i + 1) % ring.length];
    wall(bucket, ax, az, bx, bz, y0, y1, colour);
  }
  const top = ring.map(([x, z]) => roof.vertex(x, y1, z, colour, [x, z], [0, 1, 0]));
  for (let i = 1; i + 1 < top.length; i++) roof.triangle(top[0], top[i + 1], top[i]);
}

const square = (x, z, r) => [[x - r, z - r], [x + r, z - r], [x + r, z + r], [x - r, z + r]];

// `ground(x, z, world)` gives the foot of each structure.
export function testStructures({ ground = () => 0, deckY = 22 } = {}) {
  return {
    vernacular_pack: (key) => (key === 'test' ? { ...TEST_PACK, pavings: { cobbles: { ...LOOKS.cobbles, colour: [0.45, 0.45, 0.5] } } } : null),
    pack_material_indexes: (pack, world, quayPieces) => materialSlotIndex(pack, world, quayPieces),
    pack_textures: (pack) => testPackTextures(pack),
    chunk_builder_inputs: ({ world, landmarks }) => ({
      quays: world.test_quays ?? [],
      viaducts: world.test_viaducts ?? [],
      // A world file's landmark stands at x, z; the builder takes a position.
      landmarks: landmarks.filter((l) => typeof l.key === 'string').map((l) => (l.position ? l : { ...l, position: [l.x, l.z] })),
      coveredBridges: new Set(world.test_covered_bridges ?? []),
    }),
    default_flat_widths: () => flatWidthsOf(),
    append_building(sink, building) {
      const ring = building.footprint;
      const [x, z] = ring[0];
      const y0 = ground(x, z, sink.builder.world) - 0.5;
      const height = building.height_m ?? 6;
      const shade = building.skyline_tower ? [0.55, 0.6, 0.7] : [0.8, 0.72, 0.62];
      const index = sink.materials;
      const styles = sink.builder.pack.windowStyles ?? [];
      const style = Math.abs(building.osm_id ?? 0) % Math.max(1, styles.length);
      const wallSlot = index.styleWall[style] ?? testSlot(index, 'wall');
      const walls = sink.bucket(wallSlot);
      box(walls, ring, y0, y0 + height, sink.windowBands ? [0.9, 0.9, 0.95] : shade, sink.bucket(testSlot(index, 'roof')));
      // The skyline draws its towers plain: no panes, no stones.
      if (sink.windowBands) return;
      ring.forEach((a, i) => panes(sink, building, i, a, ring[(i + 1) % ring.length], y0, height, style));
      roofStones(sink, building, ring, y0 + height);
    },
    append_bridge_layer(sink, bridge, layer) {
      if (layer !== 'roads' && layer !== 'kit') return false;
      const run = bridge.runs[0];
      const pts = way_stretch(run.way, run.from, run.to);
      const bucket = sink.bucket(testSlot(sink.materials, layer === 'kit' ? 'kit' : 'road'));
      const half = layer === 'kit' ? run.width / 2 + 0.4 : run.width / 2;
      const y = layer === 'kit' ? deckY - 0.3 : deckY;
      const a = pts[0];
      const b = pts[pts.length - 1];
      const [nx, , nz] = normalOf(a.x, a.z, b.x, b.z);
      const colour = layer === 'kit' ? [0.5, 0.5, 0.52] : [0.25, 0.25, 0.27];
      const v = [
        bucket.vertex(a.x + nx * half, y, a.z + nz * half, colour, [0, 0], [0, 1, 0]),
        bucket.vertex(b.x + nx * half, y, b.z + nz * half, colour, [1, 0], [0, 1, 0]),
        bucket.vertex(b.x - nx * half, y, b.z - nz * half, colour, [1, 1], [0, 1, 0]),
        bucket.vertex(a.x - nx * half, y, a.z - nz * half, colour, [0, 1], [0, 1, 0]),
      ];
      bucket.triangle(v[0], v[2], v[1]);
      bucket.triangle(v[0], v[3], v[2]);
      return true;
    },
    append_quay(sink, quay) {
      wall(sink.bucket(testSlot(sink.materials, 'quay')), quay.x - 4, quay.z, quay.x + 4, quay.z, ground(quay.x, quay.z, sink.builder.world) - 2, ground(quay.x, quay.z, sink.builder.world) + 0.8, [0.6, 0.58, 0.55]);
      return true;
    },
    append_viaduct(sink, piece) {
      box(sink.bucket(testSlot(sink.materials, 'quay')), square(piece.x, piece.z, 0.6), ground(piece.x, piece.z, sink.builder.world), ground(piece.x, piece.z, sink.builder.world) + 8, [0.62, 0.55, 0.5]);
    },
    append_landmark(sink, landmark) {
      const [x, z] = landmark.position;
      const y = ground(x, z, sink.builder.world);
      const top = y + (landmark.height_m ?? 30);
      const landmarkSlot = testSlot(sink.materials, 'landmark');
      box(sink.bucket(landmarkSlot), square(x, z, 3), y, top, [0.75, 0.7, 0.6]);
      const wheel = new MaterialBucket(landmarkSlot);
      box(wheel, square(0, 0, 6).map(([a, b]) => [a, b * 0.1]), -6, 6, [0.8, 0.2, 0.2]);
      const gondola = new MaterialBucket(testSlot(sink.materials, 'landmark-glass'));
      box(gondola, square(0, 0, 0.8), -0.8, 0.8, [0.9, 0.9, 0.3]);
      sink.turningPart({ gondolaCentres: Float32Array.of(x, top + 12, z, x, top, z), wheel: pack_bucket(wheel), gondola: pack_bucket(gondola) });
    },
    PavingCatalogue: { style: (id) => PAVING_STYLES[id], default_id: 'asphalt' },
    paving_looks: { builtin: LOOKS, default: LOOKS.asphalt },
  };
}
