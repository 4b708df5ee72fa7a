import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { packOf, withDefaults } from '../../../../src/world/packs/packs.js';
import { N, TILE_PX, paintDoors, paintGlazing, paintRoof, paintWall, paintZinc, shade } from '../../../../src/world/packs/paint.js';

const px = (pic, x, y) => Array.from(pic.data.slice(4 * (y * pic.width + x), 4 * (y * pic.width + x) + 3));
const grey = (v) => [v, v, v];

describe('painted textures', () => {
  it.each([
    [0, 0, 0, 0],
    [1, 2, 3, 0.9912109375],
    [100, 50, 7, 0.294921875],
    [5, 9, 1, 0.169921875],
  ])('N(%i, %i, %i) = %f', (x, y, k, v) => expect(N(x, y, k)).toBe(v));

  it("puts a brick wall's joints where the running bond does", () => {
    const strength = 0.8;
    const pack = withDefaults({ key: 'b', frameColour: [1, 1, 1], surfaceStrength: strength });
    const wall = paintWall(pack, 'brick');
    const joint = grey(shade(255, -0.16 * strength));
    // 16 courses of 8 px; 6 units of 21⅓ px, every other course shifted by half a unit.
    for (const [x, y] of [[5, 0], [70, 8], [0, 3], [22, 3], [43, 5], [64, 6], [11, 9], [32, 12], [75, 14], [118, 13]]) expect(px(wall, x, y)).toEqual(joint);
    for (const [x, y] of [[5, 3], [21, 3], [0, 9], [22, 12]]) expect(px(wall, x, y)).not.toEqual(joint);
    expect(px(paintWall(withDefaults({ key: 's', surfaceStrength: 1 }), 'smooth'), 40, 40)).toEqual(grey(255));
  });

  it('sizes a bond from the masonry sizes, each rounded to an even number', () => {
    const pack = withDefaults({ key: 'm', surfaceStrength: 1, bayWidthM: 3, storeyHeightM: 3, masonry: { brick: { unitWidthM: 0.75, courseHeightM: 0.25 } } });
    // 4 units of 32 px, 12 courses of 10⅔ px.
    const wall = paintWall(pack, 'brick');
    const joint = grey(shade(255, -0.16));
    for (const [x, y] of [[32, 5], [96, 5], [10, 11], [50, 22], [16, 14]]) expect(px(wall, x, y)).toEqual(joint);
    expect(px(wall, 16, 5)).not.toEqual(joint);
  });

  it("shades the zinc seam's columns and fields", () => {
    const zinc = paintZinc(withDefaults({ key: 'z', zincSeams: { spacingM: 0.5 } }));
    expect([0, 1, 2, 3, 31].map((x) => px(zinc, x, 10)[0])).toEqual([190, 190, 215, 235, 225]);
    expect([10, 40, 70, 100].map((x) => px(zinc, x, 10)[0])).toEqual([250, 243, 248, 245]);
    expect(px(paintZinc(withDefaults({ key: 'f' })), 1, 1)).toEqual(grey(250));
  });

  it('paints a plain roof tile without a roof tile and joints with one', () => {
    expect(px(paintRoof(withDefaults({ key: 'p' })), 3, 3)).toEqual(grey(200));
    const tiled = paintRoof(withDefaults({ key: 't', roofTile: { widthM: 0.3, heightM: 0.4, strength: 0.5 } }));
    expect(px(tiled, 3, 0)).toEqual(grey(shade(200, -0.11)));
    const shingle = paintRoof(withDefaults({ key: 'sh', roofTile: { widthM: 1, heightM: 1.1, strength: 0.8, kind: 'shingle' } }));
    expect(shingle.width).toBe(256);
  });

  it('masks bars and glass in the glazing atlas', () => {
    const pack = withDefaults({
      key: 'g',
      windowStyles: [{ glazing: 'transom' }, { glazing: 'lancet' }, { glazing: 'mullion' }],
      shopfrontGlazing: 'shop',
    });
    const { glazing, glazingMask, glazingCells } = paintGlazing(pack);
    expect([glazingCells, glazing.width, glazingMask.width]).toEqual([4, 512, 512]);
    const m = (cell, x, y) => px(glazingMask, cell * TILE_PX + x, y)[0];
    // Transom: the bar at two thirds (85⅓), glass beside it.
    expect([m(0, 40, 85), m(0, 40, 84), m(0, 40, 86), m(0, 40, 81), m(0, 40, 90)]).toEqual([0, 0, 0, 255, 255]);
    // Lancet: glass below a third and inside the arch of radius 64 about (64, 42⅔).
    expect([m(1, 1, 1), m(1, 126, 5), m(1, 64, 0), m(1, 1, 100), m(1, 5, 15)]).toEqual([0, 0, 255, 255, 0]);
    expect([m(2, 63, 50), m(2, 70, 50)]).toEqual([0, 255]);
    // The shop cell's sign band carries its letter blocks.
    const sign = [200, 185, 143];
    expect(px(glazing, 3 * TILE_PX + 12, 25)).toEqual(sign);
    expect(px(glazing, 3 * TILE_PX + 108, 25)).toEqual(sign);
    expect(px(glazing, 3 * TILE_PX + 20, 25)).not.toEqual(sign);
    expect(m(3, 30, 60)).toBe(255);
    expect(m(3, 30, 25)).toBe(0);
  });

  it("puts a four-panel door's rails at 5/16, 7/16 and 3/4", () => {
    const leaf = [0.4, 0.2, 0.1];
    const { door } = paintDoors(withDefaults({ key: 'd', doorStyles: [{ leafColour: leaf, widthM: 1, heightM: 2.1, panel: 'four-panel' }] }));
    const rail = [102, 51, 26].map((b) => shade(b, -0.22));
    for (const y of [39, 40, 55, 56, 95, 96]) expect(px(door, 16, y)).toEqual(rail);
    for (const y of [48, 70, 110]) expect(px(door, 16, y)).toEqual([102, 51, 26]);
    expect(px(door, 16, 2)).toEqual([102, 51, 26].map((b) => shade(b, -0.25)));
  });

  it('paints every texture the same twice', () => {
    const digest = (pic) => createHash('sha256').update(pic.data).digest('hex');
    for (const key of ['alpine', 'berlin']) {
      const pack = packOf(key);
      const twice = [0, 1].map(() => [
        ...['smooth', 'render', 'brick', 'ashlar', 'rustication', 'panel', 'lime', 'lime-rubble', 'boards', 'logs'].map((s) => paintWall(pack, s)),
        paintRoof(pack),
        paintZinc(pack),
        paintGlazing(pack).glazing,
        paintGlazing(pack).glazingMask,
        paintDoors(pack).door,
      ].map(digest));
      expect(twice[0]).toEqual(twice[1]);
    }
  });
});
