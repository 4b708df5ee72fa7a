import { describe, expect, it } from 'vitest';
import { classStyle } from '../../../../src/world/packs/classes.js';
import { H, draw, seedOf } from '../../../../src/world/packs/hash.js';
import { packOf } from '../../../../src/world/packs/packs.js';
import { doorStyleOf, groundUseOf, heightOf, parapetOf, windowStyleOf } from '../../../../src/world/packs/rules.js';
import { SALTS } from '../../../../src/world/packs/salts.js';

const berlin = packOf('berlin');
// The first id from `from` whose draw with `salt` and n is `value`.
const idDrawing = (salt, n, value, from = 1) => {
  for (let id = from; ; id++) if (draw(seedOf(id), salt, n) === value) return id;
};

describe('rules', () => {
  it('keeps a berlin house at its baked height with style 3 only', () => {
    const style = classStyle(berlin, 'house', 'terraced');
    for (const id of [1, 99, 123456789]) {
      expect(heightOf({ osm_id: id, height_m: 7.5 }, style)).toBe(7.5);
      expect(windowStyleOf(style, seedOf(id))).toBe(3);
    }
  });

  it('draws an unsurveyed building across the range, and keeps a surveyed one', () => {
    const style = classStyle(berlin, 'unknown', 'freestanding');
    // H(123456789 XOR 4251993797, 4096) = 2099, worked by hand.
    expect(H(123456789 ^ 4251993797, 4096)).toBe(2099);
    expect(heightOf({ osm_id: 123456789, height_m: 9 }, style)).toBeCloseTo(15 + (2099 / 4095) * 6, 12);
    expect(heightOf({ osm_id: 123456789, height_m: 9, height_surveyed: true }, style)).toBe(9);
    expect(heightOf({ osm_id: 2 ** 32 + 123456789, height_m: 9 }, style)).toBe(heightOf({ osm_id: 123456789, height_m: 9 }, style));
  });

  it.each([
    [[0.4, 1.6], 'drawn', null],
    [[1, 1], 'flat', 1],
    [[2, 1], 'flat', 2],
    [[-1, -2], 'flat', 0],
    [null, 'none', 0],
  ])('parapet range %j', (range, kind, value) => {
    const p = parapetOf(range, 42);
    if (kind === 'drawn') expect(p).toBeCloseTo(0.4 + (draw(42, SALTS.parapet, 6) / 5) * 1.2, 12);
    else expect(p).toBe(value);
  });

  it('gives the shop plan to a draw of 34 and the residential plan to 35 at share 0.35', () => {
    const style = classStyle(berlin, 'apartments');
    expect(style.shopShare).toBe(0.35);
    const shop = idDrawing(SALTS.groundUse, 100, 34);
    const home = idDrawing(SALTS.groundUse, 100, 35);
    expect(groundUseOf(berlin, style, seedOf(shop)).name).toBe('shop');
    expect(groundUseOf(berlin, style, seedOf(home)).name).toBe('residential');
    expect(groundUseOf(berlin, classStyle(berlin, 'civic'), seedOf(shop))).toBeNull();
  });

  it('rotates the bays by the ground-phase draw', () => {
    const style = classStyle(berlin, 'retail');
    const plan = berlin.groundPlans.residential.bays;
    for (const phase of [0, 4, 10]) {
      const id = idDrawing(SALTS.groundPhase, plan.length, phase);
      const use = groundUseOf(berlin, { ...style, groundPlan: 'shop' }, seedOf(id));
      expect(use.phase).toBe(phase);
      expect(use.plan.bays).toEqual([...berlin.groundPlans.shop.bays.slice(phase), ...berlin.groundPlans.shop.bays.slice(0, phase)]);
    }
  });

  it('makes the same choices for one id twice', () => {
    const style = classStyle(berlin, 'apartments', 'terraced');
    const once = (id) => {
      const seed = seedOf(id);
      return [windowStyleOf(style, seed), doorStyleOf(style, seed), heightOf({ osm_id: id, height_m: 1 }, style), groundUseOf(berlin, style, seed)];
    };
    for (const id of [7, 31337, 2 ** 40 + 5]) expect(once(id)).toEqual(once(id));
    expect(style.windowStyles).toEqual([0, 1, 2, 4, 5]);
    expect(style.windowStyles).toContain(windowStyleOf(style, seedOf(31337)));
  });
});
