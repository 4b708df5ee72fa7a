import { describe, expect, it } from 'vitest';
import { bridgeDecks, groundLookup, instanceScale, liftOf, onBridge, placeProp, placeProps, positionHash, PropPlacer } from '../../../../src/world/props/place.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { heightTile } from '../../../worlds/lay.js';
import { worldFiles } from '../../../worlds/make-worlds.js';
import { ground as placeGround } from '../../../worlds/tw-place.js';

// A 64 m tile rising 0.1 m per metre east, and a bridge north along x = 30 from z = 10 to 50,
// 6 m wide.
function smallWorld(props, extra = {}) {
  return {
    terrain: [heightTile('near', 0, 0, 16, 4, (x) => 10 + 0.1 * x)],
    ways: [{ id: 1, class: 'secondary', points: [[30, 0], [30, 60]], width_m: 6, profile: [[0, 12], [60, 12]] }],
    bridges: [{ runs: [{ way: 1, from_m: 10, to_m: 50 }] }],
    props,
    ...extra,
  };
}

const prop = (kind, x, z, more = {}) => ({ kind, x, z, rotation: 0, scale: 1, variant: 0, ...more });

describe('the position hash', () => {
  // Worked by hand in 32-bit steps (and again here with big integers, to the same digits).
  it.each([
    [0, 0, [0.67258, 0.41363, 0.75486]],
    [12.5, -3.25, [0.00534, 0.49902, 0.3237]],
    [-700.0625, 1024, [0.94079, 0.20677, 0.89691]],
  ])('h1 to h3 at (%s, %s)', (x, z, expected) => {
    expect([1, 2, 3].map((k) => positionHash(x, z, k))).toEqual(expected);
  });

  it('agrees with a big-integer reckoning of the same steps everywhere', () => {
    const M = (1n << 32n) - 1n;
    const u = (v) => BigInt.asUintN(32, BigInt(v));
    const slow = (x, z, k) => {
      let s = ((u(Math.round(16 * x)) ^ 2654435769n) * 2246822507n) & M;
      s = ((s ^ u(Math.round(16 * z)) ^ 3266489909n) * 668265263n) & M;
      s = ((s ^ BigInt(k)) * 374761393n) & M;
      s ^= s >> 15n;
      return Number(s % 100000n) / 100000;
    };
    for (let i = 0; i < 200; i++) {
      const x = (i * 977.31) % 5000 - 2500;
      const z = (i * 613.7) % 3000 - 1500;
      expect(positionHash(x, z, 1 + (i % 3))).toBe(slow(x, z, 1 + (i % 3)));
    }
  });
});

describe('placing a prop', () => {
  const flat = () => 20;

  it.each([
    ['conifer', 1, 0],
    ['broadleaf', 2, 0],
    ['wall', 1, 0.425],
    ['wall', 3, 0.425],
    ['shrub', 1, 0.65],
    ['shrub', 2, 1.3],
    ['rock', 2, 0.8],
    ['fence', 1, 0.585],
    ['lamp', 2, 0],
    ['furniture', 1, 0],
  ])('lifts a %s of scale %s by %s m', (kind, scale, lift) => {
    expect(liftOf(kind, scale)).toBeCloseTo(lift, 9);
    expect(placeProp(prop(kind, 3, 4, { scale }), flat).y).toBeCloseTo(20 + lift, 9);
  });

  it('spreads and leans a tree from h1, h2 and h3, and no other kind', () => {
    const tree = placeProp(prop('broadleaf', 12.5, -3.25), flat);
    expect(tree.spread).toBeCloseTo(1 + (2 * 0.00534 - 1) * 0.26, 12);
    expect(tree.lean).toBeCloseTo((2 * 0.49902 - 1) * ((3.5 * Math.PI) / 180), 12);
    expect(tree.leanDirection).toBeCloseTo(0.3237 * 2 * Math.PI, 12);
    const rock = placeProp(prop('rock', 12.5, -3.25), flat);
    expect([rock.spread, rock.lean, rock.leanDirection]).toEqual([1, 0, 0]);
  });

  it('scales walls along their length only and the rest by spread across', () => {
    expect(instanceScale({ kind: 'wall', scale: 2.5, spread: 1 })).toEqual([1, 1, 2.5]);
    expect(instanceScale({ kind: 'conifer', scale: 2, spread: 1.1 })).toEqual([2.2, 2, 2.2]);
  });

  it('drops a prop outside every tile, and keeps its world index on the others', () => {
    const placed = placeProps(smallWorld([prop('rock', 10, 10), prop('rock', -5, 10), prop('rock', 70, 70), prop('shrub', 60, 2)]));
    expect(placed.map((p) => p.index)).toEqual([0, 3]);
    expect(placed[0].y).toBeCloseTo(10 + 1 + 0.4, 6);
  });

  it('stands a prop over the walking-level paving of tw-place on its top, and one beside it on the terrain', () => {
    const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    const groundAt = groundLookup(world);
    // The paving's top runs from 0.12 m over the ground at z = 3.5 to 0.14 m at z = 8.
    const on = placeProp(prop('rock', 105, 5.75), groundAt);
    expect(on.y - 0.4).toBeCloseTo(placeGround(105, 5.75) + 0.13, 1);
    expect(on.y - 0.4 - groundAt.terrain(105, 5.75)).toBeGreaterThan(0.1);
    const off = placeProp(prop('rock', 105, 12), groundAt);
    expect(off.y - 0.4).toBeCloseTo(groundAt.terrain(105, 12), 9);
  });

  it('takes the terrain when the pavements are not laid at walking level', () => {
    const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    world.pavement_source = 'none';
    const groundAt = groundLookup(world);
    expect(groundAt(105, 5.75)).toBe(groundAt.terrain(105, 5.75));
  });
});

describe('props on a bridge', () => {
  // The run's half width is 3 m and its rim 0.6 m: 3.6 m from the centre line.
  it.each([
    ['on the deck', 31, 30, true],
    ['within the rim', 33.5, 30, true],
    ['1 m outside the rim', 34.6, 30, false],
    ['past the bridge end along its line', 30, 54, false],
    ['within the rim by the bridge end', 30, 49.9, true],
  ])('%s: %s', (_, x, z, removed) => {
    const world = smallWorld([]);
    expect(onBridge(bridgeDecks(world), x, z)).toBe(removed);
    const placed = placeProps(smallWorld([prop('shrub', x, z), prop('conifer', x, z)]));
    expect(placed.length).toBe(removed ? 0 : 2);
  });

  it('keeps a lamp on the deck, where it stands on its own foot', () => {
    expect(placeProps(smallWorld([prop('lamp', 32, 30)])).map((p) => p.kind)).toEqual(['lamp']);
  });

  it('places in slices, each stopping when it is told to, to the same props as at once', () => {
    const props = Array.from({ length: 1000 }, (_, i) => prop(['rock', 'shrub', 'conifer', 'wall'][i % 4], (i * 7.3) % 70, (i * 3.1) % 64));
    const world = smallWorld(props);
    const placer = new PropPlacer(world);
    let slices = 0;
    let asked = 0;
    while (!placer.step(() => ++asked % 3 === 0)) slices += 1;
    expect(slices).toBeGreaterThan(3);
    expect(placer.placed).toEqual(placeProps(world));
    expect(placer.placed.length + placer.dropped).toBe(1000);
  });
});
