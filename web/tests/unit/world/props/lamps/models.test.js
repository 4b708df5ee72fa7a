import { describe, expect, it } from 'vitest';
import { LAMP_MODELS, lampModel, lampModelOf } from '../../../../../src/world/props/lamps/models.js';

// The lowest and highest y of a triangle list.
function span(positions) {
  let lo = Infinity;
  let hi = -Infinity;
  for (let i = 1; i < positions.length; i += 3) {
    lo = Math.min(lo, positions[i]);
    hi = Math.max(hi, positions[i]);
  }
  return [Math.round(lo * 1000) / 1000, Math.round(hi * 1000) / 1000];
}

const round = (v) => v.map((h) => h.map((c) => Math.round(c * 1000) / 1000));

describe('the lamp models', () => {
  it('has eleven models by variant, and nothing for a variant outside them', () => {
    expect(LAMP_MODELS).toHaveLength(11);
    expect(LAMP_MODELS.map((_, v) => lampModelOf(v)?.name)).toEqual(LAMP_MODELS);
    for (const v of [11, 12, 255, -1, 1.5, undefined]) expect(lampModelOf(v)).toBeNull();
    expect(lampModel('streetlight')).toBeNull();
  });

  it('builds each model once and hands the same one back', () => {
    expect(lampModel('lyre')).toBe(lampModel('lyre'));
  });

  // top: the form's height; heads: the light points; glass: the glass's lowest and highest y.
  it.each([
    ['swan_neck', 7.95, [[1.45, 6.9, 0]], [6.6, 7.2]],
    ['twin_arm', 8.4, [[0.85, 6.68, 0], [1.4, 6.68, 0], [-0.85, 6.68, 0], [-1.4, 6.68, 0]], [6.38, 6.98]],
    ['ladder_column', 3.97, [[0, 3.3, 0]], [3.05, 3.55]],
    ['aufsatz', 4.65, [[0, 4.228, 0]], [3.98, 4.53]],
    ['whip_mast', 7.45, [[1.6, 7.29, 0]], [7.3, 7.3]],
    ['mast', 8.07, [[0.8, 7.94, 0]], [7.95, 7.95]],
    ['candelabre', 3.94, [[0, 3.31, 0]], [3.1, 3.52]],
    ['champs_elysees', 5.0, [[0, 4.135, 0]], [3.86, 4.41]],
    ['lyre', 5.42, [[0, 5.09, 0]], [4.88, 5.3]],
    ['bouquet', 5.46, [[0.85, 3.79, 0], [-0.85, 3.79, 0], [0, 4.7, 0]], [3.62, 4.9]],
    ['park_acorn', 3.2, [[0, 2.83, 0]], [2.64, 3.02]],
  ])('%s: top %s m, heads %j, glass %j', (name, top, heads, glass) => {
    const model = lampModel(name);
    expect(model.top).toBe(top);
    expect(round(model.heads)).toEqual(heads);
    expect(span(model.glass)).toEqual(glass);
    // The metal reaches the form's top, give or take a bar's half width.
    const [foot, high] = span(model.metal);
    expect(foot).toBeLessThanOrEqual(0);
    expect(Math.abs(high - top)).toBeLessThan(0.05);
    expect(model.colours.length).toBe(model.metal.length);
  });

  it('paints the swan neck dark green with a gilt ring, the mast grey, the park acorn near-black', () => {
    const colours = (name) => new Set(Array.from({ length: lampModel(name).colours.length / 3 }, (_, i) => [...lampModel(name).colours.slice(3 * i, 3 * i + 3)].map((c) => Math.round(c * 255)).join(',')));
    expect(colours('swan_neck')).toEqual(new Set(['47,59,54', '184,146,58']));
    expect(colours('mast')).toEqual(new Set(['139,145,151']));
    expect(colours('park_acorn')).toEqual(new Set(['28,30,31']));
  });
});
