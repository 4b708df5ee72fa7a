import { describe, expect, it } from 'vitest';
import { draw } from '../../../../../src/world/packs/hash.js';
import { withDefaults } from '../../../../../src/world/packs/packs.js';
import { classStyle } from '../../../../../src/world/packs/classes.js';
import { SALTS } from '../../../../../src/world/packs/salts.js';
import { chooseTemplate, fits, rollsShowpiece, weightedPick } from '../../../../../src/world/packs/templates/choose.js';

const T = (name, kind, extra = {}) => ({ name, kind, weight: 1, ...extra });
const TEMPLATES = [
  T('tall-only', 'ordinary', { fits: { heightM: [30, 60] } }),
  T('plain-a', 'ordinary', { weight: 3, palettes: [[0.9, 0.8, 0.7], [0.7, 0.7, 0.7]], variants: 3 }),
  T('plain-b', 'ordinary', { weight: 1, fits: { windowStyles: [0, 1] } }),
  T('show', 'showpiece'),
  T('corner', 'corner'),
  T('arcade', 'arcade'),
  T('panels', 'plattenbau', { fits: { heightM: [15, 40] } }),
  T('church', 'ordinary', { tall: true }),
  T('chapel', 'ordinary'),
];
const pack = (extra = {}) => withDefaults({ key: 'test', archetypes: TEMPLATES, archetypeClasses: ['apartments', 'residential', 'commercial'], showpieceShare: 0.125, worshipArchetype: ['church', 'chapel'], ...extra });
const decisions = (p, seed, extra = {}) => ({ seed, style: classStyle(p, extra.useClass ?? 'apartments'), windowIndex: 0, height: 18, wallIndex: 0, groundUse: null, ...extra });
const firstNotShowpiece = (p) => Array.from({ length: 100 }, (_, k) => k + 1).find((s) => !rollsShowpiece(p, s));

describe('template choice', () => {
  it('takes the first template that fits with "first-fit"', () => {
    const p = pack();
    const seed = firstNotShowpiece(p);
    expect(chooseTemplate(p, decisions(p, seed)).template.name).toBe('plain-a');
    expect(chooseTemplate(p, decisions(p, seed, { height: 40 })).template.name).toBe('tall-only');
  });

  it('picks by weight with the ordinary-pick salt when weighted', () => {
    const p = pack({ archetypePick: 'weighted' });
    const pool = [TEMPLATES[1], TEMPLATES[2]];
    for (let seed = 1; seed <= 200; seed++) {
      if (rollsShowpiece(p, seed)) continue;
      const r = draw(seed, SALTS.ordinaryPick, 4);
      expect(chooseTemplate(p, decisions(p, seed)).template.name, `seed ${seed}`).toBe(r < 3 ? 'plain-a' : 'plain-b');
    }
    expect(weightedPick(pool, 7, SALTS.ordinaryPick)).toBe(draw(7, SALTS.ordinaryPick, 4) < 3 ? pool[0] : pool[1]);
  });

  it('rolls a showpiece on the share of ids 1 to 10,000 the test keeps', () => {
    const p = pack();
    const ids = Array.from({ length: 10000 }, (_, k) => k + 1);
    const shown = ids.filter((seed) => chooseTemplate(p, decisions(p, seed)).kind === 'showpiece');
    expect(shown.length).toBe(1244);
    expect(Math.abs(shown.length / ids.length - 0.125)).toBeLessThan(0.01);
    expect(shown).toEqual(ids.filter((seed) => draw(seed, SALTS.showpieceRoll, 1000) < 125));
  });

  it('gives one id the same template, palette and variant twice', () => {
    const p = pack({ archetypePick: 'weighted' });
    for (const seed of [3, 99, 123456, -5]) expect(chooseTemplate(p, decisions(p, seed))).toEqual(chooseTemplate(p, decisions(p, seed)));
    const seed = Array.from({ length: 200 }, (_, k) => k + 1).find((s) => chooseTemplate(p, decisions(p, s)).template.name === 'plain-a');
    const chosen = chooseTemplate(p, decisions(p, seed));
    expect(chosen.palette).toEqual(TEMPLATES[1].palettes[draw(seed, SALTS.templatePalette, 2)]);
    expect(chosen.variant).toBe(draw(seed, SALTS.templateVariant, 3));
  });

  it("gives a worship building the pack's worship template with tall windows", () => {
    const p = pack();
    const chosen = chooseTemplate(p, decisions(p, 41, { useClass: 'worship' }));
    expect(chosen.template.name).toBe(['church', 'chapel'][draw(41, SALTS.ordinaryPick, 2)]);
    expect([chosen.kind, chosen.tallWindows]).toEqual(['worship', true]);
  });

  it.each([
    ['a class the pack gives no templates', { useClass: 'industrial' }, {}, null],
    ['a class whose parent alone takes templates', { useClass: 'house' }, {}, null],
    ['a corner building', {}, { corner: true }, 'corner'],
    ['a shop, which may take an arcade', { groundUse: { name: 'shop' }, windowIndex: 5 }, {}, 'arcade'],
  ])('chooses for %s', (_, extra, options, expected) => {
    const p = pack();
    const seed = firstNotShowpiece(p);
    expect(chooseTemplate(p, decisions(p, seed, extra), options)?.template.name ?? null).toBe(expected);
  });

  it('takes a plattenbau template only where the pack allows it', () => {
    const only = (p) => withDefaults({ ...p, archetypes: [TEMPLATES[6]] });
    const allowed = only({ key: 'a', archetypeClasses: ['apartments'], plattenbau: true });
    const refused = only({ key: 'b', archetypeClasses: ['apartments'] });
    expect(chooseTemplate(allowed, decisions(allowed, 2))?.template.name).toBe('panels');
    expect(chooseTemplate(refused, decisions(refused, 2))).toBeNull();
  });

  it('fits by window style, height, palette, class and wall length', () => {
    const p = pack();
    const d = decisions(p, 1);
    expect([
      fits({ fits: { windowStyles: [2] } }, d),
      fits({ fits: { heightM: [10, 20] } }, d),
      fits({ fits: { palettes: [1] } }, d),
      fits({ fits: { classes: ['residential'] } }, d),
      fits({ fits: { minWallM: 12 } }, d, { longestWallM: 10 }),
    ]).toEqual([false, true, false, true, false]);
  });
});
