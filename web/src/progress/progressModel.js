// What the progress room shows of the training plan's state, as plain functions: which state the
// room is in, the fitness chart's geometry, the verdict, the level bars and the fatigue lamp.
// Texts come back as keys or [key, values] pairs.

import { decimal } from '../core/numbers.js';

export const FOCUSES = Object.freeze([
  { id: 'endurance', colour: '#3d8bd9' },
  { id: 'tempo', colour: '#3fb56b' },
  { id: 'sweet_spot', colour: '#a6d13a' },
  { id: 'threshold', colour: '#e6c229' },
  { id: 'vo2max', colour: '#ff8a2b' },
  { id: 'anaerobic', colour: '#e0443a' },
  { id: 'sprint', colour: '#b46cff' },
]);

const MARGIN = Object.freeze({ side: 8, top: 22, bottom: 20 });
const TODAY_INSET = 28;
const DAY_MS = 86_400_000;

const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const isObject = (value) => value !== null && typeof value === 'object';

// The room's state from the plan_state answer: "loading" while none, then "unavailable", "local",
// "empty" (no plan yet) or "plan". A failed call is handed in as the answer null.
export function roomState(answer) {
  if (answer === undefined) return 'loading';
  if (!isObject(answer) || answer.status === 'unavailable') return 'unavailable';
  if (answer.status === 'local') return 'local';
  if (answer.status !== 'ready') return 'unavailable';
  return answer.plan?.planned === true ? 'plan' : 'empty';
}

export const backKey = (from) => (from === 'hub' ? 'progress.back_hub' : 'progress.back');

// The series' points that can be drawn, in day order.
export function seriesPoints(series) {
  if (!Array.isArray(series)) return [];
  return series
    .filter((p) => isObject(p) && finite(p.day) && finite(p.ctl))
    .map((p) => ({ day: p.day, ctl: p.ctl, planned: p.planned === true }))
    .sort((a, b) => a.day - b.day);
}

const pathOf = (points) => points.map((p, i) => `${i === 0 ? 'M' : 'L'}${p.x} ${p.y}`).join(' ');

// The chart drawn into a box of width × height, or null when the series has fewer than 2 points.
export function chartGeometry(series, readyLine, { width, height }) {
  const points = seriesPoints(series);
  if (points.length < 2 || !(width > 0) || !(height > 0)) return null;
  const ready = finite(readyLine) ? readyLine : null;
  const top = 1.1 * Math.max(ready ?? 0, ...points.map((p) => p.ctl), 1);
  const first = points[0].day;
  const last = points[points.length - 1].day;
  const span = Math.max(1, last - first);
  const plotHeight = height - MARGIN.top - MARGIN.bottom;
  const bottom = height - MARGIN.bottom;
  const x = (day) => MARGIN.side + ((day - first) / span) * (width - 2 * MARGIN.side);
  const y = (ctl) => MARGIN.top + (1 - ctl / top) * plotHeight;
  const placed = points.map((p) => ({ ...p, x: x(p.day), y: y(p.ctl) }));

  const actual = placed.filter((p) => !p.planned);
  const planned = placed.filter((p) => p.planned);
  const lastActual = actual.length > 0 ? actual[actual.length - 1] : null;
  const forecast = lastActual ? [lastActual, ...planned] : planned;
  const today = lastActual ?? planned[0];
  const actualLine = actual.length >= 2 ? pathOf(actual) : null;

  return {
    top,
    points: placed,
    actualLine,
    actualArea: actualLine && `${actualLine} L${actual[actual.length - 1].x} ${bottom} L${actual[0].x} ${bottom} Z`,
    forecastLine: forecast.length >= 2 ? pathOf(forecast) : null,
    grid: [0.25, 0.5, 0.75].map((f) => MARGIN.top + f * plotHeight),
    readyY: ready === null ? null : y(ready),
    today: {
      x: today.x,
      y: today.y,
      lineTop: MARGIN.top,
      lineBottom: bottom,
      labelX: Math.min(width - TODAY_INSET, Math.max(TODAY_INSET, today.x)),
    },
    plot: { left: MARGIN.side, right: width - MARGIN.side, top: MARGIN.top, bottom },
    firstDay: first,
    lastDay: last,
  };
}

// A day (days since 1970-01-01) as day and short month in the given locale.
export function dayText(day, locale) {
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'short', timeZone: 'UTC' }).format(new Date(day * DAY_MS));
}

const VERDICTS = Object.freeze({
  on_track: { key: 'progress.verdict_on_track', mark: '✓' },
  behind: { key: 'progress.verdict_behind', mark: '!' },
  ahead: { key: 'progress.verdict_ahead', mark: '✓' },
});

export function verdictOf(onTrack) {
  return Object.hasOwn(VERDICTS, onTrack ?? '') ? VERDICTS[onTrack] : { key: 'progress.verdict_early', mark: null };
}

// One bar per focus: the level to one decimal and the fill in per cent, or the "no level" form.
export function levelBars(levels) {
  const given = isObject(levels) ? levels : {};
  return FOCUSES.map(({ id, colour }) => {
    const nameKey = `felt.focus_${id}`;
    const level = Object.hasOwn(given, id) && finite(given[id]) ? given[id] : null;
    if (level === null) return { id, colour, nameKey, level: null, text: '–', fill: 0, aria: ['progress.levels_none'] };
    const text = decimal(level, 1);
    const fill = Math.round(Math.min(100, Math.max(0, level * 10)) * 1000) / 1000;
    return { id, colour, nameKey, level, text, fill, aria: ['progress.level_aria', { level: text }] };
  });
}

const LIGHTS = Object.freeze({
  green: 'progress.light_green',
  amber: 'progress.light_amber',
  red: 'progress.light_red',
});

// The fatigue lamp and its sentence, or null when the answer has no light the room knows.
export function fatigueOf(fatigue) {
  if (!isObject(fatigue) || !Object.hasOwn(LIGHTS, fatigue.light ?? '')) return null;
  return { light: fatigue.light, key: LIGHTS[fatigue.light], form: finite(fatigue.form) ? fatigue.form : null };
}
