import { describe, expect, it } from 'vitest';
import { QUALITY_PRESETS } from '../../../src/core/graphics.js';
import {
  GRAPHICS_LADDER,
  TOO_FEW_POINTS,
  groundFraction,
  loadingLabel,
  lowerGraphicsStep,
  mapFraction,
  pageLostAdvice,
  routeProfile,
} from '../../../src/core/ride.js';

const pick = (preset, resolution, patch = {}) => ({ detail: { ...QUALITY_PRESETS[preset], ...patch }, resolution });
const point = (distance_m, elevation_m) => ({ distance_m, elevation_m, lat: 0, lon: 0 });

describe('routeProfile', () => {
  const hill = [point(0, 100), point(100, 110), point(300, 110), point(400, 90)];

  it('interpolates elevation and gives each segment its gradient, clamped to the ends', () => {
    const profile = routeProfile({ name: 'Hill', points: hill, loops: false });
    expect(profile.total_m).toBe(400);
    expect([-50, 0, 50, 100, 200, 350, 400, 900].map((d) => profile.elevationAt(d))).toEqual([100, 100, 105, 110, 110, 100, 90, 90]);
    expect([50, 200, 350, 9999].map((d) => profile.gradientAt(d))).toEqual([10, 0, -20, -20]);
  });

  it('wraps a loop into its span', () => {
    const profile = routeProfile({ name: 'Loop', points: hill, loops: true });
    expect(profile.elevationAt(450)).toBe(105);
    expect(profile.elevationAt(-50)).toBe(100);
    expect(profile.gradientAt(850)).toBe(10);
  });

  it('answers a zero-length segment with its first point and no gradient', () => {
    const flat = routeProfile({ name: 'Step', points: [point(0, 5), point(0, 9)], loops: true });
    expect(flat.elevationAt(0)).toBe(5);
    expect(flat.gradientAt(0)).toBe(0);
  });

  it.each([[[]], [[point(0, 1)]], [undefined]])('refuses %j points', (points) => {
    expect(() => routeProfile({ name: 'x', points, loops: false })).toThrow(TOO_FEW_POINTS);
  });
});

describe('lowerGraphicsStep and the page-lost advice', () => {
  it.each([
    ['best at 100', pick('best', '100'), pick('balanced', '100')],
    ['balanced at 100', pick('balanced', '100'), pick('balanced', '75')],
    ['balanced at 75 with near keeps near', pick('balanced', '75', { viewDistance: 'near' }), pick('light', '75', { viewDistance: 'near' })],
    ['light at 50', pick('light', '50'), pick('lightest', '50')],
    ['lightest at 50', pick('lightest', '50'), null],
    ['balanced without a minimap', pick('balanced', '100', { minimap: 'off' }), null],
    ['best at 50 is no step', pick('best', '50'), null],
  ])('%s', (_, graphics, step) => {
    expect(lowerGraphicsStep(graphics)).toEqual(step);
  });

  it.each([
    [pick('best', '100'), 'lower'],
    [pick('lightest', '50', { viewDistance: 'far' }), 'lightest'],
    [pick('lightest', '75'), 'settings'],
    [pick('balanced', '100', { minimap: 'off' }), 'settings'],
  ])('advises %j: %s', (graphics, kind) => expect(pageLostAdvice(graphics).kind).toBe(kind));

  it('walks the ladder heaviest first', () => {
    expect(GRAPHICS_LADDER.map((s) => s.resolution)).toEqual(['100', '100', '75', '75', '50', '50']);
  });
});

describe('the loading bar', () => {
  it('fills to 40 % while grounding with map pictures, then to 100 % preparing, never going back', () => {
    let f = 0;
    f = groundFraction(f, 5, 10, 4);
    expect(f).toBeCloseTo(0.2);
    f = groundFraction(f, 10, 10, 4);
    expect(f).toBeCloseTo(0.4);
    f = mapFraction(f, 2, 4);
    expect(f).toBeCloseTo(0.7);
    f = mapFraction(f, 4, 4);
    expect(f).toBe(1);
    expect(groundFraction(0.7, 1, 10, 4)).toBe(0.7);
    expect(mapFraction(0.3, 5, 0)).toBe(0.3);
    expect(groundFraction(0, 20, 10, 0)).toBe(1);
  });

  it.each([
    [{ phase: 'starting', road: 'Arena' }, ['shell.loading.starting_the_ride', {}]],
    [{ phase: 'loading', road: 'Arena' }, ['shell.loading.loading', { road: 'Arena' }]],
    [{ phase: 'loading' }, ['shell.loading.loading_2', {}]],
    [{ phase: 'grounding', road: 'Arena', built: 2, wanted: 9 }, ['shell.loading.building_road', { road: 'Arena', built: 2, wanted: 9 }]],
    [{ phase: 'grounding', built: 2, wanted: 9 }, ['shell.loading.building_world', { built: 2, wanted: 9 }]],
    [{ phase: 'preparing', built: 1, wanted: 3 }, ['shell.loading.preparing_the_map', { done: 1, total: 3 }]],
  ])('labels %j', (loading, label) => expect(loadingLabel(loading)).toEqual(label));
});
