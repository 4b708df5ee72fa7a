import { describe, expect, it } from 'vitest';
import { ChunkBuilder } from '../../../../src/world/build/chunks.js';
import { draw, seedOf } from '../../../../src/world/packs/hash.js';
import { packOf, withDefaults } from '../../../../src/world/packs/packs.js';
import { SHIPPED_STRUCTURES } from '../../../../src/world/packs/provider.js';
import { coverOfRoll, roofCoverOf } from '../../../../src/world/packs/roofs.js';
import { SALTS } from '../../../../src/world/packs/salts.js';
import { zoneOf } from '../../../../src/world/packs/zones.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { writeWorld } from '../../../ksw/writer.js';
import { describe as place } from '../../../worlds/tw-place.js';

const berlin = packOf('berlin');
const CLAY = [[0.6, 0.3, 0.2]];
const GREY = [[0.4, 0.4, 0.4], [0.3, 0.3, 0.3]];
const COPPER = [[0.3, 0.55, 0.5]];
const covered = withDefaults({
  key: 'rc',
  roofColours: CLAY,
  roofCovers: { grey: GREY, copper: COPPER, shares: { clay: 0.5, grey: 0.3, copper: 0.2 }, zones: { old: { clay: 0, grey: 0, copper: 1 } } },
});

describe('roof covers', () => {
  it.each([
    // Clay, grey and copper take their shares in that order; what they leave is clay.
    [{ clay: 0.5, grey: 0.3, copper: 0.2 }, 49, 'clay'],
    [{ clay: 0.5, grey: 0.3, copper: 0.2 }, 50, 'grey'],
    [{ clay: 0.5, grey: 0.3, copper: 0.2 }, 79, 'grey'],
    [{ clay: 0.5, grey: 0.3, copper: 0.2 }, 80, 'copper'],
    [{ clay: 0.5, grey: 0.3, copper: 0.2 }, 99, 'copper'],
    [{ grey: 0.1 }, 9, 'grey'],
    [{ grey: 0.1 }, 10, 'clay'],
    [{ copper: 0.05 }, 4, 'copper'],
  ])('puts a roll under %o at %i in %s', (shares, roll, cover) => {
    expect(coverOfRoll(shares, roll)).toBe(cover);
  });

  it("draws a building's cover with the roof-cover salt and its colour with its cover's own salt", () => {
    for (let id = 1; id <= 200; id++) {
      const seed = seedOf(id);
      const { cover, colour } = roofCoverOf(covered, seed);
      expect(cover).toBe(coverOfRoll({ clay: 0.5, grey: 0.3, copper: 0.2 }, draw(seed, SALTS.roofCover, 100)));
      if (cover === 'grey') expect(colour).toEqual(GREY[draw(seed, SALTS.greyRoof, 2)]);
      else expect(colour).toEqual(cover === 'clay' ? CLAY[0] : COPPER[0]);
      // The same id, the same roof.
      expect(roofCoverOf(covered, seed)).toEqual({ cover, colour });
    }
  });

  it("follows the shares of the building's zone, else the pack's", () => {
    const covers = (zone) => Array.from({ length: 1000 }, (_, id) => roofCoverOf(covered, seedOf(id + 1), zone).cover);
    expect(new Set(covers({ name: 'old' }))).toEqual(new Set(['copper']));
    const counts = (list) => Object.fromEntries(['clay', 'grey', 'copper'].map((c) => [c, list.filter((x) => x === c).length]));
    // A zone without shares of its own takes the pack's: within 5 % of them over 1000 ids.
    const rest = counts(covers({ name: 'new' }));
    expect(Math.abs(rest.clay - 500)).toBeLessThan(50);
    expect(Math.abs(rest.grey - 300)).toBeLessThan(50);
    expect(Math.abs(rest.copper - 200)).toBeLessThan(50);
    expect(counts(covers(null))).toEqual(rest);
  });

  it('keeps the roof colours of a pack without covers', () => {
    const alpine = packOf('alpine');
    for (let id = 1; id <= 50; id++) {
      const seed = seedOf(id);
      expect(roofCoverOf(alpine, seed)).toEqual({ cover: null, colour: alpine.roofColours[draw(seed, SALTS.roof, alpine.roofColours.length)] });
    }
  });

  it("gives berlin's inner city more copper and grey than its outer districts", () => {
    const world = parse_world(writeWorld(place()), { pregrade: false });
    const share = (x, z, cover) => {
      const zone = zoneOf(berlin, world, x, z);
      let n = 0;
      for (let id = 1; id <= 2000; id++) if (roofCoverOf(berlin, seedOf(id), zone).cover === cover) n++;
      return n / 2000;
    };
    expect(share(100, 0, 'copper')).toBeGreaterThan(share(100, 300, 'copper') + 0.05);
    expect(share(100, 0, 'grey')).toBeGreaterThan(share(100, 300, 'grey'));
    for (const name of Object.keys(berlin.zones)) expect(berlin.roofCovers.zones[name], name).toBeDefined();
  });

  it("draws a pitched roof in its building's cover", () => {
    const pack = withDefaults({ ...covered, roofTile: { widthM: 0.3, heightM: 0.3, strength: 0.5 }, roofCovers: { ...covered.roofCovers, shares: { copper: 1 } } });
    const house = { osm_id: 3, use_class: 'house', roof_shape: 'hipped', height_m: 6, height_surveyed: true, footprint: [[0, 0], [10, 0], [10, 8], [0, 8]] };
    const world = { name: 'small', buildings: [house], terrain: [], centreline: [{ distance_m: 0, x: 0, z: -50 }, { distance_m: 100, x: 100, z: -50 }] };
    const builder = new ChunkBuilder({ world, pack, detail: 'standard', provider: SHIPPED_STRUCTURES });
    const state = builder.begin(0);
    SHIPPED_STRUCTURES.append_building(builder.sink(state), house);
    const colours = Array.from(state.buckets.get(builder.materials.roof).colors.view());
    expect(colours.length).toBeGreaterThan(0);
    for (let i = 0; i < colours.length; i += 3) expect(colours.slice(i, i + 3).map((c) => Math.round(c * 100) / 100)).toEqual(COPPER[0]);
  });
});
