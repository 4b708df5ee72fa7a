import { describe, expect, it } from 'vitest';
import { DEFAULT_WINDOW_LOOK, flatWidthsOf, groupByte, isLit, lightingGroupOf, litShare, paletteEdges, readWindowLook, shopfrontGroupOf, windowTint } from '../../../../src/world/buildings/windowLook.js';
import { ChunkLayer } from '../../../../src/world/stream/layers/chunks.js';

const copy = () => JSON.parse(JSON.stringify(DEFAULT_WINDOW_LOOK));
const broken = (change) => {
  const look = copy();
  change(look);
  return look;
};

describe('window look', () => {
  it('reads the default back equal', () => {
    expect(readWindowLook(copy())).toEqual({ look: DEFAULT_WINDOW_LOOK });
  });

  it.each([
    ['nine curve points', (l) => (l.groups.home.curve = Array.from({ length: 9 }, (_, i) => [i, 0.1])), 'window look: groups.home.curve is not 1 to 8 [hour, share] points: [[0,0.1],[1,0.1],[2,0.1],[3,0.1],[4,0.1],[5,0.1],[6,0.1],[7,0.1],[8,0.1]]'],
    ['hours not ascending', (l) => (l.groups.office.curve = [[6, 0.05], [6, 0.6]]), 'window look: groups.office.curve[1][0] is not an hour after 6: 6'],
    ['a share of 1.2', (l) => (l.groups.shop.curve[1][1] = 1.2), 'window look: groups.shop.curve[1][1] is not a number from 0 to 1: 1.2'],
    ['flatWidth 0', (l) => (l.groups.civic.flatWidth = 0), 'window look: groups.civic.flatWidth is not a whole number from 1: 0'],
    ['weight 0', (l) => (l.palette[2].weight = 0), 'window look: palette[2].weight is not a number above 0: 0'],
    ['brightness min above max', (l) => (l.brightness = [1.3, 1.2]), 'window look: brightness is not a [min, max] pair with min at most max: [1.3,1.2]'],
    ['roomDepthM 13', (l) => (l.interior.roomDepthM = 13), 'window look: interior.roomDepthM is not a number from 0.5 to 12: 13'],
    ['an unknown field', (l) => (l.curtains = true), 'window look: the look has an unknown field "curtains"'],
    ['an unknown group field', (l) => (l.groups.late.colour = 1), 'window look: groups.late has an unknown field "colour"'],
    ['a missing group', (l) => delete l.groups.late, 'window look: groups.late is not given: undefined'],
    ['not a record', () => null, null],
  ])('refuses %s with its text', (_, change, text) => {
    const value = change === null ? null : broken(change);
    const read = readWindowLook(text === null ? null : value);
    if (text === null) expect(read.error).toBe('window look: the look is not a record: null');
    else expect(read).toEqual({ error: text });
  });

  it('lights a share of each group by its curve, across midnight too', () => {
    const { home, late, shop } = DEFAULT_WINDOW_LOOK.groups;
    // Night at 22.6: between (20, 0.7) and the next morning's (3, 0.08).
    expect(litShare(home.curve, 22.6)).toBeCloseTo(0.7 + (2.6 / 7) * (0.08 - 0.7), 10);
    expect(Array.from({ length: 256 }, (_, seed) => seed).filter((seed) => isLit(seed, litShare(home.curve, 22.6))).length).toBe(120);
    expect(litShare(late.curve, 0.25)).toBeCloseTo(0.9, 10);
    expect(litShare(home.curve, 13)).toBeCloseTo(0.05 + (1 / 8) * 0.65, 10);
    expect(litShare(shop.curve, 14 + 24)).toBeCloseTo(0.9, 10);
    expect(litShare([[5, 0.4]], 17)).toBe(0.4);
    // Points spanning the whole day leave no span across midnight: the last share holds.
    expect(litShare([[0, 0.2], [24, 0.6]], 0)).toBeCloseTo(0.2, 10);
  });

  it('picks tints by the palette edges and levels within the brightness', () => {
    expect(paletteEdges(DEFAULT_WINDOW_LOOK.palette).map((e) => Number(e.toFixed(4)))).toEqual([0.6452, 0.8602, 0.9677, 1]);
    expect(windowTint(0)).toMatchObject({ index: 0, level: 0.5 / 256 });
    expect(windowTint(164).index).toBe(0);
    expect(windowTint(165).index).toBe(1);
    expect(windowTint(255).index).toBe(3);
    const { colour, level } = windowTint(1);
    expect(level).toBeCloseTo(159.5 / 256, 10);
    expect(colour[0]).toBeCloseTo(0.6 + 0.6 * level, 10);
  });

  it('gives lighting groups by the use-class chain, and the group byte', () => {
    expect([
      ['house', 'residential', 'unknown'],
      ['retail', 'commercial', 'unknown'],
      ['office', 'commercial', 'unknown'],
      ['hospitality', 'commercial', 'unknown'],
      ['garage', 'ancillary', 'unknown'],
      ['storage', 'industrial', 'unknown'],
      ['mystery'],
      [],
    ].map(lightingGroupOf)).toEqual(['home', 'shop', 'office', 'home', 'civic', 'office', 'home', 'home']);
    expect([shopfrontGroupOf(['hospitality', 'commercial']), shopfrontGroupOf(['retail'])]).toEqual(['late', 'shop']);
    expect([groupByte('home'), groupByte('late'), groupByte('office', 'mirror')]).toEqual([0, 4, 10]);
  });

  it('sends the flat widths with every chunk request', () => {
    expect(flatWidthsOf()).toEqual({ home: 2, shop: 1, office: 6, civic: 3, late: 1 });
    const layer = new ChunkLayer({ scene: { detail: 'rich', vernacular: 'test' }, registry: { has: () => true, part: () => () => ({ terrace: 6 }) } });
    expect(layer.request(7)).toEqual({ chunk: 7, detail: 'rich', vernacular: 'test', flatWidths: { home: 2, shop: 1, office: 6, civic: 3, late: 1 } });
  });
});
