import { createHash } from 'node:crypto';
import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { pitMatrix, placePit, TreePits } from '../../../../../src/world/props/pits/pits.js';
import { pitColours, pitStyle, pitStyleLookup, TREE_PIT_COLOURS, TREE_PIT_STYLES } from '../../../../../src/world/props/pits/styles.js';
import { PIT_SEEDS, pitTextureBytes } from '../../../../../src/world/props/pits/textures.js';

const tree = (pit, x = 10, z = 20) => ({ kind: 'broadleaf', x, z, pit });
const sloped = (x, z) => 5 + 0.1 * x - 0.05 * z;

describe('placing a tree pit', () => {
  it.each([
    ['a plane rising east and falling north', sloped, [0.1, -0.05]],
    ['flat ground', () => 3, [0, 0]],
    ['a sample off the ground on one side', (x, z) => (x > 10.4 ? null : sloped(x, z)), [0, -0.05]],
  ])('takes its slopes from samples 0.5 m either side: %s', (_, groundAt, [sx, sz]) => {
    const pit = placePit(tree({ style: 'setts', size_m: 1.2, angle: 0 }), groundAt);
    expect(pit.slopeX).toBeCloseTo(sx, 9);
    expect(pit.slopeZ).toBeCloseTo(sz, 9);
    expect(pit.y).toBe(groundAt(10, 20));
  });

  it('drops a pit with no ground under it', () => {
    expect(placePit(tree({ style: 'setts', size_m: 1.2 }), () => null)).toBeNull();
  });

  it('draws a 2.4 m pit of a 1.2 m style twice as wide at the same height, turned by −angle on its slope', () => {
    const pit = placePit(tree({ style: 'grate_square', size_m: 2.4, angle: 0.4 }), () => 7);
    expect(pit.scale).toBe(2);
    const s = new THREE.Vector3();
    const q = new THREE.Quaternion();
    pitMatrix(pit).decompose(new THREE.Vector3(), q, s);
    expect(s.toArray().map((v) => v.toFixed(6))).toEqual(['2.000000', '1.000000', '2.000000']);
    expect(new THREE.Euler().setFromQuaternion(q, 'YXZ').y).toBeCloseTo(-0.4, 9);
    pitMatrix(placePit(tree({ style: 'setts', size_m: 1.2 }), sloped)).decompose(new THREE.Vector3(), q, s);
    const up = new THREE.Vector3(0, 1, 0).applyQuaternion(q);
    expect(up.toArray().map((v) => v.toFixed(6))).toEqual(new THREE.Vector3(-0.1, 1, 0.05).normalize().toArray().map((v) => v.toFixed(6)));
  });

  it('refuses a style the catalogue lacks, in the catalogue’s words', () => {
    expect(() => placePit(tree({ style: 'planter', size_m: 1 }), () => 0)).toThrow(new Error('pavings.json has no tree pit style planter'));
    // A catalogue's own rows are asked first.
    const lookup = pitStyleLookup({ treePitStyle: (style) => (style === 'planter' ? { ...TREE_PIT_STYLES.hoop, size: 2 } : undefined) });
    expect(pitStyle(lookup, 'planter').size).toBe(2);
    expect(() => pitStyle(lookup, 'setts')).toThrow('pavings.json has no tree pit style setts');
  });

  it('takes the pack’s treePits colours over its own', () => {
    expect(pitColours({ treePits: { soil: '#102030', iron: 0x111111, paint: '#ffffff' } })).toEqual({ ...TREE_PIT_COLOURS, soil: 0x102030, iron: 0x111111 });
    expect(pitColours(null)).toEqual(TREE_PIT_COLOURS);
  });
});

// Two fenced pits of each fenced style at the origin's row, and a grate.
function fencedField() {
  const placed = [];
  for (const [style, x] of [['hoop', 0], ['rail', 3], ['grate_round', 6]]) placed.push(placePit(tree({ style, size_m: TREE_PIT_STYLES[style].size, angle: 0 }, x, 0), () => 0));
  return new TreePits(placed);
}

const counts = (pits) => Object.fromEntries(pits.meshes.map((m) => [m.name, m.count]));

describe('the tree pits drawn', () => {
  it('makes one mesh a style, and a fence and strip for fenced ones, in their materials', () => {
    const pits = fencedField();
    expect(pits.meshes.map((m) => [m.name, m.castShadow, m.receiveShadow, m.frustumCulled])).toEqual([
      ['pit:hoop', false, true, false],
      ['pit:hoop:fence', true, true, false],
      ['pit:hoop:fence_strip', false, true, false],
      ['pit:rail', false, true, false],
      ['pit:rail:fence', true, true, false],
      ['pit:rail:fence_strip', false, true, false],
      ['pit:grate_round', false, true, false],
    ]);
    const [fill, fence, strip] = pits.meshes;
    expect(fence.material).toMatchObject({ roughness: 0.45, metalness: 0.6, polygonOffset: false });
    expect(strip.material).toMatchObject({ polygonOffset: true, polygonOffsetFactor: -1, polygonOffsetUnits: -4, side: THREE.DoubleSide });
    expect(fill.material[0]).toMatchObject({ roughness: 1, polygonOffset: true });
    expect(pits.meshes[6].material[0]).toMatchObject({ roughness: 0.78, metalness: 0.25 });
  });

  it('draws the full fence within 40 m, the strip to 150 m and neither beyond, looked at again after 2 m', () => {
    const pits = fencedField();
    const at = (d) => new THREE.Vector3(d, 0, 0);
    expect(pits.follow(at(39))).toBe(true);
    expect(counts(pits)).toMatchObject({ 'pit:hoop:fence': 1, 'pit:hoop:fence_strip': 0, 'pit:rail:fence': 1 });
    // 1.5 m on, the hoop pit is 40.5 m off, but the pass is skipped.
    expect(pits.follow(at(40.5))).toBe(false);
    expect(counts(pits)['pit:hoop:fence']).toBe(1);
    expect(pits.follow(at(41))).toBe(true);
    expect(counts(pits)).toMatchObject({ 'pit:hoop:fence': 0, 'pit:hoop:fence_strip': 1, 'pit:rail:fence': 1 });
    pits.follow(at(100));
    expect(counts(pits)).toMatchObject({ 'pit:hoop:fence': 0, 'pit:hoop:fence_strip': 1, 'pit:rail:fence': 0, 'pit:rail:fence_strip': 1 });
    pits.follow(at(200));
    expect(counts(pits)).toMatchObject({ 'pit:hoop:fence': 0, 'pit:hoop:fence_strip': 0, 'pit:rail:fence': 0, 'pit:rail:fence_strip': 0 });
    expect(pits.passes).toBe(4);
  });

  it('colours plain parts by pit colour × tint and textured ones white × tint', () => {
    const pits = fencedField();
    pits.setLook([0.5, 0.25, 1]);
    const steel = new THREE.Color(TREE_PIT_COLOURS.steel);
    expect(pits.meshes[1].material.color.toArray().map((v) => v.toFixed(6))).toEqual([steel.r * 0.5, steel.g * 0.25, steel.b].map((v) => v.toFixed(6)));
    expect(pits.meshes[0].material[0].color.toArray()).toEqual([0.5, 0.25, 1]);
  });
});

describe('the tree pit textures', () => {
  const digest = (bytes) => createHash('sha256').update(bytes).digest('hex');

  it.each(Object.keys(PIT_SEEDS))('paints the same %s bytes twice, opaque', (tile) => {
    const a = pitTextureBytes(tile, TREE_PIT_COLOURS);
    expect(a.length).toBe(128 * 128 * 4);
    expect(digest(pitTextureBytes(tile, TREE_PIT_COLOURS))).toBe(digest(a));
    for (let i = 3; i < a.length; i += 4) if (a[i] !== 255) throw new Error(`texel ${(i - 3) / 4} is not opaque`);
  });

  it('paints the grate’s trunk opening in soil, its rim, and its slots darker than the iron', () => {
    const bytes = pitTextureBytes('grate_square', { ...TREE_PIT_COLOURS, soil: 0x00ff00, rim: 0xff0000, slots: 0x0000ff, iron: 0xffffff });
    const at = (x, z) => {
      // The texel of (x, z) in metres over −0.6 … 0.6.
      const i = 4 * (Math.floor(((z + 0.6) / 1.2) * 128) * 128 + Math.floor(((x + 0.6) / 1.2) * 128));
      const [r, g, b] = bytes.slice(i, i + 3);
      return r > 200 && g > 200 ? 'iron' : g > 200 ? 'soil' : r > 200 ? 'rim' : b > 200 ? 'slots' : 'other';
    };
    expect([at(0, 0), at(0.595, 0.1), at(0.32, 0), at(0.4, 0.05)]).toEqual(['soil', 'rim', 'slots', 'iron']);
  });

  it('refuses a tile it does not know', () => {
    expect(() => pitTextureBytes('brick', TREE_PIT_COLOURS)).toThrow('there is no tree pit tile brick');
  });
});
