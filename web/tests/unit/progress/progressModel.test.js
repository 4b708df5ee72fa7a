import { describe, expect, it } from 'vitest';
import {
  backKey,
  chartGeometry,
  dayText,
  fatigueOf,
  levelBars,
  roomState,
  verdictOf,
} from '../../../src/progress/progressModel.js';

const BOX = { width: 416, height: 242 };
const point = (day, ctl, planned = false) => ({ day, ctl, planned });

describe('the room\'s state', () => {
  it.each([
    [undefined, 'loading'],
    [null, 'unavailable'],
    ['text', 'unavailable'],
    [{ status: 'unavailable' }, 'unavailable'],
    [{ status: 'odd' }, 'unavailable'],
    [{ status: 'local' }, 'local'],
    [{ status: 'ready', plan: { planned: false } }, 'empty'],
    [{ status: 'ready' }, 'empty'],
    [{ status: 'ready', plan: { planned: true } }, 'plan'],
  ])('%o is %s', (answer, state) => {
    expect(roomState(answer)).toBe(state);
  });

  it.each([
    ['hub', 'progress.back_hub'],
    ['rides', 'progress.back'],
    ['rider', 'progress.back'],
  ])('opened from %s, the back reads %s', (from, key) => {
    expect(backKey(from)).toBe(key);
  });
});

describe('the fitness chart', () => {
  const series = [point(100, 20), point(105, 33), point(108, 50), point(110, 45, true)];

  it('places a point by its day and fitness under a top of 1.1 × the ready line', () => {
    const chart = chartGeometry(series, 60, BOX);
    expect(chart.top).toBeCloseTo(66);
    const p = chart.points.find((q) => q.day === 105);
    expect(p.x).toBeCloseTo(208);
    expect(p.y).toBeCloseTo(122);
    expect(chart.readyY).toBeCloseTo(22 + (1 - 60 / 66) * 200);
    expect(chart.grid).toEqual([72, 122, 172]);
    expect(chart.plot).toEqual({ left: 8, right: 408, top: 22, bottom: 222 });
  });

  it('joins the actual points, then forecasts from the last of them', () => {
    const chart = chartGeometry(series, null, BOX);
    expect(chart.readyY).toBeNull();
    expect(chart.actualLine.split(' L')).toHaveLength(3);
    expect(chart.actualArea.endsWith('L8 222 Z')).toBe(true);
    const from = chart.points[2];
    expect(chart.forecastLine.startsWith(`M${from.x} ${from.y} L`)).toBe(true);
    expect(chart.today.x).toBe(from.x);
    expect([chart.firstDay, chart.lastDay]).toEqual([100, 110]);
  });

  it('scales to 1.1 when every value is below 1', () => {
    expect(chartGeometry([point(1, 0), point(2, 0.5)], null, BOX).top).toBeCloseTo(1.1);
  });

  it.each([
    ['one point', [point(100, 20)]],
    ['no series', 'broken'],
    ['points without numbers', [{ day: 1 }, { ctl: 3 }]],
  ])('draws no chart for %s', (_, given) => {
    expect(chartGeometry(given, 60, BOX)).toBeNull();
  });

  it('draws a planned-only series as the forecast from its first point, "Today" there', () => {
    const chart = chartGeometry([point(100, 20, true), point(110, 40, true)], null, BOX);
    expect(chart.actualLine).toBeNull();
    expect(chart.actualArea).toBeNull();
    expect(chart.forecastLine).toBe(`M8 ${chart.points[0].y} L408 ${chart.points[1].y}`);
    expect(chart.today.x).toBe(8);
    expect(chart.today.labelX).toBe(28);
  });

  it('keeps "Today" at the last point 28 px inside the right edge', () => {
    const chart = chartGeometry([point(100, 20), point(110, 30)], null, BOX);
    expect(chart.today.x).toBe(408);
    expect(chart.today.labelX).toBe(388);
    expect(chart.forecastLine).toBeNull();
  });

  it('writes the days as day and short month', () => {
    expect(dayText(20000, 'en')).toBe('Oct 4');
    expect(dayText(0, 'en')).toBe('Jan 1');
  });
});

describe('the verdict, the levels and fatigue', () => {
  it.each([
    ['on_track', 'progress.verdict_on_track', '✓'],
    ['behind', 'progress.verdict_behind', '!'],
    ['ahead', 'progress.verdict_ahead', '✓'],
    [null, 'progress.verdict_early', null],
    ['sideways', 'progress.verdict_early', null],
  ])('%s reads %s', (onTrack, key, mark) => {
    expect(verdictOf(onTrack)).toEqual({ key, mark });
  });

  it('fills one bar per focus in order, to one decimal, clamped, with "–" for a missing level', () => {
    const bars = levelBars({ tempo: 3.46, threshold: 12, sprint: -1, vo2max: 'high' });
    expect(bars.map((b) => b.id)).toEqual(['endurance', 'tempo', 'sweet_spot', 'threshold', 'vo2max', 'anaerobic', 'sprint']);
    const by = Object.fromEntries(bars.map((b) => [b.id, b]));
    expect(by.tempo).toMatchObject({ text: '3.5', fill: 34.6, colour: '#3fb56b', nameKey: 'felt.focus_tempo', aria: ['progress.level_aria', { level: '3.5' }] });
    expect(by.threshold).toMatchObject({ text: '12.0', fill: 100 });
    expect(by.sprint).toMatchObject({ text: '-1.0', fill: 0 });
    expect(by.endurance).toMatchObject({ text: '–', fill: 0, aria: ['progress.levels_none'] });
    expect(by.vo2max.text).toBe('–');
    expect(levelBars(null).every((b) => b.text === '–')).toBe(true);
  });

  it.each([
    [{ light: 'amber', form: -4.5 }, { light: 'amber', key: 'progress.light_amber', form: -4.5 }],
    [{ light: 'red' }, { light: 'red', key: 'progress.light_red', form: null }],
    [{ light: 'blue', form: 3 }, null],
    [null, null],
  ])('fatigue %o is %o', (given, expected) => {
    expect(fatigueOf(given)).toEqual(expected);
  });
});
