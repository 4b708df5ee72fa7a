// The numbers every screen shows come from one formatter in the rider's formatting locale: the
// screens' own text functions, read in two locales, use that locale's separators throughout.

import { afterEach, describe, expect, it, vi } from 'vitest';

let locale = 'en-GB';
vi.mock('../../../src/core/locale.svelte.js', async (importOriginal) => ({ ...(await importOriginal()), formattingLocale: () => locale }));

const { count, decimal, km, upTo, whole } = await import('../../../src/core/numbers.js');
const { cardLine, climbText, descriptionText, kmText, wattsText, wPerKgText } = await import('../../../src/roads/roadsModel.js');
const { segmentTime, showNumber, wattsPerKg } = await import('../../../src/summary/summaryModel.js');
const { formatBlockDistance, formatFixed, formatRidden, formatSigned, formatWhole } = await import('../../../src/ride/hud/viewModel.js');
const { formatKm } = await import('../../../src/rides/ridesModel.js');
const { roadWorkoutMeta } = await import('../../../src/workouts/workoutList.js');
const { levelBars } = await import('../../../src/progress/progressModel.js');

const t = (key) => key.split('.').pop();
const road = { id: 'demo-hill', distance_m: 12345, elevation_gain_m: 1234.4, loops: true };

// [screen, what, text of the English (en-GB) machine, text of a German one]
const CASES = [
  ['numbers', () => whole(1000), '1,000', '1.000'],
  ['numbers', () => decimal(2, 1), '2.0', '2,0'],
  ['numbers', () => decimal(-0.04, 1), '0.0', '0,0'],
  ['numbers', () => km(5000), '5.0', '5,0'],
  ['numbers', () => count(2026), '2026', '2026'],
  ['numbers', () => upTo(-3.25, 1), '-3.3', '-3,3'],
  ['numbers', () => whole(Number.NaN), '0', '0'],
  ['roads', () => kmText(5000), '5.0', '5,0'],
  ['roads', () => climbText(1234.4), '1,234', '1.234'],
  ['roads', () => wPerKgText(2), '2.0 W/kg', '2,0 W/kg'],
  ['roads', () => wattsText(3, 75), '225 W', '225 W'],
  ['roads', () => cardLine(road, t), '12.3 km · +1,234 m · climb', '12,3 km · +1.234 m · climb'],
  ['roads', () => descriptionText(road, [{ pacer_name: 'Tremlo', w_per_kg: 3 }])[1].who, 'Tremlo (3.0 W/kg)', 'Tremlo (3,0 W/kg)'],
  ['summary', () => showNumber({ value: 12.345, digits: 1 }), '12.3', '12,3'],
  ['summary', () => showNumber({ value: 1234.4, digits: 0 }), '1,234', '1.234'],
  ['summary', () => wattsPerKg(201, 75), '2.7 W/kg', '2,7 W/kg'],
  ['summary', () => segmentTime(48_300), '0:48.3', '0:48,3'],
  ['summary', () => segmentTime(65_000), '1:05.0', '1:05,0'],
  ['ride display', () => formatFixed(2.56, 1), '2.6', '2,6'],
  ['ride display', () => formatWhole(1250), '1,250', '1.250'],
  ['ride display', () => formatSigned(-1.44, 1), '−1.4', '−1,4'],
  ['ride display', () => formatBlockDistance(1234), '1.3 km', '1,3 km'],
  ['ride display', () => formatRidden(12345), '12.3km', '12,3km'],
  ['rides', () => formatKm(5432), '5.4', '5,4'],
  ['rides', () => formatKm(123456), '123', '123'],
  ['workouts', () => roadWorkoutMeta({ blocks: [{ distance_m: 2500 }] }, t), '2.5 km', '2,5 km'],
  ['progress', () => levelBars({ endurance: 4.25 })[0].text, '4.3', '4,3'],
];

describe("the screens' numbers", () => {
  afterEach(() => {
    locale = 'en-GB';
  });

  it.each(CASES)('%s: %s', (_, text, english, german) => {
    locale = 'en-GB';
    expect(text()).toBe(english);
    locale = 'de';
    expect(text()).toBe(german);
  });
});
