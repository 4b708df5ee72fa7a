// A test-only structure provider: a building is an extruded footprint box in one bucket, a bridge
// layer a quad along its first run, a quay a wall quad, a viaduct piece a post, a landmark a
// tower with one turning part, and the pack has one paving style per bond kind.

import { way_stretch } from '../../src/world/build/layout.js';
import { MaterialBucket, pack_bucket } from '../../src/world/build/chunks.js';

export const MATERIALS = Object.freeze({ wall: 1, roof: 2, kit: 3, road: 4, quay: 5, landmark: 6, glass: 7 });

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
  bucket.triangle(a, b, c);
  bucket.triangle(a, c, d);
}

function box(bucket, ring, y0, y1, colour) {
  for (let i = 0; i < ring.length; i++) {
    const [ax, az] = ring[i];
    const [bx, bz] = ring[(i + 1) % ring.length];
    wall(bucket, ax, az, bx, bz, y0, y1, colour);
  }
  const top = ring.map(([x, z]) => bucket.vertex(x, y1, z, colour, [x, z], [0, 1, 0]));
  for (let i = 1; i + 1 < top.length; i++) bucket.triangle(top[0], top[i + 1], top[i]);
}

const square = (x, z, r) => [[x - r, z - r], [x + r, z - r], [x + r, z + r], [x - r, z + r]];

// `ground(x, z)` gives the foot of each structure.
export function testStructures({ ground = () => 0, deckY = 22 } = {}) {
  return {
    vernacular_pack: (key) => (key === 'test' ? { key, paving_looks: { cobbles: { ...LOOKS.cobbles, colour: [0.45, 0.45, 0.5] } } } : null),
    pack_material_indexes: () => MATERIALS,
    chunk_builder_inputs: ({ world, landmarks }) => ({
      quays: world.test_quays ?? [],
      viaducts: world.test_viaducts ?? [],
      // A world file's landmark stands at x, z; the builder takes a position.
      landmarks: landmarks.filter((l) => typeof l.key === 'string').map((l) => (l.position ? l : { ...l, position: [l.x, l.z] })),
      coveredBridges: new Set(world.test_covered_bridges ?? []),
    }),
    default_flat_widths: () => ({ terrace: 6 }),
    append_building(sink, building) {
      const ring = building.footprint;
      const [x, z] = ring[0];
      const y0 = ground(x, z) - 0.5;
      const height = building.height_m ?? 6;
      const shade = building.skyline_tower ? [0.55, 0.6, 0.7] : [0.8, 0.72, 0.62];
      box(sink.bucket(MATERIALS.wall), ring, y0, y0 + height, sink.windowBands ? [0.9, 0.9, 0.95] : shade);
    },
    append_bridge_layer(sink, bridge, layer) {
      if (layer !== 'roads' && layer !== 'kit') return false;
      const run = bridge.runs[0];
      const pts = way_stretch(run.way, run.from, run.to);
      const bucket = sink.bucket(layer === 'kit' ? MATERIALS.kit : MATERIALS.road);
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
      wall(sink.bucket(MATERIALS.quay), quay.x - 4, quay.z, quay.x + 4, quay.z, ground(quay.x, quay.z) - 2, ground(quay.x, quay.z) + 0.8, [0.6, 0.58, 0.55]);
      return true;
    },
    append_viaduct(sink, piece) {
      box(sink.bucket(MATERIALS.quay), square(piece.x, piece.z, 0.6), ground(piece.x, piece.z), ground(piece.x, piece.z) + 8, [0.62, 0.55, 0.5]);
    },
    append_landmark(sink, landmark) {
      const [x, z] = landmark.position;
      const y = ground(x, z);
      const top = y + (landmark.height_m ?? 30);
      box(sink.bucket(MATERIALS.landmark), square(x, z, 3), y, top, [0.75, 0.7, 0.6]);
      const wheel = new MaterialBucket(MATERIALS.landmark);
      box(wheel, square(0, 0, 6).map(([a, b]) => [a, b * 0.1]), -6, 6, [0.8, 0.2, 0.2]);
      const gondola = new MaterialBucket(MATERIALS.glass);
      box(gondola, square(0, 0, 0.8), -0.8, 0.8, [0.9, 0.9, 0.3]);
      sink.turningPart({ gondolaCentres: Float32Array.of(x, top + 12, z, x, top, z), wheel: pack_bucket(wheel), gondola: pack_bucket(gondola) });
    },
    PavingCatalogue: { style: (id) => PAVING_STYLES[id], default_id: 'asphalt' },
    paving_looks: { builtin: LOOKS, default: LOOKS.asphalt },
  };
}
