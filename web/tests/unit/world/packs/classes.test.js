import { describe, expect, it } from 'vitest';
import { classChain, classStyle, heightRangeOf, lookUp } from '../../../../src/world/packs/classes.js';
import { packOf, withDefaults } from '../../../../src/world/packs/packs.js';

describe('use-class chain', () => {
  it.each([
    ['garage', ['garage', 'ancillary', 'unknown']],
    ['house', ['house', 'residential', 'unknown']],
    ['culture', ['culture', 'civic', 'unknown']],
    ['waterworks', ['waterworks', 'structure', 'unknown']],
    ['worship', ['worship', 'unknown']],
    ['unknown', ['unknown']],
    [undefined, ['unknown']],
  ])('%s', (c, chain) => expect(classChain(c)).toEqual(chain));
});

describe('style lookups', () => {
  const pack = withDefaults({
    key: 't',
    windowStyles: [{ surface: 'brick' }, { surface: 'render' }, { surface: 'lime' }],
    storeyHeightM: 3.3,
    facades: {
      garage: { storeyHeightM: 2.4 },
      ancillary: { storeyHeightM: 2.6, bayWidthM: 2.2, windowStyles: [] },
      unknown: { storeyHeightM: 2.8, bayWidthM: 3.1, groundStoreyRatio: 1.4, windowStyles: [2] },
    },
  });
  it.each([
    ['the class itself', 'storeyHeightM', 2.4],
    ['its parent', 'bayWidthM', 2.2],
    ['unknown', 'groundStoreyRatio', 1.4],
    ['the pack', 'surfaceStrength', 0],
    ['an empty list counts as unset', 'windowStyles', [2]],
  ])('garage finds %s', (_, property, value) => {
    expect(lookUp(pack, classChain('garage'), property)).toEqual(value);
  });

  it('falls back to the pack, then to the defaults', () => {
    const plain = withDefaults({ key: 'p', windowStyles: [{}, {}], doorStyles: [{}] });
    const s = classStyle(plain, 'house');
    expect([s.openings, s.windowStyles, s.doorStyles, s.wallSurface, s.groundPlan, s.entrances, s.shopShare, s.outlierShare]).toEqual(['windows', [0, 1], [0], 'smooth', 'none', true, 0, 0]);
    expect(classStyle(withDefaults({ key: 'q', groundPlans: {}, facades: { unknown: { openings: 'blank' } } }), 'office')).toMatchObject({ groundPlan: 'residential', entrances: false });
  });

  it('walks height ranges through the chain, the form, unknown and the pack', () => {
    const berlin = packOf('berlin');
    expect(heightRangeOf(berlin, classChain('apartments'), 'terraced')).toEqual([18, 24]);
    expect(classStyle(berlin, 'apartments', 'terraced').parapetRange).toEqual([0.4, 1.6]);
    expect(heightRangeOf(berlin, classChain('apartments'), 'freestanding')).toEqual([15, 21]);
    expect(heightRangeOf(berlin, classChain('house'), 'terraced')).toBe('bake');
    const p = withDefaults({ key: 'r', heightRange: [1, 2], facades: { unknown: { heightRange: [3, 4] } } });
    expect(heightRangeOf(p, classChain('office'))).toEqual([3, 4]);
  });
});
