// What the rides room and its report panel show, worked out from `list_your_rides` rows and
// `ride_report` replies. Pure: "now" (the room's opening time, a Date or milliseconds) comes in as an
// argument. Every calendar step uses local-time Date setters so that weeks holding a clock change
// still run from Monday 00:00 to Monday 00:00.

import { formattingLocale, monthNames, translate, weekdayNames } from '../core/locale.svelte.js';
import { count, decimal, whole } from '../core/numbers.js';

export const PERIODS = Object.freeze(['week', 'month', 'year', 'all']);
export const MINUS = '\u2212';
export const SPRING_FALLBACK = 'cubic-bezier(.34,1.56,.64,1)';

const ms = (now) => (now instanceof Date ? now.getTime() : Number(now));
const startMs = (ride) => Number(ride.started_at_unix_s) * 1000;

// ---- classification

export function rideKey(ride) {
  return ride.on_this_machine === false ? ride.uid : String(ride.id);
}

const holds = (uids, uid) => (uids instanceof Set ? uids.has(uid) : Array.isArray(uids) && uids.includes(uid));

export function rideKind(ride, outdoorUids) {
  if (ride.ftp_test_protocol === 'ramp') return 'ramp';
  if (ride.uid && holds(outdoorUids, ride.uid)) return 'outdoor';
  if (ride.workout_name !== null && ride.workout_name !== undefined) return 'workout';
  return 'free';
}

export function isShortStart(ride) {
  if (ride.finished) return false;
  return !ride.summary || !(Number(ride.summary.duration_s) >= 60);
}

export function roomLayout(width, height) {
  return width >= 1000 && height >= 600 ? 'halves' : 'sheet';
}

// ---- calendar

export function mondayOf(time) {
  const d = new Date(ms(time));
  d.setHours(0, 0, 0, 0);
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

function addDays(date, days) {
  const d = new Date(date.getTime());
  d.setDate(d.getDate() + days);
  return d;
}

// The same day of the month `months` away (limited to that month's last day), at the same time of day.
function sameDayMonthsAway(time, months) {
  const from = new Date(ms(time));
  const d = new Date(from.getTime());
  d.setDate(1);
  d.setMonth(d.getMonth() + months);
  const last = new Date(d.getFullYear(), d.getMonth() + 1, 0).getDate();
  d.setDate(Math.min(from.getDate(), last));
  d.setHours(from.getHours(), from.getMinutes(), from.getSeconds(), from.getMilliseconds());
  return d;
}

// [start, end) in milliseconds; "all" is unbounded.
export function periodWindow(period, now) {
  const n = new Date(ms(now));
  if (period === 'week') {
    const start = mondayOf(n);
    return { start: start.getTime(), end: addDays(start, 7).getTime() };
  }
  if (period === 'month') {
    return { start: new Date(n.getFullYear(), n.getMonth(), 1).getTime(), end: new Date(n.getFullYear(), n.getMonth() + 1, 1).getTime() };
  }
  if (period === 'year') {
    return { start: new Date(n.getFullYear(), 0, 1).getTime(), end: new Date(n.getFullYear() + 1, 0, 1).getTime() };
  }
  return { start: -Infinity, end: Infinity };
}

// The same span of the period before, up to the moment that matches now; null for "all".
export function previousPeriodWindow(period, now) {
  const n = new Date(ms(now));
  if (period === 'week') {
    return { start: addDays(mondayOf(n), -7).getTime(), end: addDays(n, -7).getTime() };
  }
  if (period === 'month') {
    return { start: new Date(n.getFullYear(), n.getMonth() - 1, 1).getTime(), end: sameDayMonthsAway(n, -1).getTime() };
  }
  if (period === 'year') {
    return { start: new Date(n.getFullYear() - 1, 0, 1).getTime(), end: sameDayMonthsAway(n, -12).getTime() };
  }
  return null;
}

export const inWindow = (ride, window) => window !== null && startMs(ride) >= window.start && startMs(ride) < window.end;

// ---- totals

export function rideTotals(rides) {
  const totals = { count: 0, timeS: 0, distanceM: 0, elevationM: 0 };
  for (const ride of rides) {
    totals.count += 1;
    const s = ride.summary;
    if (!s) continue;
    totals.timeS += Number(s.duration_s) || 0;
    totals.distanceM += Number(s.distance_m) || 0;
    totals.elevationM += Number(s.elevation_gain_m) || 0;
  }
  return totals;
}

// The lists the room draws, derived from its state.
export function roomLists({ rides, showShort, period, now }) {
  const visible = showShort ? rides : rides.filter((r) => !isShortStart(r));
  const window = periodWindow(period, now);
  const inPeriod = visible.filter((r) => inWindow(r, window));
  const counted = inPeriod.filter((r) => !isShortStart(r));
  const previousWindow = previousPeriodWindow(period, now);
  const previous = previousWindow === null ? null : rideTotals(visible.filter((r) => !isShortStart(r) && inWindow(r, previousWindow)));
  return {
    inPeriod,
    counted,
    totals: rideTotals(counted),
    previous,
    shortCount: rides.filter(isShortStart).length,
  };
}

const FIELD_FORMAT = {
  count: (v) => whole(v),
  timeS: (v) => formatRideTime(v),
  distanceM: (v) => `${formatKm(v)} km`,
  elevationM: (v) => `${whole(v)} m`,
};
const PREVIOUS_NAME = { week: 'shell.rideHistory.last_week_2', month: 'shell.rideHistory.last_month', year: 'shell.rideHistory.last_year' };

// The comparison line under one total, or null without previous rides.
export function totalsDelta(field, totals, previous, period) {
  if (!previous || previous.count < 1 || !PREVIOUS_NAME[period]) return null;
  const diff = totals[field] - previous[field];
  const down = diff < 0;
  const text = translate('shell.rideHistory.vs_so_far', {
    sign: down ? MINUS : '+',
    fmt: FIELD_FORMAT[field](Math.abs(diff)),
    previousName: translate(PREVIOUS_NAME[period]),
  });
  return { text, down };
}

// ---- groups

export function rideGroupOf(ride, period) {
  const d = new Date(startMs(ride));
  if (period === 'week' || period === 'month') return `w${mondayOf(d).getTime()}`;
  return `m${d.getFullYear()}-${d.getMonth()}`;
}

const WEEK_MS = 7 * 86400000;

export function groupName(ride, period, now) {
  const d = new Date(startMs(ride));
  if (period === 'week' || period === 'month') {
    const monday = mondayOf(d);
    // Rounded: a week holding a clock change is an hour short or long.
    const weeks = Math.round((mondayOf(now).getTime() - monday.getTime()) / WEEK_MS);
    if (weeks === 0) return translate('shell.rideHistory.this_week');
    if (weeks === 1) return translate('shell.rideHistory.last_week');
    return translate('shell.rideHistory.week_of', { value: count(monday.getDate()), value2: monthNames('short')[monday.getMonth()] });
  }
  const month = monthNames('long')[d.getMonth()];
  return d.getFullYear() === new Date(ms(now)).getFullYear() ? month : `${month} ${d.getFullYear()}`;
}

// Consecutive rides of one group, in list order, each with its head line.
export function rideGroups(rides, period, now) {
  const groups = [];
  for (const ride of rides) {
    const key = rideGroupOf(ride, period);
    const last = groups[groups.length - 1];
    if (last && last.key === key) last.rides.push(ride);
    else groups.push({ key, name: groupName(ride, period, now), rides: [ride] });
  }
  for (const group of groups) {
    const totals = rideTotals(group.rides.filter((r) => !isShortStart(r)));
    group.line = translate('rides.ride_km', { count: totals.count, fmtRideTime: formatRideTime(totals.timeS), fmtDistanceKm: formatKm(totals.distanceM) });
  }
  return groups;
}

// The bars of the totals card: label, tip, time and marks of each bucket.
export function periodBuckets(period, now, counted) {
  const n = new Date(ms(now));
  const spans = [];
  if (period === 'week') {
    const monday = mondayOf(n);
    const short = weekdayNames('short');
    for (let i = 0; i < 7; i += 1) {
      const start = addDays(monday, i);
      spans.push({ start, end: addDays(monday, i + 1), label: short[start.getDay()], tip: dayTip(start) });
    }
  } else if (period === 'month') {
    const days = new Date(n.getFullYear(), n.getMonth() + 1, 0).getDate();
    for (let day = 1; day <= days; day += 1) {
      const start = new Date(n.getFullYear(), n.getMonth(), day);
      spans.push({ start, end: new Date(n.getFullYear(), n.getMonth(), day + 1), label: day === 1 || day % 5 === 0 ? count(day) : '', tip: dayTip(start) });
    }
  } else if (period === 'year') {
    const short = monthNames('short');
    const long = monthNames('long');
    for (let m = 0; m < 12; m += 1) {
      spans.push({ start: new Date(n.getFullYear(), m, 1), end: new Date(n.getFullYear(), m + 1, 1), label: Array.from(short[m])[0] ?? '', tip: long[m] });
    }
  }
  const at = n.getTime();
  return spans.map(({ start, end, label, tip }) => {
    const timeS = counted
      .filter((r) => startMs(r) >= start.getTime() && startMs(r) < end.getTime())
      .reduce((sum, r) => sum + (Number(r.summary?.duration_s) || 0), 0);
    return { label, tip, timeS, future: start.getTime() > at, current: at >= start.getTime() && at < end.getTime() };
  });
}

function dayTip(date) {
  return `${weekdayNames('short')[date.getDay()]} ${count(date.getDate())} ${monthNames('short')[date.getMonth()]}`;
}

// Bar heights in percent: none for the future, a stub for a bucket without riding.
export function bucketHeights(buckets) {
  const largest = Math.max(1, ...buckets.map((b) => b.timeS));
  return buckets.map((b) => (b.future ? 0 : b.timeS > 0 ? Math.max(4, (b.timeS / largest) * 100) : 2.5));
}

// ---- figures

export function formatRideTime(seconds) {
  const minutes = Math.round((Number(seconds) || 0) / 60);
  if (minutes >= 60) return `${Math.floor(minutes / 60)}h ${String(minutes % 60).padStart(2, '0')}`;
  return `${minutes}m`;
}

export function formatKm(metres) {
  const km = (Number(metres) || 0) / 1000;
  if (km < 10) return decimal(km, 1);
  return whole(km);
}

const SPARK_W = 150;
const SPARK_H = 28;
const oneDecimal = (v) => Math.round(v * 10) / 10;

// Polyline points of a power trace; empty below two values.
export function sparklinePoints(trace) {
  if (!Array.isArray(trace) || trace.length < 2) return [];
  const largest = Math.max(...trace) || 1;
  const n = trace.length;
  return trace.map((v, i) => [oneDecimal((i * SPARK_W) / (n - 1)), oneDecimal(SPARK_H - (v * SPARK_H) / largest)]);
}

export const pointsText = (points) => points.map(([x, y]) => `${x},${y}`).join(' ');

export function rampTestLabel(ride) {
  if (ride.ftp_test_invalid) return `no result: ${String(ride.ftp_test_invalid).replaceAll('_', ' ')}`;
  if (ride.ftp_test_ftp_w === null || ride.ftp_test_ftp_w === undefined) return 'no result';
  if (ride.ftp_offer === 'used') return translate('shell.ftpTest.w_used', { ftp_test_ftp_w: ride.ftp_test_ftp_w });
  return translate('shell.ftpTest.kept_w', { workout_ftp_w: ride.workout_ftp_w ?? 0 });
}

export const clockText = (date) => `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function whenLabel(startedAtUnixS, now) {
  const start = new Date(Number(startedAtUnixS) * 1000);
  const day = new Intl.DateTimeFormat(formattingLocale(), { weekday: 'long', day: 'numeric', month: 'long' }).format(start);
  const text = `${day} · ${clockText(start)}`;
  const today = new Date(ms(now));
  if (sameDay(start, today)) return `${translate('shell.rideHistory.today')} · ${text}`;
  if (sameDay(start, addDays(today, -1))) return `${translate('shell.rideHistory.yesterday')} · ${text}`;
  return text;
}

// The kind line of a list row: the tag, its detail, and whether the ride is unfinished.
export function kindTag(ride, outdoorUids) {
  const kind = rideKind(ride, outdoorUids);
  if (kind === 'ramp') return { kind, tag: translate('common.ramp_test'), detail: rampTestLabel(ride) };
  if (kind === 'outdoor') return { kind, tag: translate('rides.outdoor'), detail: null };
  if (kind === 'workout') return { kind, tag: translate('rides.workout'), detail: ride.workout_name };
  return { kind, tag: null, detail: translate('rides.free_ride') };
}

// The head's kind label of the report panel.
export function panelKindLabel(ride, outdoor) {
  const kind = rideKind(ride, outdoor ? [ride.uid] : []);
  if (kind === 'ramp') return translate('common.ramp_test');
  if (kind === 'outdoor') return translate('rides.outdoor_ride');
  if (kind === 'workout') return translate('summary.workout_name', { name: ride.workout_name });
  return translate(ride.finished ? 'summary.free_ride' : 'summary.unfinished_ride');
}

// ---- import

const IMPORT_ERRORS = Object.freeze({
  unsupported_format: 'rides.import_unsupported_format',
  malformed_file: 'rides.import_malformed_file',
  no_samples: 'rides.import_no_samples',
  too_large: 'rides.import_too_large',
  unreadable_file: 'rides.import_unreadable_file',
  sign_in: 'rides.import_sign_in',
  unreachable: 'rides.import_unreachable',
});

export function importErrorKey(code) {
  return Object.hasOwn(IMPORT_ERRORS, code) ? IMPORT_ERRORS[code] : 'rides.import_failed';
}

// ---- reports

const isSet = (v) => v !== null && v !== undefined;

export function ftpTestFromRow(row) {
  if (isSet(row.ftp_test_invalid)) return { kind: 'invalid', reason: row.ftp_test_invalid };
  if (isSet(row.ftp_test_ftp_w)) return { kind: 'valid', ftpW: row.ftp_test_ftp_w, bestMinuteW: row.ftp_test_effort_w ?? 0 };
  return null;
}

// The RideReportView of a `ride_report` reply.
export function reportFromReply(reply) {
  const row = reply.row;
  return {
    rideId: row.on_this_machine === true ? row.id : null,
    uid: row.uid ?? null,
    name: row.name,
    startedAtUnixS: row.started_at_unix_s,
    finished: row.finished === true,
    summary: row.summary ?? null,
    samples: Array.isArray(reply.samples) ? reply.samples : [],
    blocks: Array.isArray(reply.blocks) ? reply.blocks : [],
    workout: isSet(row.workout_name) ? { name: row.workout_name, riderFtpW: row.workout_ftp_w ?? 0, plan: reply.plan ?? null } : null,
    ftpTest: ftpTestFromRow(row),
    ftpOffer: row.ftp_offer ?? null,
    powerBests: Array.isArray(reply.power_bests) ? reply.power_bests : null,
  };
}

// The arguments naming a ride to `ride_report`.
export function reportArgs(ride) {
  return ride.on_this_machine === false ? { ride_id: null, uid: ride.uid } : { ride_id: ride.id, uid: null };
}

// ---- motion

const STIFFNESS = 320;
const DAMPING = 24;

// Unit mass from 0 towards 1 at rest: position and speed at t seconds (under-damped here).
function spring(t) {
  const w0 = Math.sqrt(STIFFNESS);
  const zeta = DAMPING / (2 * w0);
  const a = zeta * w0;
  const wd = w0 * Math.sqrt(1 - zeta * zeta);
  const e = Math.exp(-a * t);
  return { x: 1 - e * (Math.cos(wd * t) + (a / wd) * Math.sin(wd * t)), v: e * ((w0 * w0) / wd) * Math.sin(wd * t) };
}

export function springSettleMs() {
  for (let t = 0; t <= 5000; t += 1) {
    const { x, v } = spring(t / 1000);
    if (Math.abs(x - 1) < 0.002 && Math.abs(v) < 0.02) return t;
  }
  return 5000;
}

export function springLinear() {
  const settle = springSettleMs() / 1000;
  const points = [];
  for (let i = 0; i < 40; i += 1) points.push(spring((i * settle) / 40).x.toFixed(4));
  points.push('1');
  return `linear(${points.join(', ')})`;
}

export function springEasing(supports = globalThis.CSS?.supports?.bind(globalThis.CSS)) {
  const curve = springLinear();
  return typeof supports === 'function' && supports('transition-timing-function', curve) ? curve : SPRING_FALLBACK;
}
