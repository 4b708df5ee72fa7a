// What the ride summary shows, worked out from a ride report (the RideReportView shape) without
// touching the page: titles, headline numbers, comparisons, highlights, bests, zones, the story
// chart and the FTP card. Texts are handed back as catalogue keys with their values.

import { decimal, km, whole } from '../core/numbers.js';

export const DEFAULT_FTP_W = 150;
export const MINUS = '\u2212';
export const DASH = '–';

// ---- report ------------------------------------------------------------------------------------

// The test result in the report's form; the live outcome of finish_ride ({ftp_w, effort, …})
// is read too, since the just-finished report carries it as it came.
export function testOf(ftpTest) {
  if (ftpTest === null || typeof ftpTest !== 'object') return null;
  if (ftpTest.kind === 'invalid') return { kind: 'invalid', reason: ftpTest.reason ?? null };
  if (ftpTest.kind !== 'valid') return null;
  const ftpW = Number(ftpTest.ftpW ?? ftpTest.ftp_w);
  if (!Number.isFinite(ftpW)) return null;
  const bestMinuteW = Number(ftpTest.bestMinuteW ?? ftpTest.effort?.mean_w ?? 0) || 0;
  return { kind: 'valid', ftpW, bestMinuteW };
}

// The live outcome's ramp detail, when the report carries one (the ride just finished).
export function liveDetailOf(ftpTest) {
  if (ftpTest?.kind !== 'valid' || ftpTest.detail === null || typeof ftpTest.detail !== 'object') return null;
  return { meanW: Number(ftpTest.effort?.mean_w) || 0, rampBlocks: ftpTest.detail.ramp_blocks, end: ftpTest.detail.end };
}

const num = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const samplesOf = (report) => (Array.isArray(report?.samples) ? report.samples : []);
const blocksOf = (report) => (Array.isArray(report?.blocks) ? report.blocks : []);

// ---- title and kicker ----------------------------------------------------------------------------

// pacerName: the group's pacer of the ride just finished, or null.
export function titleOf(report, mode, pacerName = null) {
  if (report.workout) return { key: 'summary.workout_name', values: { name: report.workout.name ?? '' } };
  if (mode === 'history' && report.finished === false) return { key: 'summary.unfinished_ride' };
  if (mode !== 'history' && typeof pacerName === 'string' && pacerName !== '') return { key: 'summary.group_ride_with', values: { name: pacerName } };
  return { key: 'summary.free_ride' };
}

export function whenKey(hour) {
  if (hour >= 5 && hour <= 11) return 'shell.summaryStory.morning';
  if (hour >= 12 && hour <= 16) return 'shell.summaryStory.this_afternoon';
  if (hour >= 17 && hour <= 20) return 'shell.summaryStory.this_evening';
  return 'shell.summaryStory.tonight';
}

// ---- numbers -------------------------------------------------------------------------------------

export function rideClock(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

// The share of pedalled block time spent in target, or null when nothing was pedalled.
export function inTargetPercent(blocks) {
  let pedalled = 0;
  let inTarget = 0;
  for (const b of blocks) {
    pedalled += Number(b.pedalled_s) || 0;
    inTarget += Number(b.in_target_s) || 0;
  }
  return pedalled > 0 ? Math.round((inTarget / pedalled) * 100) : null;
}

// A ride that recorded nothing: zero totals, and its averages stand for no number at all.
export function isEmptyRide(report) {
  return samplesOf(report).length === 0 && !(Number(report.summary?.duration_s) > 0);
}

// The average power, or null when the ride has none to give.
export function averagePowerW(report) {
  return isEmptyRide(report) ? null : num(report.summary?.average_power_w);
}

// Each figure: id, label key, value as a number (null for "–"), digits, unit, and how to show it.
export function headlineNumbers(report) {
  const s = report.summary;
  const distance = { id: 'distance', label: 'rides.distance', value: num(s.distance_m) === null ? null : s.distance_m / 1000, digits: 1, unit: 'km' };
  const time = { id: 'time', label: 'rides.time', value: num(s.duration_s), clock: true, unit: '' };
  const power = { id: 'power', label: 'rides.avg_power', value: averagePowerW(report), digits: 0, unit: 'W' };
  if (report.workout) {
    const pct = inTargetPercent(blocksOf(report));
    const target = { id: 'target', label: 'shell.summaryStory.in_target', value: pct, digits: 0, unit: '%', onTarget: pct !== null && pct >= 80 };
    return [time, power, target, distance];
  }
  const climbed = { id: 'climbed', label: 'rideStory.climbed', value: num(s.elevation_gain_m), digits: 0, unit: 'm' };
  return [distance, time, climbed, power];
}

export function showNumber(figure, fraction = 1) {
  if (figure.value === null) return DASH;
  const v = figure.value * fraction;
  if (figure.clock) return rideClock(v);
  return (figure.digits ?? 0) > 0 ? decimal(v, figure.digits) : whole(v);
}

export function wattsPerKg(averageW, massKg) {
  if (num(averageW) === null || !(massKg > 0)) return null;
  return `${decimal(averageW / massKg, 1)} W/kg`;
}

// ---- periods -------------------------------------------------------------------------------------

// The start of the local day, week (from Monday) and month holding `unixS`.
export function periodStarts(unixS) {
  const d = new Date(unixS * 1000);
  const day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const weekday = (day.getDay() + 6) % 7;
  const week = new Date(day.getFullYear(), day.getMonth(), day.getDate() - weekday);
  const month = new Date(d.getFullYear(), d.getMonth(), 1);
  return { all: -Infinity, month: month.getTime() / 1000, week: week.getTime() / 1000 };
}

const sameRide = (row, report) =>
  (report.uid && row.uid === report.uid) || (report.rideId !== null && report.rideId !== undefined && row.id === report.rideId);

// The first period (all, month, week; or month, week for climbing) holding the ride, with at least
// one earlier ride, in which every earlier ride has a smaller value. Null when none.
export function longestPeriod(report, rows, field, nowUnixS, periods = ['all', 'month', 'week']) {
  const value = num(report.summary?.[field]);
  if (value === null || !Array.isArray(rows)) return null;
  const starts = periodStarts(nowUnixS);
  const started = report.startedAtUnixS;
  for (const period of periods) {
    if (started < starts[period]) continue;
    const earlier = rows.filter((row) => !sameRide(row, report) && row.started_at_unix_s < started && row.started_at_unix_s >= starts[period]);
    if (earlier.length === 0) continue;
    if (earlier.every((row) => num(row.summary?.[field]) !== null && row.summary[field] < value)) return period;
  }
  return null;
}

const LONGEST_LINE = { week: 'shell.summaryStory.longest_week', month: 'shell.summaryStory.longest_month', all: 'shell.summaryStory.longest_all' };
export const longestLineKey = (period) => LONGEST_LINE[period] ?? null;

const PERIOD_WORD = { all: 'shell.rideHighlights.ever', month: 'shell.rideHistory.this_month', week: 'shell.rideHistory.this_week_2' };

// ---- landmarks -----------------------------------------------------------------------------------

export const LANDMARKS = Object.freeze([
  ['shell.summaryStory.the_eiffel_tower', 330, 'paris'],
  ['shell.summaryStory.the_shard', 310, 'london'],
  ['shell.summaryStory.30_rockefeller_plaza', 259, 'nyc'],
  ['shell.summaryStory.st_paul_s_cathedral', 111, 'london'],
  ['shell.summaryStory.st_patrick_s_cathedral', 100, 'nyc'],
  ['shell.summaryStory.the_frauenkirche', 98.5, 'munich'],
  ['shell.summaryStory.the_elizabeth_tower', 96, 'london'],
  ['shell.summaryStory.alter_peter', 91, 'munich'],
  ['shell.summaryStory.the_neues_rathaus', 85, 'munich'],
  ['shell.summaryStory.the_plaza_hotel', 77, 'nyc'],
  ['shell.summaryStory.tower_bridge', 65, 'london'],
  ['shell.summaryStory.nelson_s_column', 52, 'london'],
  ['shell.summaryStory.the_arc_de_triomphe', 50, 'paris'],
  ['shell.summaryStory.the_friedensengel', 38, 'munich'],
  ['shell.summaryStory.the_siegestor', 29, 'munich'],
  ['shell.summaryStory.the_brandenburg_gate', 26, 'berlin'],
].map(([key, height, city]) => Object.freeze({ key, height, city })));

const ROAD_CITY = { 'paris-seine': 'paris', 'berlin-landmarks': 'berlin', 'munich-landmarks': 'munich', 'london-landmarks': 'london', 'nyc-central-park': 'nyc' };

// {key, values, labelKey} for the climb's comparison, or null. The label is a key of its own.
export function landmarkLine(climbM, roadId) {
  const climb = num(climbM);
  if (climb === null) return null;
  const smallest = Math.min(...LANDMARKS.map((l) => l.height));
  if (climb < smallest * 0.25) return null;
  const city = ROAD_CITY[roadId] ?? null;
  const mark = LANDMARKS.find((l) => (city === null || l.city === city) && climb >= l.height * 0.25);
  if (!mark) return { key: 'shell.summaryStory.storeys', values: { value: Math.max(2, Math.round(climb / 3)) } };
  const ratio = climb / mark.height;
  if (ratio < 0.375) return { key: 'shell.summaryStory.quarter_of', labelKey: mark.key };
  if (ratio < 0.625) return { key: 'shell.summaryStory.half_of', labelKey: mark.key };
  if (ratio < 0.875) return { key: 'shell.summaryStory.three_quarters_of', labelKey: mark.key };
  if (ratio < 1.125) return { key: null, labelKey: mark.key };
  return { key: 'shell.summaryStory.times', labelKey: mark.key, values: { times: decimal(ratio, 1) } };
}

// ---- highlights ----------------------------------------------------------------------------------

export function workKj(report) {
  const samples = samplesOf(report);
  if (samples.length > 0) return samples.reduce((sum, s) => sum + Math.max(0, Number(s.power_w) || 0), 0) / 1000;
  const avg = averagePowerW(report);
  const duration = num(report.summary?.duration_s);
  return avg === null || duration === null ? null : (avg * duration) / 1000;
}

function saddleTime(seconds) {
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return { key: 'shell.hub.min', values: { minutes } };
  return { text: `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}` };
}

// At most four entries: {id, figure, unit, title key, line {key, values} or {text}}.
export function highlights(report, rows, nowUnixS) {
  const out = [];
  const summary = report.summary;
  const known = Array.isArray(rows) ? rows : [];
  const longest = longestPeriod(report, known, 'distance_m', nowUnixS);
  if (longest !== null) {
    out.push({ id: 'longest', figure: km(summary.distance_m, 1), unit: 'km', title: 'shell.rideHighlights.longest_ride', line: { key: PERIOD_WORD[longest] } });
  }
  const climbing = longestPeriod(report, known, 'elevation_gain_m', nowUnixS, ['month', 'week']);
  if (climbing !== null) {
    out.push({ id: 'climbing', figure: whole(summary.elevation_gain_m), unit: 'm', title: 'shell.rideHighlights.most_climbing', line: { key: PERIOD_WORD[climbing] } });
  }
  const week = periodStarts(nowUnixS).week;
  if (report.startedAtUnixS >= week) {
    const others = known.filter((row) => !sameRide(row, report) && row.started_at_unix_s >= week);
    const count = others.length + 1;
    if (count >= 2) {
      const seconds = others.reduce((sum, row) => sum + (num(row.summary?.duration_s) ?? 0), 0) + (num(summary.duration_s) ?? 0);
      out.push({ id: 'week', figure: String(count), unit: '', title: 'shell.rideHighlights.rides_this_week', line: { key: 'shell.rideHighlights.in_the_saddle', inner: saddleTime(seconds) } });
    }
  }
  const kj = workKj(report);
  if (kj !== null) {
    const rounded = Math.round(kj);
    out.push({ id: 'work', figure: String(rounded), unit: 'kJ', title: 'shell.rideHighlights.work_done', line: { key: 'shell.rideHighlights.croissants', values: { croissants: Math.round(kj / 260) } } });
  }
  return out.slice(0, 4);
}

// ---- power bests ---------------------------------------------------------------------------------

// Bests worth a card: at least one has a power or a record to stand against.
export function bestsToShow(bests) {
  const list = Array.isArray(bests) ? bests : [];
  return list.some((b) => num(b.power_w) !== null || num(b.record_before_w) !== null) ? list : [];
}

export function bestsTitle(bests, mode) {
  const records = bests.filter((b) => b.outcome === 'new_record').length;
  if (records > 0) {
    if (mode === 'history') return records === 1 ? { key: 'shell.powerBests.set_a_record' } : { key: 'shell.powerBests.set_records', values: { records } };
    return records === 1 ? { key: 'shell.powerBests.a_new_record' } : { key: 'shell.powerBests.new_records', values: { records } };
  }
  if (bests.some((b) => b.outcome === 'first_record')) return { key: 'shell.powerBests.your_first_records' };
  return { key: 'shell.powerBests.this_ride_s_bests' };
}

// The tags and the line of one best: [{key, values, tag: true}].
export function bestNotes(best) {
  const record = num(best.record_before_w);
  if (num(best.power_w) === null) {
    return [record !== null ? { key: 'shell.powerBests.record_w', values: { record } } : { key: 'shell.powerBests.longer_than_this_ride' }];
  }
  if (best.outcome === 'new_record') {
    const notes = [{ key: 'shell.powerBests.record', tag: true }];
    if (record !== null) notes.push({ key: 'shell.powerBests.was_w', values: { record } });
    return notes;
  }
  if (best.outcome === 'first_record') return [{ key: 'shell.powerBests.first', tag: true }];
  return record !== null ? [{ key: 'shell.powerBests.record_w', values: { record } }] : [];
}

export function durationLabel(seconds) {
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.round(seconds / 60)} min`;
  return `${Math.round(seconds / 3600)} h`;
}

// ---- zones ---------------------------------------------------------------------------------------

export const ZONE_BOUNDS = Object.freeze([0, 560, 760, 910, 1060, 1210]);
export const ZONE_NAMES = Object.freeze(['Recovery', 'Endurance', 'Tempo', 'Threshold', 'VO2 max', 'Anaerobic']);

// The smallest whole watts whose thousandths of FTP round up to each bound.
export function zoneBoundsW(ftpW) {
  return ZONE_BOUNDS.map((bound) => (bound === 0 ? 0 : Math.ceil(((2 * bound - 1) * ftpW) / 2000)));
}

export function zoneOfPower(powerW, boundsW, ftpW) {
  if (!(ftpW > 0)) return 0;
  const p = Math.max(0, powerW);
  let zone = 0;
  for (let i = 1; i < boundsW.length; i++) if (p >= boundsW[i]) zone = i;
  return zone;
}

// Seconds per zone of the one-second samples, or null when they total under a minute.
export function timeInZones(samples, ftpW) {
  if (!(ftpW > 0)) return null;
  const seconds = [0, 0, 0, 0, 0, 0];
  for (const s of samples) {
    const thousandths = Math.floor((Math.max(0, Number(s.power_w) || 0) * 1000) / ftpW + 0.5);
    let zone = 0;
    for (let i = 1; i < ZONE_BOUNDS.length; i++) if (thousandths >= ZONE_BOUNDS[i]) zone = i;
    seconds[zone] += 1;
  }
  const total = seconds.reduce((a, b) => a + b, 0);
  return total >= 60 ? { seconds, total, minutes: seconds.map((s) => Math.round(s / 60)) } : null;
}

// ---- the story of a free ride --------------------------------------------------------------------

export const STORY_POINTS = 220;
export const PIN_GAP_PX = 130;
export const MAX_PIN_MIN_WIDTH_PX = 500;

// The 220 points: {index, elevation, zone, x (0..1), y (0..1 from the top)}; empty without samples.
export function storyPoints(samples, ftpW) {
  const n = samples.length;
  if (n === 0) return [];
  const bounds = zoneBoundsW(ftpW);
  const elevations = samples.map((s) => Number(s.elevation_m) || 0);
  const lo = Math.min(...elevations) - 6;
  const hi = Math.max(...elevations) + 6;
  const points = [];
  for (let d = 0; d < STORY_POINTS; d++) {
    const index = Math.floor((d / (STORY_POINTS - 1)) * (n - 1));
    const from = Math.max(0, index - 15);
    const to = Math.min(n - 1, index + 14);
    let sum = 0;
    for (let i = from; i <= to; i++) sum += Number(samples[i].power_w) || 0;
    const mean = Math.round(sum / (to - from + 1));
    const e = elevations[index];
    points.push({ index, elevation: e, zone: ftpW > 0 ? zoneOfPower(mean, bounds, ftpW) : 0, x: d / (STORY_POINTS - 1), y: 1 - 0.06 - ((e - lo) / (hi - lo)) * 0.82 });
  }
  return points;
}

function bestFiveMinutes(samples) {
  if (samples.length < 300) return null;
  let sum = 0;
  for (let i = 0; i < 300; i++) sum += Number(samples[i].power_w) || 0;
  let best = { start: 0, sum };
  for (let i = 300; i < samples.length; i++) {
    sum += (Number(samples[i].power_w) || 0) - (Number(samples[i - 300].power_w) || 0);
    if (sum > best.sum) best = { start: i - 299, sum };
  }
  return best;
}

// Up to three pins sorted by time: {id, index, x (px), label, lifted}.
export function storyPins(samples, powerBests, widthPx) {
  const n = samples.length;
  if (n === 0) return [];
  const xOf = (index) => (n > 1 ? (index / (n - 1)) * widthPx : 0);
  const pins = [];
  let low = Number(samples[0].elevation_m) || 0;
  let rise = { gain: 0, index: 0 };
  for (let i = 0; i < n; i++) {
    const e = Number(samples[i].elevation_m) || 0;
    low = Math.min(low, e);
    if (e - low > rise.gain) rise = { gain: e - low, index: i };
  }
  if (Math.round(rise.gain) >= 1) pins.push({ id: 'climb', index: rise.index, label: `+${whole(rise.gain)} m`, key: 'shell.rideStory.the_climb' });
  const five = bestFiveMinutes(samples);
  if (five !== null) {
    const known = (powerBests ?? []).find((b) => b.duration_s === 300 && num(b.start_t_s) !== null);
    const start = known ? Math.min(known.start_t_s, n - 300) : five.start;
    let sum = 0;
    for (let i = start; i < start + 300; i++) sum += Number(samples[i].power_w) || 0;
    pins.push({ id: 'best5', index: Math.min(n - 1, start + 150), label: `${whole(sum / 300)} W`, key: 'shell.rideStory.best_5_min' });
  }
  if (widthPx >= MAX_PIN_MIN_WIDTH_PX) {
    let max = 0;
    for (let i = 1; i < n; i++) if ((Number(samples[i].power_w) || 0) > (Number(samples[max].power_w) || 0)) max = i;
    pins.push({ id: 'max', index: max, label: `${Number(samples[max].power_w) || 0} W`, key: null, suffix: 'max' });
  }
  pins.sort((a, b) => a.index - b.index);
  // A lifted pin after a lifted one goes a level higher, so three close pins stay readable.
  let previous = null;
  for (const pin of pins) {
    pin.x = xOf(pin.index);
    pin.lifted = previous !== null && pin.x - previous.x < PIN_GAP_PX;
    pin.level = pin.lifted ? previous.level + 1 : 0;
    previous = pin;
  }
  return pins;
}

// ---- the story of a workout ----------------------------------------------------------------------

// Mean intensity weighted by pedalled time, or null when nothing was pedalled.
export function meanIntensity(blocks) {
  let pedalled = 0;
  let weighted = 0;
  for (const b of blocks) {
    const p = Number(b.pedalled_s) || 0;
    pedalled += p;
    weighted += p * (Number(b.intensity_pct) || 0);
  }
  return pedalled > 0 ? Math.round(weighted / pedalled) : null;
}

export function rampFigures(report, live) {
  const blocks = blocksOf(report);
  const planLast = Array.isArray(report.workout?.plan) ? report.workout.plan.length - 1 : Math.max(...blocks.map((b) => b.block_index), 0);
  const test = testOf(report.ftpTest);
  const rampBlocks = live && test?.kind === 'valid' ? live.rampBlocks : blocks.filter((b) => b.block_index > 0 && b.block_index < planLast).length;
  const full = blocks.filter((b) => b.pedalled_s >= b.extent_s).sort((a, b) => b.block_index - a.block_index)[0];
  return {
    rampBlocks,
    lastFullW: full ? full.target_from_w : null,
    bestMinuteW: test?.kind === 'valid' ? test.bestMinuteW : null,
  };
}

export function blockTarget(block, kind) {
  if (kind === 'free_ride') return { key: 'shell.workout.free_ride' };
  if (kind === 'all_out') return { key: 'shell.workout.all_out_2' };
  if (block.target_from_w === block.target_to_w) return { key: 'shell.workout.target_w', values: { target_from_w: block.target_from_w } };
  return { key: 'shell.workout.target_w_2', values: { target_from_w: block.target_from_w, target_to_w: block.target_to_w } };
}

export function inTargetOfBlock(block) {
  return block.pedalled_s > 0 ? Math.round((block.in_target_s / block.pedalled_s) * 100) : null;
}

// Clock ticks of the workout trace: every 600 s and the end when 120 s or more after the last.
export function clockTicks(durationS) {
  const ticks = [];
  for (let t = 0; t <= durationS; t += 600) ticks.push(t);
  if (durationS - ticks[ticks.length - 1] >= 120) ticks.push(durationS);
  return ticks;
}

export function segmentTime(ms) {
  const tenths = Math.round((Number(ms) || 0) / 100);
  const minutes = Math.floor(tenths / 600);
  const seconds = (tenths % 600) / 10;
  return `${minutes}:${decimal(seconds, 1).padStart(4, '0')}`;
}

// ---- the FTP card --------------------------------------------------------------------------------

const REASONS = {
  too_short: 'shell.ftpTest.the_ramp_ended_before_a',
  trainer_silent: 'shell.ftpTest.the_trainer_stopped_reporting_mid',
  erg_lost: 'shell.ftpTest.the_trainer_lost_its_grip',
  power_spike: 'shell.ftpTest.one_reading_was_far_above',
  ran_out: 'shell.ftpTest.the_ramp_reached_its_last',
  out_of_range: 'shell.ftpTest.that_result_would_put_your',
};
const ENDS = {
  done: 'shell.ftpTest.you_pressed_i_m_done',
  cadence_collapse: 'shell.ftpTest.your_cadence_fell_under_50',
  stopped: 'shell.ftpTest.you_stopped_pedalling',
  ride_ended: 'shell.ftpTest.the_ride_ended',
};
export const reasonKey = (reason) => REASONS[reason] ?? null;
export const endKey = (end) => ENDS[end] ?? null;

// The FTP the ride was ridden at.
export function riddenFtpW(report, mode, settingsFtpW) {
  if (report.workout) {
    if (mode === 'history') return Number(report.workout.riderFtpW) || 0;
    if (blocksOf(report).length > 0 && num(report.workout.riderFtpW) !== null) return report.workout.riderFtpW;
  }
  return settingsFtpW;
}

export function ftpChange(newW, riddenW) {
  const diff = newW - riddenW;
  const sign = diff >= 0 ? '+' : MINUS;
  const watts = Math.abs(diff);
  const percent = riddenW > 0 ? Math.round((watts / riddenW) * 100) : 0;
  return { sign, watts, percent, up: diff >= 0, big: riddenW > 0 && watts * 100 >= 15 * riddenW, text: `${sign}${watts} W · ${sign}${percent}%` };
}

// The card's form: null (no card), invalid, settled (history), offer or decided (just finished).
export function ftpCard({ report, mode, decision, settings, live }) {
  if (!report.summary) return null;
  const test = testOf(report.ftpTest);
  if (test === null) return null;
  const ridden = riddenFtpW(report, mode, settings.ftpW);
  if (test.kind === 'invalid') return { form: 'invalid', reasonKey: reasonKey(test.reason), stays: { key: 'summary.ftp_stays', values: { watts: ridden } } };
  if (mode === 'history') {
    const offer = report.ftpOffer;
    const line =
      offer === 'used'
        ? { key: 'summary.you_used', values: { used: test.ftpW, riding: ridden } }
        : offer === 'kept'
          ? { key: 'summary.you_kept_found', values: { kept: ridden, found: test.ftpW } }
          : { key: 'summary.no_decision_was_made_your', values: { riddenFtpW: ridden } };
    return { form: 'settled', lit: offer === 'used', line };
  }
  if (decision === 'used' || decision === 'kept') {
    const line = decision === 'used' ? { key: 'summary.ftp_is_now', values: { watts: test.ftpW } } : { key: 'summary.you_kept', values: { watts: ridden } };
    return { form: 'decided', lit: decision === 'used', line };
  }
  const change = ftpChange(test.ftpW, ridden);
  const caution = change.big
    ? settings.ftpSetByRider === false && ridden === DEFAULT_FTP_W
      ? { key: 'summary.your_ftp_was_the_w', values: { DEFAULT_FTP_W } }
      : { key: 'summary.a_first_test_on_a' }
    : null;
  const effort = live ? { key: 'summary.75_of_your_best_minute', values: { mean_w: live.meanW, riddenFtpW: ridden }, endKey: endKey(live.end) } : null;
  return { form: 'offer', ftpW: test.ftpW, riddenW: ridden, change, caution, effort };
}

// ---- layout --------------------------------------------------------------------------------------

export const BOARD_DELAYS_MS = Object.freeze({ hero: 0, numbers: 450, story: 900, decision: 1300, earned: 1500, power: 2000, highlights: 2300, zones: 2700 });
export const SCROLL_REVEAL_MS = 150;
export const SCROLL_REVEAL_SHARE = 0.35;

export function layoutOf(width, height) {
  if (height < 500) return 'swiped';
  if (width >= 900 && height >= 600) return 'board';
  return 'scrolled';
}

export const nowUnixS = (clock = Date.now) => Math.floor(clock() / 1000);
