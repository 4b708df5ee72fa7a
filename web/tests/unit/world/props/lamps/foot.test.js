import { describe, expect, it } from 'vitest';
import { lampFootLookup } from '../../../../../src/world/props/lamps/foot.js';
import { groundLookup } from '../../../../../src/world/props/place.js';
import { parse_world } from '../../../../../src/world/worldFile.js';
import { worldFiles } from '../../../../worlds/make-worlds.js';

// tw-place's bridge carries way 102 north along x = 700 over the first lake (centre (700, 300),
// radius 45) at 14 m, 7 m wide: a lamp within 3.5 + 0.6 m of its line is on the deck.
const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
const groundAt = groundLookup(world);
const footAt = lampFootLookup(world, { groundAt });

describe('a lamp’s foot', () => {
  it.each([
    ['on the deck', 703.2, 300, 14],
    ['on the deck’s rim', 695.95, 260, 14],
    ['in the lake, 4.5 m from the line', 704.5, 300, 14],
    ['in the lake, 25 m from the bridge', 725, 300, 14],
  ])('%s stands at the deck’s height', (_, x, z, deck) => {
    expect(footAt(x, z)).toBeCloseTo(deck, 6);
  });

  it.each([
    ['in the lake, 38 m from the bridge', 738, 300],
    ['on dry land beyond the lake', 760, 300],
    ['on the route away from the bridge', 100, 10],
  ])('%s stands on the ground', (_, x, z) => {
    expect(footAt(x, z)).toBe(groundAt(x, z));
  });

  it('has no height off every terrain tile', () => {
    expect(footAt(5000, 5000)).toBeNull();
  });

  it('ignores a floating bridge way', () => {
    const copy = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    copy.ways.find((w) => w.id === 102).floating = true;
    const floating = lampFootLookup(copy);
    expect(floating(703.2, 300)).toBe(groundLookup(copy)(703.2, 300));
  });
});
