import { describe, expect, it } from 'vitest';
import { PACK_KEYS, choosePack, packOf, withDefaults } from '../../../../src/world/packs/packs.js';

describe('pack choice', () => {
  it.each([
    ['a known key', 'berlin', undefined, 'berlin'],
    ['an unknown key', 'atlantis', undefined, 'alpine'],
    ['no key', undefined, undefined, 'alpine'],
    ["a key whose data is not written yet", 'paris', undefined, 'alpine'],
    ["the world's default", undefined, { vernacular_default: 'berlin' }, 'berlin'],
    ['the request over the default', 'alpine', { vernacular_default: 'berlin' }, 'alpine'],
    ['an unknown default', 'atlantis', { vernacular_default: 'nowhere' }, 'alpine'],
  ])('%s', (_, key, world, expected) => {
    expect(choosePack(key, world).key).toBe(expected);
  });

  it('keeps the seven keys in order with alpine first', () => {
    expect(PACK_KEYS).toEqual(['alpine', 'berlin', 'paris', 'vinschgau', 'munich', 'london', 'nyc']);
  });

  it("fills left-out fields with the defaults and refuses a field it does not know", () => {
    const alpine = packOf('alpine');
    expect(alpine.outlierShare).toBe(0);
    expect(alpine.groundStoreyRatio).toBe(1);
    expect(alpine.roofInsetM).toBe(2.8);
    expect(alpine.roofPitch).toBe(1.15);
    expect(Object.isFrozen(alpine.windowStyles[0])).toBe(true);
    expect(() => withDefaults({ key: 'x', wallColours: [] })).toThrow('vernacular pack x: unknown field "wallColours"');
  });

  it('holds berlin as its key numbers give it', () => {
    const b = packOf('berlin');
    expect([b.storeyHeightM, b.bayWidthM, b.minOpeningWallM, b.roofInsetM, b.roofPitch, b.plinthHeightM, b.shopShare, b.showpieceShare]).toEqual([3, 4.6, 3.5, 2.2, 1.4, 0.9, 0.35, 0.125]);
    expect([b.heightRange, b.formResponse.terraced, b.groundStoreyRatio, b.entranceMinWallM, b.outlierShare]).toEqual([[15, 21], { heightRange: [18, 24], parapetRange: [0.4, 1.6] }, 2, 12, 0.12]);
    expect(b.windowStyles.map((s) => `${s.widthRatio} ${s.heightRatio} ${s.surface} ${s.glazing}`)).toEqual([
      '0.3 0.62 render transom', '0.33 0.7 render four-light', '0.27 0.66 brick plain', '0.36 0.58 smooth mullion',
      '0.31 0.74 ashlar transom', '0.38 0.54 brick mullion', '0.48 0.4 smooth mullion', '0.46 0.78 smooth grid',
      '0.4 0.62 brick grid', '0.34 0.72 ashlar four-light', '0.24 0.86 brick lancet',
    ]);
    expect(b.groundPlans.shop.bays.join(' ')).toBe('shopfront shopfront pier shopfront shopfront shopfront pier shopfront shopfront pier shopfront');
    expect(b.groundPlans.residential.bays.join(' ')).toBe('window window window window pier window window window window pier window');
    expect(b.archetypes).toHaveLength(17);
    expect(new Set(b.archetypes.map((t) => t.name)).size).toBe(17);
    const kinds = b.archetypes.reduce((n, t) => ({ ...n, [t.kind]: (n[t.kind] ?? 0) + 1 }), {});
    expect(kinds).toEqual({ ordinary: 8, corner: 2, showpiece: 3, arcade: 2, plattenbau: 2 });
    expect(b.archetypes.map((t) => t.name)).toContain(b.worshipArchetype);
    expect([b.archetypePick, b.plattenbau, Object.keys(b.mansard).sort()]).toEqual(['weighted', true, ['glass', 'pots', 'slate', 'tile', 'trim', 'zinc']]);
    expect(Object.keys(b.facades).filter((c) => b.facades[c].wallPalette)).toEqual(['commercial', 'industrial', 'civic', 'worship', 'sport']);
    expect(Object.keys(b.zones)).toEqual(['innenstadt', 'aussenbezirk']);
    for (const zone of Object.values(b.zones)) expect(zone.templates.every((n) => b.archetypes.some((t) => t.name === n)), 'zone templates').toBe(true);
  });
});
