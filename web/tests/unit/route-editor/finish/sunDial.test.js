import { describe, expect, it } from 'vitest';
import { sunAt, sunKey, sunPlace } from '../../../../src/route-editor/finish/sunDial.js';
import {
  bandBox, gradientLabels, heightRange, profileCurves, selectionOf, viewEnds, wholeRoute, xOf, yOf, zoom,
} from '../../../../src/route-editor/finish/profileChart.js';

describe('the sun dial', () => {
  it.each([
    [90, 45, 70, 50],
    [0, 90, 50, 50],
    [180, 0, 50, 90],
  ])('a sun at %s°, %s° high stands at (%s, %s)', (azimuth, elevation, x, y) => {
    const at = sunPlace(azimuth, elevation);
    expect(at.x).toBeCloseTo(x, 9);
    expect(at.y).toBeCloseTo(y, 9);
  });

  it.each([
    [70, 50, 90, 45],
    [30, 30, 315, 26],
    [50, 10, 0, 1],
    [50, 0, 0, 1],
    [50, 50, 0, 90],
    // Just left of up rounds to 360, which is 0.
    [49.9, 10, 0, 1],
  ])('a pointer at (%s, %s) sets %s°, %s° high', (x, y, azimuth_deg, elevation_deg) => {
    expect(sunAt(x, y)).toEqual({ azimuth_deg, elevation_deg });
  });

  it.each([
    ['ArrowRight', 357, 30, 2, 30],
    ['ArrowLeft', 2, 30, 357, 30],
    ['ArrowUp', 10, 88, 10, 90],
    ['ArrowDown', 10, 3, 10, 1],
  ])('%s from %s°, %s° high gives %s°, %s° high', (key, az, el, azimuth_deg, elevation_deg) => {
    expect(sunKey(key, az, el)).toEqual({ azimuth_deg, elevation_deg });
  });

  it('leaves other keys alone', () => {
    expect(sunKey('Enter', 10, 10)).toBe(null);
  });
});

describe('the height profile chart', () => {
  const whole = wholeRoute(1000);
  const span = (view) => view.to_m - view.from_m;

  it('zooms in by halves down to 20 m and out by doubles up to the route, kept inside it', () => {
    const spans = [];
    let view = whole;
    for (let i = 0; i < 7; i += 1) {
      view = zoom(view, 'in', 1000);
      spans.push(span(view));
    }
    expect(spans).toEqual([500, 250, 125, 62.5, 31.25, 20, 20]);
    for (let i = 0; i < 8; i += 1) view = zoom(view, 'out', 1000);
    expect(view).toEqual({ from_m: 0, to_m: 1000 });
    expect(zoom(whole, 'in', 1000, { from_m: 280, to_m: 320 })).toEqual({ from_m: 50, to_m: 550 });
    // Round a selection near the end the view stops at the route's end.
    expect(zoom(whole, 'in', 1000, { from_m: 950, to_m: 990 })).toEqual({ from_m: 500, to_m: 1000 });
    // A route shorter than 20 m shows whole.
    expect(zoom(wholeRoute(12), 'in', 12)).toEqual({ from_m: 0, to_m: 12 });
  });

  it('writes the ends in metres, and in kilometres from 1,000 m', () => {
    expect(viewEnds({ from_m: 950, to_m: 1234 })).toEqual({ from: '950 m', to: '1.23 km' });
  });

  it('covers the heights within 5 m beyond the view, padded by a tenth and at least 0.5 m', () => {
    const view = { from_m: 100, to_m: 200 };
    expect(heightRange([[[100, 100], [150, 120]]], view)).toEqual({ low: 98, high: 122 });
    expect(heightRange([[[120, 100], [180, 100]]], view)).toEqual({ low: 99.5, high: 100.5 });
    expect(heightRange([[[150, 100], [204, 110]]], view).high).toBeCloseTo(111);
    expect(heightRange([[[150, 100], [206, 110]], [[94, 130]]], view)).toEqual({ low: 99.5, high: 100.5 });
    expect(heightRange([[[500, 1]]], view)).toBe(null);
  });

  it('labels every n-th gradient in view so at most 40 show', () => {
    const gradients = Array.from({ length: 150 }, (_, i) => [i * 10, i / 10]);
    const labels = gradientLabels(gradients, { from_m: 0, to_m: 1000 });
    expect(labels).toHaveLength(34);
    expect(labels.slice(0, 2)).toEqual([{ distance_m: 0, text: '0.0%' }, { distance_m: 30, text: '0.3%' }]);
    expect(gradientLabels(gradients.slice(0, 40), whole)).toHaveLength(40);
    expect(gradientLabels([[10, 'x'], null, [20, 2]], whole)).toEqual([{ distance_m: 20, text: '2.0%' }]);
  });

  it('draws on 1000 × 260, cuts bands to the view, and drops a selection under 1 m', () => {
    const view = { from_m: 200, to_m: 400 };
    expect(xOf(300, view)).toBe(500);
    expect(yOf(98, { low: 98, high: 122 })).toBe(260);
    expect(yOf(122, { low: 98, high: 122 })).toBe(0);
    expect(bandBox(100, 250, view)).toEqual({ x: 0, width: 250 });
    expect(bandBox(400, 500, view)).toBe(null);
    expect(selectionOf(500, 503, view)).toBe(null);
    expect(selectionOf(600, 400, view)).toEqual({ from_m: 280, to_m: 320 });
    expect(selectionOf(-50, 1200, view)).toEqual({ from_m: 200, to_m: 400 });
  });

  it('reads the curves from the profile, skipping broken entries, the survey only when there is one', () => {
    const profile = { distance_m: [0, 10, 'x', 30], raw_m: [1, 2, 3], edited_m: [1, 2, 3, 4], ridden: { distance_m: [0, 30], elevation_m: [5, null] } };
    const curves = profileCurves(profile);
    expect(curves).toEqual({ line: [[0, 1], [10, 2]], edited: [[0, 1], [10, 2], [30, 4]], ridden: [[0, 5]] });
    expect(profileCurves({ ...profile, survey_m: [7, 7, 7, 7] }).survey).toEqual([[0, 7], [10, 7], [30, 7]]);
    expect(profileCurves(null)).toBe(null);
    expect(profileCurves({ ridden: 'x' })).toEqual({ line: [], edited: [], ridden: [] });
  });
});
