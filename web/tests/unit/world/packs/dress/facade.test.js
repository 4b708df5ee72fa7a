import { describe, expect, it } from 'vitest';
import { ChunkBuilder } from '../../../../../src/world/build/chunks.js';
import { groupByte } from '../../../../../src/world/buildings/windowLook.js';
import { decide } from '../../../../../src/world/packs/dress/building.js';
import { elementSlot, insetRing, mansardAllowed, mansardCoverOf, streetCorner } from '../../../../../src/world/packs/dress/facade.js';
import { draw, seedOf } from '../../../../../src/world/packs/hash.js';
import { SALTS } from '../../../../../src/world/packs/salts.js';
import { packOf, withDefaults } from '../../../../../src/world/packs/packs.js';
import { SHIPPED_STRUCTURES } from '../../../../../src/world/packs/provider.js';
import { fits } from '../../../../../src/world/packs/templates/choose.js';
import { describe as street } from '../../../../worlds/tw-street.js';

const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

function dressed(pack, buildings, { detail = 'standard', ways = [] } = {}) {
  const world = { name: 'small', buildings, ways, terrain: [], centreline: [{ distance_m: 0, x: 0, z: -50 }, { distance_m: 100, x: 100, z: -50 }] };
  const builder = new ChunkBuilder({ world, pack, detail, provider: SHIPPED_STRUCTURES });
  const state = builder.begin(0);
  const sink = builder.sink(state);
  for (const b of buildings) SHIPPED_STRUCTURES.append_building(sink, b);
  return { index: builder.materials, bucket: (slot) => (slot === null ? undefined : state.buckets.get(slot)), state };
}
const triangles = (bucket) => (bucket ? bucket.indexCount / 3 : 0);
const normalsY = (bucket) => Array.from(bucket.normals.view()).filter((_, i) => i % 3 === 1);

// One template pack: a templated class, a mansard over buildings of 14 m and more, zinc seams.
const ONE = {
  name: 'one',
  kind: 'ordinary',
  cells: [{ roles: ['second', 'middle', 'top'], element: { kind: 'surround', surface: 'ornament' } }],
  runs: [{ kind: 'cornice', element: { kind: 'cornice', surface: 'ornament' } }],
  balconies: [{ roles: ['middle'], position: 'centre', type: 'balconette', element: { kind: 'balconette', railing: true } }],
  mansard: true,
};
const pack = (extra = {}) =>
  withDefaults({
    key: 't',
    storeyHeightM: 3,
    bayWidthM: 3,
    entranceMinWallM: 100,
    windowStyles: [{ widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'plain' }],
    roofTile: { widthM: 0.3, heightM: 0.3, strength: 0.5 },
    zincSeams: { spacingM: 0.6 },
    mansard: { zinc: [0.5, 0.54, 0.57] },
    mansardWhere: { minHeightM: 14 },
    archetypes: [ONE],
    archetypeClasses: ['apartments'],
    ...extra,
  });
const block = (extra = {}) => ({ osm_id: 77, use_class: 'apartments', height_m: 15, height_surveyed: true, footprint: rect(0, 0, 12, 9), ...extra });

describe('dressing with a facade template', () => {
  it('gives a templated building asking for a gabled roof a flat roof', () => {
    const p = pack({ mansard: null });
    const { index, bucket } = dressed(p, [block({ roof_shape: 'gabled' })]);
    // Only level faces: the flat roof and its stones' slot aside.
    expect(normalsY(bucket(index.roof)).every((y) => y === 1)).toBe(true);
    const untemplated = dressed(withDefaults({ ...p, archetypes: [] }), [block({ roof_shape: 'gabled' })]);
    expect(normalsY(untemplated.bucket(untemplated.index.roof)).some((y) => y < 0.99)).toBe(true);
  });

  it("sets a mansard whose glazed panes carry the building's group and whose other faces are zinc", () => {
    const p = pack();
    const { index, bucket } = dressed(p, [block()]);
    expect(triangles(bucket(index.zinc))).toBeGreaterThan(0);
    // 15 m of 3 m storeys: four storeys of windows (the last ends at 12 m, and another would
    // not fit under 14.6 m) on walls of four bays (12 m) and three (9 m), and a dormer a bay on
    // the mansard.
    const keys = bucket(index.glass).windowKeys.view();
    expect(keys.length / 12).toBe(4 * 14 + 14);
    const groups = new Set(Array.from(keys).filter((_, i) => i % 3 === 1));
    expect(groups).toEqual(new Set([groupByte('home')]));
    const lower = dressed(p, [block({ height_m: 12 })]);
    expect(lower.bucket(lower.index.zinc)).toBeUndefined();
    expect(lower.bucket(lower.index.glass).windowKeys.view().length / 12).toBe(3 * 14);
    expect(mansardAllowed(withDefaults({ ...p, mansardWhere: { classes: ['commercial'] } }), decide(p, block()), 'ordinary')).toBe(false);
  });

  it("roofs a mansard in slate or tile by the building's draw, with one to three chimney stacks of two pots", () => {
    const colours = { zinc: [0.5, 0.54, 0.57], slate: [0.3, 0.3, 0.36], tile: [0.6, 0.3, 0.2], pots: [0.7, 0.4, 0.3] };
    const p = pack({ mansard: colours });
    // 15 m of walls under a mansard 2.85 m high; stacks of 1.2 m and pots of 0.35 m on it.
    const [y1, stackTop, potTop] = [15 + 2.85, 15 + 2.85 + 1.2, 15 + 2.85 + 1.55];
    const at = (bucket, y) => {
      const pos = bucket.positions.view();
      const col = bucket.colors.view();
      const out = [];
      for (let v = 0; v < pos.length / 3; v++) if (Math.abs(pos[3 * v + 1] - y) < 1e-3) out.push(Array.from(col.slice(3 * v, 3 * v + 3), (c) => Math.round(c * 100) / 100));
      return out;
    };
    const covers = new Set();
    const stacks = new Set();
    for (let id = 1; id <= 24; id++) {
      const seed = seedOf(id);
      const { index, bucket } = dressed(p, [block({ osm_id: id })]);
      const cover = mansardCoverOf(colours, seed);
      covers.add(cover.cover);
      // The upper roof lies in the roof slot in its cover's colour, none of it zinc.
      expect(at(bucket(index.roof), y1), `id ${id}`).toContainEqual(cover.colour);
      expect(at(bucket(index.zinc), y1).every((c) => c[0] === 0.5)).toBe(true);
      // Twelve corners of each pot at its top, two pots a stack, each stack in the wall's slot.
      const count = 1 + draw(seed, SALTS.mansardStack, 3);
      stacks.add(count);
      const pots = at(bucket(index.roof), potTop);
      expect(pots.length, `id ${id}`).toBe(2 * count * 12);
      // The pots' colour, shaded by the way each face turns.
      const shades = [1, 1.05, 0.85, 0.8].map((k) => colours.pots.map((c) => Math.min(1, c * k)));
      expect(pots.every((c) => shades.some((s) => s.every((v, i) => Math.abs(v - c[i]) < 0.011)))).toBe(true);
      expect(at(bucket(index.wall('render')), stackTop).length).toBeGreaterThanOrEqual(count * 12);
    }
    expect(covers).toEqual(new Set(['slate', 'tile']));
    expect(stacks).toEqual(new Set([1, 2, 3]));
    // A pack naming one cover keeps to it.
    expect(mansardCoverOf({ slate: colours.slate }, seedOf(9)).cover).toBe('slate');
    expect(mansardCoverOf({ tile: colours.tile }, seedOf(9)).cover).toBe('tile');
  });

  it("sets a street wall's ground storey back behind an arcade of piers, and hangs a flagship's sign over it", () => {
    // A street south of the 12 × 9 m block: only its wall at z = 0 fronts it.
    const ways = [{ id: 1, class: 'residential', points: [[-50, -6], [150, -6]], width_m: 8 }];
    const arcade = (kind, extra = {}) => ({ ...ONE, mansard: false, cells: [{ roles: ['first'], element: { kind: 'fascia', signs: true } }], parts: [{ kind, depthM: 2.5, ...extra }] });
    const points = (d, slot) => {
      const p = Array.from(d.bucket(slot)?.positions.view() ?? []);
      return Array.from({ length: p.length / 3 }, (_, v) => [p[3 * v], p[3 * v + 1], p[3 * v + 2]]);
    };
    const plain = dressed(pack({ archetypes: [{ ...ONE, mansard: false }] }), [block()], { ways });
    // Without an arcade the ground storey's panes stand on the wall's face.
    expect(points(plain, plain.index.glass).some(([, y, z]) => y < 3 && Math.abs(z + 0.02) < 1e-3)).toBe(true);
    for (const kind of ['arcade', 'flagship-arcade']) {
      const d = dressed(pack({ archetypes: [arcade(kind)] }), [block()], { ways });
      const glass = points(d, d.index.glass);
      // The street wall's ground-storey panes 2.5 m back; the storeys above and the other walls'
      // panes on their faces.
      const street = glass.filter(([x, y, z]) => z < 4 && x > 0.5 && x < 11.5);
      expect(street.filter(([, y]) => y < 3).every(([, , z]) => Math.abs(z - 2.48) < 1e-3), kind).toBe(true);
      expect(street.filter(([, y]) => y > 3).every(([, , z]) => Math.abs(z + 0.02) < 1e-3), kind).toBe(true);
      expect(glass.filter(([x]) => x > 12).every(([x]) => Math.abs(x - 12.02) < 1e-3)).toBe(true);
      // The ground storey's fascia signs follow their windows back.
      const signs = points(d, d.index.signage);
      expect(signs.filter(([x, y, z]) => y < 3 && z < 4 && x > 0.5 && x < 11.5).every(([, , z]) => z > 2 && z < 2.5001)).toBe(true);
      // Five piers on the building line up to the ground storey's head (3 m), the end ones closing the walk.
      const wall = points(d, d.index.wall('render'));
      const feet = new Set(wall.filter(([, y, z]) => Math.abs(y + 0.5) < 1e-4 && z <= 0.6 && z > -0.01).map(([x]) => Math.round(x * 10) / 10));
      expect([0, 3, 6, 9, 12].every((x) => [...feet].some((f) => Math.abs(f - x) <= 0.31)), kind).toBe(true);
      expect(wall.some(([, y, z]) => Math.abs(y - 3) < 1e-4 && Math.abs(z - 2.5) < 1e-4)).toBe(true);
      // The flagship's sign over the arcade, on the wall's face.
      const over = signs.filter(([, y]) => y > 3);
      expect(over.length, kind).toBe(kind === 'flagship-arcade' ? 4 : 0);
      expect(over.every(([x, y, z]) => Math.abs(z + 0.04) < 1e-4 && y <= 3.5501 && x >= 2.3999 && x <= 9.6001)).toBe(true);
    }
    // None at "plain", nor off the street, nor where the part's draw leaves it out.
    for (const d of [dressed(pack({ archetypes: [arcade('arcade')] }), [block()], { ways, detail: 'plain' }), dressed(pack({ archetypes: [arcade('arcade')] }), [block()]), dressed(pack({ archetypes: [arcade('arcade', { share: 0 })] }), [block()], { ways })]) {
      expect(points(d, d.index.glass).every(([x, , z]) => z < 0.5 || z > 8.5 || x < 0.5 || x > 11.5)).toBe(true);
    }
  });

  it('draws ornament and railings at "standard" and "rich", none at "plain"', () => {
    for (const detail of ['plain', 'standard', 'rich']) {
      const { index, bucket } = dressed(pack(), [block()], { detail });
      const drawn = [index.ornament, index.railing].map((slot) => triangles(bucket(slot)));
      expect(drawn.every((n) => (detail === 'plain' ? n === 0 : n > 0)), detail).toBe(true);
    }
  });

  it("lays the windows on the template's own grid", () => {
    const count = (template) => {
      const { index, bucket } = dressed(pack({ archetypes: [template], mansard: null }), [block()]);
      return bucket(index.glass).windowKeys.view().length / 12;
    };
    // Round two walls of 12 m and two of 9 m, bays of 3 m give 14 windows a storey and bays of
    // 1.5 m 28; of 15 m, 3 m storeys make four and 5 m storeys two.
    expect(count(ONE)).toBe(4 * 14);
    expect(count({ ...ONE, grid: { bayWidthM: 1.5 } })).toBe(4 * 28);
    expect(count({ ...ONE, grid: { storeyHeightM: 5 } })).toBe(2 * 14);
  });

  it('puts each element in its slot', () => {
    const index = { ornament: 5, railing: 6, signage: null, walls: { brick: 2 } };
    expect([{ surface: 'ornament' }, { railing: true }, { signs: true }, { surface: 'brick' }, { surface: 'lime' }].map((e) => elementSlot(index, e, 1))).toEqual([5, 6, 1, 2, 1]);
  });

  it('insets a ring by its edges', () => {
    expect(insetRing(rect(0, 0, 10, 6), 1).map((p) => p.map((v) => Math.round(v * 1e6) / 1e6))).toEqual([[1, 1], [9, 1], [9, 5], [1, 5]]);
  });
});

describe('the berlin templates', () => {
  const berlin = packOf('berlin');
  const buildings = street().buildings.filter((b) => !b.parts);

  // Each template alone, taken by every class so that it meets every building it fits.
  it.each(berlin.archetypes.map((t) => [t.name, t]))('%s dresses each tw-street building it fits at every detail', (_, template) => {
    const alone = withDefaults({ ...berlin, key: 'berlin', archetypes: [{ ...template, kind: 'ordinary' }], archetypeClasses: [...new Set(buildings.map((b) => b.use_class))], worshipArchetype: null, archetypePick: 'first-fit' });
    const fitting = buildings.filter((b) => fits(template, decide(alone, b)));
    const extras = {};
    for (const detail of ['plain', 'standard', 'rich']) {
      const { index, bucket } = dressed(alone, fitting, { detail });
      extras[detail] = [index.ornament, index.railing, index.signage].reduce((n, slot) => n + triangles(bucket(slot)), 0);
    }
    expect(extras.plain).toBe(0);
    expect(extras.rich).toBeGreaterThanOrEqual(extras.standard);
  });

  it('fits some tw-street building with every template, and dresses some with ornament, railings or signs', () => {
    const fitted = berlin.archetypes.filter((t) => buildings.some((b) => fits(t, decide(berlin, b))));
    expect(fitted.map((t) => t.name)).toEqual(berlin.archetypes.map((t) => t.name));
    const { index, bucket } = dressed(berlin, buildings);
    for (const slot of [index.ornament, index.railing, index.signage]) expect(triangles(bucket(slot))).toBeGreaterThan(0);
  });
});

describe('corner domes', () => {
  const corner = { ...ONE, name: 'corner', kind: 'corner', mansard: false, dome: true };
  const lShape = { osm_id: 5, use_class: 'apartments', height_m: 15, height_surveyed: true, footprint: [[0, 0], [24, 0], [24, 10], [10, 10], [10, 26], [0, 26]] };

  it('sets a dome over the street corner of a corner building, and none on a plain block', () => {
    const p = pack({ archetypes: [corner], mansard: null });
    expect(streetCorner(lShape.footprint)).toEqual([0, 0]);
    const domed = dressed(p, [lShape]);
    const y = Array.from(domed.bucket(domed.index.zinc).positions.view()).filter((_, i) => i % 3 === 1);
    expect(Math.max(...y)).toBeGreaterThan(15 + 1.8);
    const block = dressed(p, [{ ...lShape, footprint: rect(0, 0, 24, 10) }]);
    expect(block.bucket(block.index.zinc)).toBeUndefined();
    const plain = dressed(p, [lShape], { detail: 'plain' });
    expect(plain.bucket(plain.index.zinc)).toBeUndefined();
  });
});
