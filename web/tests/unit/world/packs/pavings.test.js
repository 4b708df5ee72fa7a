import { describe, expect, it } from 'vitest';
import { paint_paving_textures } from '../../../../src/world/build/paving.js';
import { packPavedColour } from '../../../../src/world/ground/groundShading.js';
import { DEFAULT_PAVING_ID, PAVING_CATALOGUE, PAVING_LOOKS } from '../../../../src/world/packs/pavings.js';
import { SHIPPED_STRUCTURES } from '../../../../src/world/packs/provider.js';
import { pitColours, pitStyleLookup, pitStyle } from '../../../../src/world/props/pits/styles.js';
import { describe as twPlace } from '../../../worlds/tw-place.js';

// The ids tw-place's walking-level pavement names.
const TW_PLACE_IDS = [...new Set(twPlace().pavements.flatMap((c) => c.paving_table))];
const layer = (delivery, i) => delivery.data.subarray(i * 2 * 4 * delivery.size ** 2, (i + 1) * 2 * 4 * delivery.size ** 2);

describe('the paving catalogue', () => {
  it('has a style of a bond the painters know for every id tw-place names, and a look for every style', () => {
    expect(TW_PLACE_IDS.length).toBeGreaterThan(0);
    for (const id of [...TW_PLACE_IDS, DEFAULT_PAVING_ID]) expect(PAVING_CATALOGUE.style(id), id).toBeDefined();
    for (const id of PAVING_CATALOGUE.ids) {
      const style = PAVING_CATALOGUE.style(id);
      expect(['plain', 'diagonal', 'mosaic', 'stretcher'], id).toContain(style.bond.kind);
      expect(style.period_m, id).toBeGreaterThan(0);
      expect(style.kerbstone.width_m, id).toBeGreaterThan(0);
      expect(PAVING_LOOKS.builtin[id], id).toBeDefined();
    }
  });

  it.each([
    ['alpine', 'alpine'],
    ['berlin', 'berlin'],
    ['a vernacular without a pack', 'nowhere'],
  ])('paints tw-place’s ids as their own styles and unknown ids as the default in %s', (_, vernacular) => {
    const ids = [...TW_PLACE_IDS, 'granite', 'constructor', DEFAULT_PAVING_ID];
    const delivery = paint_paving_textures(SHIPPED_STRUCTURES, ids, vernacular, 16);
    const pack = SHIPPED_STRUCTURES.vernacular_pack(vernacular);
    const def = ids.length - 1;
    TW_PLACE_IDS.forEach((id, i) => {
      expect(delivery.periods[id]).toBe(PAVING_CATALOGUE.style(id).period_m);
      expect(delivery.looks[id]).toBe(pack.pavings[id] ?? PAVING_LOOKS.builtin[id]);
      expect(layer(delivery, i)).not.toEqual(layer(delivery, def));
    });
    for (const id of ['granite', 'constructor']) {
      const i = ids.indexOf(id);
      expect(delivery.periods[id]).toBe(PAVING_CATALOGUE.style(DEFAULT_PAVING_ID).period_m);
      expect(layer(delivery, i)).toEqual(layer(delivery, def));
    }
  });

  it('paints the same bytes twice', () => {
    const ids = [...PAVING_CATALOGUE.ids, 'granite'];
    for (const vernacular of ['alpine', 'berlin']) {
      const a = paint_paving_textures(SHIPPED_STRUCTURES, ids, vernacular, 32);
      const b = paint_paving_textures(SHIPPED_STRUCTURES, ids, vernacular, 32);
      expect(a.data).toEqual(b.data);
    }
  });

  it('paints a pack’s own look over the built-in one', () => {
    const alpine = paint_paving_textures(SHIPPED_STRUCTURES, ['setts'], 'alpine', 16);
    const berlin = paint_paving_textures(SHIPPED_STRUCTURES, ['setts'], 'berlin', 16);
    expect(alpine.looks.setts).toBe(SHIPPED_STRUCTURES.vernacular_pack('alpine').pavings.setts);
    expect(alpine.data).not.toEqual(berlin.data);
  });
});

describe('the tree pit styles', () => {
  // Each style's description, word for word.
  it.each([
    ['grate_square', 'square', 1.2, false, ['plate'], 'A weathered cast-iron grate flush with the paving, radial slots, a thin rim'],
    ['grate_round', 'round', 1.2, false, ['plate'], 'The same grate, round'],
    ['setts', 'square', 1.2, false, ['rim', 'fill'], 'Soil and bark mulch 4 cm below the paving inside a 0.15 m border of granite setts flush with it'],
    ['resin', 'round', 1.3, false, ['plate', 'rim'], 'Resin-bound gravel flush with the paving, a thin stone rim'],
    ['hoop', 'square', 1.2, true, ['fill', 'fence', 'fence_strip'], 'A soil pit with a 0.3 m hoop-top railing: four interlaced hoops a side, a foot rail'],
    ['rail', 'round', 1.3, true, ['fill', 'fence', 'fence_strip'], 'A soil pit with six 0.3 m posts and two ring rails'],
  ])('%s', (style, shape, size, fenced, parts, name) => {
    expect(PAVING_CATALOGUE.treePitStyle(style)).toEqual({ shape, size, fenced, parts, name });
  });

  it('has only those six', () => {
    expect(Object.keys(PAVING_CATALOGUE.tree_pit_styles)).toEqual(['grate_square', 'grate_round', 'setts', 'resin', 'hoop', 'rail']);
  });

  it.each(['granite', 'constructor', '', undefined])('refuses the unknown style %s in the catalogue’s words', (style) => {
    expect(() => PAVING_CATALOGUE.treePitStyle(style)).toThrow(new Error(`pavings.json has no tree pit style ${style}`));
    expect(() => pitStyle(pitStyleLookup(SHIPPED_STRUCTURES.PavingCatalogue), style)).toThrow(new Error(`pavings.json has no tree pit style ${style}`));
  });

  it('is what the props look their pits up in', () => {
    expect(pitStyleLookup(SHIPPED_STRUCTURES.PavingCatalogue)('hoop')).toBe(PAVING_CATALOGUE.treePitStyle('hoop'));
  });
});

describe('the packs’ paved ground and pit colours', () => {
  it.each(['alpine', 'berlin'])('%s gives its paved ground and its own pit colours over the defaults', (key) => {
    const pack = SHIPPED_STRUCTURES.vernacular_pack(key);
    expect(packPavedColour(SHIPPED_STRUCTURES, key)).toEqual(pack.pavedGround);
    expect(typeof pack.pavedPlazas).toBe('boolean');
    const colours = pitColours(pack);
    for (const [name, value] of Object.entries(pack.treePits)) expect(colours[name], name).toBe(Number.parseInt(value.slice(1), 16));
    for (const value of Object.values(colours)) expect(Number.isInteger(value) && value >= 0 && value <= 0xffffff).toBe(true);
    for (const look of Object.values(pack.pavings)) for (const c of [look.colour, look.average, look.kerbstone_colour]) expect(c.every((v) => v >= 0 && v <= 1)).toBe(true);
  });
});
