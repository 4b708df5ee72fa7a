import { describe, expect, it } from 'vitest';
import { ChunkBuilder } from '../../../../src/world/build/chunks.js';
import { groupByte } from '../../../../src/world/buildings/windowLook.js';
import { decide } from '../../../../src/world/packs/dress/building.js';
import { gableRulesOf, isBarn, VINSCHGAU_GABLES } from '../../../../src/world/packs/gables.js';
import { draw, seedOf } from '../../../../src/world/packs/hash.js';
import { packOf, withDefaults } from '../../../../src/world/packs/packs.js';
import { SHIPPED_STRUCTURES } from '../../../../src/world/packs/provider.js';
import { SALTS } from '../../../../src/world/packs/salts.js';

const rect = (x, z, w, d) => [[x, z], [x + w, z], [x + w, z + d], [x, z + d]];

function dressed(pack, buildings, { detail = 'standard' } = {}) {
  const world = { name: 'small', buildings, terrain: [], centreline: [{ distance_m: 0, x: 0, z: -50 }, { distance_m: 100, x: 100, z: -50 }] };
  const builder = new ChunkBuilder({ world, pack, detail, provider: SHIPPED_STRUCTURES });
  const state = builder.begin(0);
  for (const b of buildings) SHIPPED_STRUCTURES.append_building(builder.sink(state), b);
  return { index: builder.materials, bucket: (slot) => state.buckets.get(slot), state };
}
const columns = (bucket, k, n) => Array.from(bucket.positions.view()).filter((_, i) => i % 3 === k).slice(0, n);

// A pack with vinschgau's gable rules and a window style of each kind.
const valley = withDefaults({
  key: 'v',
  storeyHeightM: 2.8,
  bayWidthM: 3,
  windowStyles: [{ widthRatio: 0.3, heightRatio: 0.5, surface: 'lime', glazing: 'casement' }, { widthRatio: 0.3, heightRatio: 0.5, surface: 'barn-framing', glazing: 'plain' }],
  facades: { house: { windowStyles: [0] }, outbuilding: { windowStyles: [1] }, structure: { openings: 'none' } },
  roofColours: [[0.4, 0.36, 0.32]],
  roofTile: VINSCHGAU_GABLES.roofTile,
  gableRoofs: VINSCHGAU_GABLES.gableRoofs,
});
const barnOrHouse = (cls, id = 9) => ({ osm_id: id, use_class: cls, height_m: 6, height_surveyed: true, roof_shape: 'gabled', footprint: rect(0, 0, 12, 8) });
const withRoofWindows = (() => {
  let id = 1;
  while (draw(seedOf(id) ^ 1, SALTS.roofWindow, 100) >= 60) id++;
  return id;
})();

describe('gabled roofs', () => {
  it.each([
    ['openings "none"', 'structure', true],
    ['a barn window style', 'outbuilding', true],
    ['windows', 'house', false],
  ])('makes a barn of %s', (_, cls, barn) => {
    expect(isBarn(valley.gableRoofs, decide(valley, barnOrHouse(cls)))).toBe(barn);
  });

  it('gives a house roof windows lit as its panes, and a barn none', () => {
    const house = dressed(valley, [barnOrHouse('house', withRoofWindows)]);
    const barn = dressed(valley, [barnOrHouse('outbuilding', withRoofWindows)]);
    const roofPanes = (d) => {
      const glass = d.bucket(d.index.glass);
      const ys = Array.from(glass.positions.view()).filter((_, i) => i % 3 === 1);
      return ys.filter((y) => y > 6).length / 4;
    };
    expect(roofPanes(house)).toBeGreaterThan(0);
    expect(roofPanes(barn)).toBe(0);
    const keys = Array.from(house.bucket(house.index.glass).windowKeys.view());
    expect(new Set(keys.filter((_, i) => i % 3 === 1))).toEqual(new Set([groupByte('home')]));
  });

  it('lays the shingles in the roof slot on the shingle tile, the roof overhanging the walls', () => {
    const { index, bucket } = dressed(valley, [barnOrHouse('house')]);
    const roof = bucket(index.roof);
    // The first slope: its uv rows run the slope's length over the tile's 1.1 m.
    const p = Array.from(roof.positions.view());
    const uv = Array.from(roof.uvs.view());
    const slope = Math.hypot(p[9] - p[0], p[10] - p[1], p[11] - p[2]);
    expect(Math.abs(uv[7] - uv[1])).toBeCloseTo(slope / 1.1, 6);
    const xs = columns(roof, 0, 12);
    expect(Math.min(...xs)).toBeLessThan(0);
    expect(Math.max(...xs)).toBeGreaterThan(12);
  });

  it("takes vinschgau's rules for a berlin building asking for a gabled roof, in berlin's roof colours", () => {
    const berlin = packOf('berlin');
    expect(gableRulesOf(berlin, 'gabled').rules).toBe(VINSCHGAU_GABLES.gableRoofs);
    expect(gableRulesOf(berlin, 'hipped')).toBeNull();
    const works = { osm_id: 21, use_class: 'industrial', height_m: 8, height_surveyed: true, roof_shape: 'gabled', footprint: rect(0, 0, 16, 10) };
    const { index, bucket } = dressed(berlin, [works]);
    const colours = Array.from(bucket(index.roof).colors.view()).slice(0, 3);
    expect(colours.map((c) => Math.round(c * 100) / 100)).toEqual(decide(berlin, works).roofColour);
    const { roofColour, roofCover } = decide(berlin, works);
    expect(berlin.roofCovers[roofCover]).toContainEqual(roofColour);
    // Overhanging its walls, as vinschgau's eaves do.
    expect(Math.min(...columns(bucket(index.roof), 2, 12))).toBeLessThan(0);
  });
});
