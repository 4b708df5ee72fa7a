import { describe, expect, it } from 'vitest';
import { ChunkBuilder } from '../../../../../src/world/build/chunks.js';
import { groupByte } from '../../../../../src/world/buildings/windowLook.js';
import { entrancesOf, PASSAGE_WIDTH_M, setbackOf, storeysOf } from '../../../../../src/world/packs/dress/building.js';
import { draw, seedOf } from '../../../../../src/world/packs/hash.js';
import { packOf, withDefaults } from '../../../../../src/world/packs/packs.js';
import { SALTS } from '../../../../../src/world/packs/salts.js';
import { SHIPPED_STRUCTURES } from '../../../../../src/world/packs/provider.js';

import { describe as street } from '../../../../worlds/tw-street.js';

const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

// Dresses buildings into fresh buckets: { bySlot(slot) → bucket, index }.
function dressed(pack, buildings, { detail = 'standard', drawUnseen = false, ways = [] } = {}) {
  const world = { name: 'small', buildings, ways, terrain: [], centreline: [{ distance_m: 0, x: 0, z: -50 }, { distance_m: 100, x: 100, z: -50 }] };
  const builder = new ChunkBuilder({ world, pack, detail, drawUnseen, provider: SHIPPED_STRUCTURES });
  const state = builder.begin(0);
  const sink = builder.sink(state);
  for (const b of buildings) SHIPPED_STRUCTURES.append_building(sink, b);
  return { index: builder.materials, bucket: (slot) => state.buckets.get(slot), state };
}
const quads = (bucket) => (bucket ? bucket.vertexCount / 4 : 0);
const triangles = (bucket) => (bucket ? bucket.indexCount / 3 : 0);
// The window keys of a glass bucket, one per pane.
const paneKeys = (bucket) => {
  const keys = bucket.windowKeys.view();
  const out = [];
  for (let i = 0; i < keys.length; i += 12) out.push([keys[i], keys[i + 1], keys[i + 2]]);
  return out;
};

const berlin = packOf('berlin');

describe('dressing a plain building', () => {
  it('gives a 14 × 8 m berlin house the windows of its storeys and bays', () => {
    // 10 m kept ("bake"): a 6 m ground storey (ratio 2) and one 3 m storey above. Walls of 14 m
    // hold 3 bays of 4⅔ m, walls of 8 m one. Each 14 m wall (≥ 12 m) has a door in its middle,
    // which takes its middle ground-floor window: 8 upstairs, 8 − 2 on the ground.
    const { index, bucket } = dressed(berlin, [{ osm_id: 41, use_class: 'house', height_m: 10, footprint: rect(0, 0, 14, 8) }]);
    expect(storeysOf(9.6, 3, 2).length).toBe(2);
    expect(quads(bucket(index.glass))).toBe(14);
    expect(quads(bucket(index.door))).toBe(2);
    // Style 3 only: the smooth wall.
    expect(index.styleWall[3]).toBe(index.wall('smooth'));
    expect(triangles(bucket(index.wall('smooth')))).toBeGreaterThan(0);
  });

  it('puts entrances only on walls of at least 12 m', () => {
    for (const [w, d, doors] of [[11.9, 11.9, 0], [12, 6, 2], [20, 12, 4]]) {
      const { index, bucket } = dressed(berlin, [{ osm_id: 41, use_class: 'house', height_m: 10, footprint: rect(0, 0, w, d) }]);
      expect(quads(bucket(index.door)), `${w} × ${d}`).toBe(doors);
    }
    expect(entrancesOf(30, 14)).toEqual([8, 22]);
    expect(entrancesOf(20, 14)).toEqual([10]);
  });

  it("follows a shop's rotated plan with its shopfronts", () => {
    const pack = withDefaults({
      key: 's',
      bayWidthM: 2,
      storeyHeightM: 3,
      entranceMinWallM: 100,
      windowStyles: [{ widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'plain' }],
      groundPlans: { shop: { bays: ['shopfront', 'pier', 'shopfront', 'window', 'pier'], shopfront: { widthRatio: 0.7, heightM: 2.6 } } },
      shopfrontGlazing: 'shop',
      facades: { unknown: { groundPlan: 'shop' } },
    });
    // One 10 m wall of five 2 m bays (the other walls are abutted), 2.6 m tall: the ground storey only.
    const building = (id) => ({ osm_id: id, use_class: 'hospitality', height_m: 3, footprint: rect(0, 0, 10, 4), abutments: [{ from: [10, 0], to: [10, 4] }, { from: [10, 4], to: [0, 4] }, { from: [0, 4], to: [0, 0] }] });
    for (const phase of [0, 1, 3]) {
      let id = 1;
      while (draw(seedOf(id), SALTS.groundPhase, 5) !== phase) id++;
      const { index, bucket } = dressed(pack, [building(id)]);
      const bays = ['shopfront', 'pier', 'shopfront', 'window', 'pier'];
      const rotated = [...bays.slice(phase), ...bays.slice(0, phase)].filter((b) => b !== 'pier');
      const groups = paneKeys(bucket(index.glass)).map((k) => k[1]);
      expect(groups, `phase ${phase}`).toEqual(rotated.map((b) => groupByte(b === 'shopfront' ? 'late' : 'home')));
      // Panes along the wall in order: shopfronts are 1.4 m wide, windows 0.8 m.
      const sizes = Array.from(bucket(index.glass).paneSizes.view()).filter((_, i) => i % 8 === 0);
      expect(sizes).toEqual(rotated.map((b) => (b === 'shopfront' ? 14 : 8)));
    }
  });

  it('leaves an unseen wall without openings while unseen walls are skipped', () => {
    const house = { osm_id: 7, use_class: 'house', height_m: 10, footprint: rect(0, 0, 14, 8) };
    const unseen = { ...house, unseen_walls: [[[14, 0], [14, 8]], [[0, 8], [0, 0]]] };
    const skipped = dressed(berlin, [unseen]);
    // The two 8 m walls and their two panes each are left out.
    expect(quads(skipped.bucket(skipped.index.glass))).toBe(10);
    const drawn = dressed(berlin, [unseen], { drawUnseen: true });
    expect(quads(drawn.bucket(drawn.index.glass))).toBe(14);
  });

  it('keys panes by their class group and by flat = bay ÷ flat width', () => {
    const pack = withDefaults({ key: 'f', bayWidthM: 2, storeyHeightM: 3, entranceMinWallM: 100, windowStyles: [{ widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'plain' }] });
    const wallOnly = (cls) => ({ osm_id: 99, use_class: cls, height_m: 3.5, footprint: rect(0, 0, 12, 4), abutments: [{ from: [12, 0], to: [12, 4] }, { from: [12, 4], to: [0, 4] }, { from: [0, 4], to: [0, 0] }] });
    // Home flats are 2 bays wide, offices 6 and shops 1: six bays make three, one and six flats.
    for (const [cls, group, flats] of [['house', 'home', 3], ['office', 'office', 1], ['retail', 'shop', 6], ['hospitality', 'home', 3]]) {
      const { index, bucket } = dressed(pack, [wallOnly(cls)]);
      const keys = paneKeys(bucket(index.glass));
      expect(keys.length).toBe(6);
      expect(new Set(keys.map((k) => k[1]))).toEqual(new Set([groupByte(group)]));
      expect(new Set(keys.map((k) => `${k[0]}:${k[2]}`)).size, cls).toBe(flats);
    }
  });

  it('draws at "plain" no reveals and windows only where the pack asks', () => {
    const house = { osm_id: 5, use_class: 'house', height_m: 10, footprint: rect(0, 0, 14, 8) };
    const bare = withDefaults({ ...berlin, plainWindows: false });
    const plain = dressed(bare, [house], { detail: 'plain' });
    expect(quads(plain.bucket(plain.index.glass))).toBe(0);
    expect(plain.bucket(plain.index.door)).toBeUndefined();
    const alpine = packOf('alpine');
    const a = dressed(alpine, [{ ...house, use_class: 'unknown' }], { detail: 'plain' });
    const s = dressed(alpine, [{ ...house, use_class: 'unknown' }], { detail: 'standard' });
    expect(quads(a.bucket(a.index.glass))).toBeGreaterThan(0);
    const wallTris = (d) => [...d.state.buckets.values()].filter((b) => d.index.slot(b.material).kind === 'wall').reduce((n, b) => n + triangles(b), 0);
    // At "standard" each opening adds its reveal's four faces.
    expect(wallTris(s)).toBeGreaterThan(wallTris(a));
    expect(wallTris(a)).toBe(2 * 4);
  });

  it('draws figures in the wall slot', () => {
    const figure = { osm_id: 3, use_class: 'structure', height_m: 4, footprint: rect(0, 0, 1, 1), figures: [{ position: [5, 5], colour: [0.2, 0.3, 0.4], base_m: 0, top_m: 1.8 }] };
    const pack = packOf('alpine');
    const { index, bucket } = dressed(pack, [figure]);
    const wall = index.classWall.structure;
    const colours = Array.from(bucket(wall).colors.view());
    expect(colours.some((_, i) => i % 3 === 0 && Math.abs(colours[i] - 0.2) < 1e-6 && Math.abs(colours[i + 2] - 0.4) < 1e-6)).toBe(true);
  });
});

describe('the dressing switches', () => {
  // A street along z = 0; the building's street wall on z = 8 faces it, its other walls do not.
  const ways = [{ id: 1, class: 'residential', points: [[-50, 0], [150, 0]], width_m: 8 }];
  const shops = withDefaults({ ...berlin, key: 'berlin', facades: { ...berlin.facades, hospitality: { ...berlin.facades.hospitality, groundPlan: 'shop' } } });
  // An inn: its windows light as homes, its shopfronts late.
  const shop = (z = 8, extra = {}) => ({ osm_id: 12, use_class: 'hospitality', height_m: 15, height_surveyed: true, footprint: rect(0, z, 30, 14), ...extra });
  const zOf = (bucket) => Array.from(bucket.positions.view()).filter((_, i) => i % 3 === 2);

  it('puts the shops on the street side only (groundUseFronts)', () => {
    const { index, bucket } = dressed(shops, [shop()], { ways });
    const glass = bucket(index.glass);
    const keys = glass.windowKeys.view();
    const z = zOf(glass);
    const shopZ = z.filter((_, v) => keys[3 * v + 1] === groupByte('late'));
    expect(shopZ.length).toBeGreaterThan(0);
    expect(shopZ.every((v) => v < 8)).toBe(true);
  });

  it("dresses the street's walls with the template and leaves the yard's plain (dressToStreetEave)", () => {
    const { index, bucket } = dressed(shops, [shop()], { ways });
    const ornament = zOf(bucket(index.ornament));
    expect(ornament.length).toBeGreaterThan(0);
    expect(ornament.every((v) => v <= 8.001)).toBe(true);
  });

  it('gives no template to a building off the street (dressesBackBuildings false)', () => {
    const back = dressed(shops, [shop(60)], { ways });
    expect(back.bucket(back.index.ornament)).toBeUndefined();
    expect(back.bucket(back.index.zinc)).toBeUndefined();
  });

  it('opens a passage in the middle of a long street wall (opensBuildingPassages)', () => {
    const residential = { osm_id: 12, use_class: 'apartments', height_m: 15, height_surveyed: true, footprint: rect(0, 8, 30, 14) };
    const { index, bucket } = dressed(shops, [residential], { ways });
    const glass = bucket(index.glass);
    const p = Array.from(glass.positions.view());
    // No pane stands in the passage's span on the street wall's ground storey.
    const inPassage = [];
    for (let v = 0; v < p.length / 3; v++) if (p[3 * v + 2] < 8 && p[3 * v + 1] < 6 && Math.abs(p[3 * v] - 15) < PASSAGE_WIDTH_M / 2) inPassage.push(v);
    expect(inPassage).toEqual([]);
    const shut = dressed(withDefaults({ ...shops, opensBuildingPassages: false }), [residential], { ways });
    const q = Array.from(shut.bucket(shut.index.glass).positions.view());
    expect(q.some((_, i) => i % 3 === 0 && q[i + 2] < 8 && q[i + 1] < 6 && Math.abs(q[i] - 15) < PASSAGE_WIDTH_M / 2)).toBe(true);
  });

  it('draws a firewall over a lower neighbour (neighbourHidesToItsTop)', () => {
    const abutted = (height) => ({ osm_id: 14, use_class: 'industrial', height_m: 15, height_surveyed: true, footprint: rect(0, 8, 20, 10), abutments: [{ from: [20, 8], to: [20, 18], ...(height === undefined ? {} : { height_m: height }) }] });
    const wallAt20 = (d) => {
      const walls = [...d.state.buckets.values()].filter((b) => d.index.slot(b.material).kind === 'wall');
      return walls.flatMap((b) => {
        const p = Array.from(b.positions.view());
        const out = [];
        for (let v = 0; v < p.length / 3; v++) if (Math.abs(p[3 * v] - 20) < 1e-6 && Math.abs(p[3 * v + 2] - 13) <= 5) out.push(p[3 * v + 1]);
        return out;
      });
    };
    // Only a firewall has a corner at the neighbour's top.
    expect(wallAt20(dressed(berlin, [abutted(9)], { ways })).some((y) => Math.abs(y - 9) < 1e-6)).toBe(true);
    expect(wallAt20(dressed(berlin, [abutted(undefined)], { ways })).some((y) => Math.abs(y - 9) < 1e-6)).toBe(false);
  });
});

describe('set-back storeys', () => {
  const pack = withDefaults({
    key: 'sb',
    storeyHeightM: 3,
    bayWidthM: 3,
    entranceMinWallM: 100,
    windowStyles: [{ widthRatio: 0.4, heightRatio: 0.5, surface: 'render', glazing: 'plain' }],
    archetypes: [{ name: 'modern', kind: 'ordinary', runs: [{ kind: 'band', role: 'second' }] }],
    archetypeClasses: ['apartments'],
    setbacks: { templates: ['modern'], minStoreys: 5, storeys: 1, depthM: 2 },
  });
  const block = (height) => ({ osm_id: 5, use_class: 'apartments', height_m: height, height_surveyed: true, footprint: rect(0, 0, 18, 12) });

  it('sets the top storey back by its depth from five storeys up', () => {
    // 18.4 m: six storeys of 3 m; the sixth stands 2 m in from every wall, on the fifth's roof.
    const { index, bucket } = dressed(pack, [block(18.4)]);
    const p = Array.from(bucket(index.glass).positions.view());
    const top = [];
    for (let v = 0; v < p.length / 3; v++) if (p[3 * v + 1] > 15) top.push([p[3 * v], p[3 * v + 2]]);
    expect(top.length).toBeGreaterThan(0);
    expect(top.every(([x, z]) => x > 1.9 && x < 16.1 && z > 1.9 && z < 10.1)).toBe(true);
    expect(Array.from(bucket(index.glass).positions.view()).filter((_, i) => i % 3 === 1).some((y) => y > 12 && y < 15)).toBe(true);
  });

  it('sets back two storeys together where the rule asks for two, each with its windows and the walls between', () => {
    const two = withDefaults({ ...pack, setbacks: { ...pack.setbacks, storeys: 2 } });
    // 21.4 m: seven storeys of 3 m; the main walls stop at the fifth's head (15 m) and the sixth
    // and seventh stand 2 m in on its roof, up to the building's own height.
    const { index, bucket } = dressed(two, [block(21.4)]);
    const glass = Array.from(bucket(index.glass).positions.view());
    const panes = [];
    for (let v = 0; v < glass.length / 3; v++) panes.push([glass[3 * v], glass[3 * v + 1], glass[3 * v + 2]]);
    const high = panes.filter(([, y]) => y > 15);
    expect(high.every(([x, , z]) => x > 1.9 && x < 16.1 && z > 1.9 && z < 10.1)).toBe(true);
    // Panes on both set-back storeys, none above the second.
    expect(high.some(([, y]) => y > 15 && y < 18)).toBe(true);
    expect(high.some(([, y]) => y > 18 && y < 21)).toBe(true);
    expect(high.every(([, y]) => y < 21.4)).toBe(true);
    // The main walls and the set-back walls: the outer ones end at 15 m, the inner at 21.4 m.
    const wall = Array.from(bucket(index.wall('render')).positions.view());
    const outer = [];
    const inner = [];
    for (let v = 0; v < wall.length / 3; v++) {
      const [x, y, z] = [wall[3 * v], wall[3 * v + 1], wall[3 * v + 2]];
      if (Math.abs(x) < 1e-4 || Math.abs(z) < 1e-4) outer.push(y);
      if (Math.abs(x - 2) < 1e-4 || Math.abs(z - 2) < 1e-4) inner.push(y);
    }
    // (The pack sets no parapet.)
    expect(Math.max(...outer)).toBeCloseTo(15, 4);
    expect(Math.max(...inner)).toBeCloseTo(21.4, 4);
    // Six storeys keep four under their two set back, seven five.
    expect(setbackOf(two, { template: { name: 'modern' } }, storeysOf(18.4 - 0.4, 3, 1))).toEqual({ k: 2, depthM: 2, mainHeight: 12 });
    expect(setbackOf(two, { template: { name: 'modern' } }, storeysOf(21.4 - 0.4, 3, 1))).toEqual({ k: 2, depthM: 2, mainHeight: 15 });
  });

  it.each([
    ['four storeys', 12.4, [], null],
    ['another template', 18.4, [{ template: { name: 'other' } }], null],
  ])('keeps %s whole', (_, height, [chosen = { template: { name: 'modern' } }], expected) => {
    expect(setbackOf(pack, chosen, storeysOf(height - 0.4, 3, 1))).toBe(expected);
  });
});

describe('the faces of a dressed street', () => {
  // Wound to face the way their normals say, so that one-sided materials show them.
  it.each(['berlin', 'alpine'])('turns every face of tw-street in %s the way its normal says', (key) => {
    const { index, state } = dressed(packOf(key), street().buildings, { detail: 'rich' });
    const wrong = {};
    for (const bucket of state.buckets.values()) {
      const p = bucket.positions.view();
      const n = bucket.normals.view();
      const idx = bucket.indices.view();
      for (let t = 0; t < idx.length; t += 3) {
        const [a, b, c] = [idx[t], idx[t + 1], idx[t + 2]].map((i) => [p[3 * i], p[3 * i + 1], p[3 * i + 2]]);
        const u = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
        const w = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
        const f = [u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]];
        const i = 3 * idx[t];
        if (f[0] * n[i] + f[1] * n[i + 1] + f[2] * n[i + 2] < -1e-6) wrong[index.slot(bucket.material).name] = (wrong[index.slot(bucket.material).name] ?? 0) + 1;
      }
    }
    expect(wrong).toEqual({});
  });
});
