// The heads-up display's model of a snapshot: numbers, rider rows, the road ahead, the workout
// panel, coaching and notices. Pure functions; texts come through the `t` handed in.

import countryCodes from '../../account/country-codes.json';
import { decimal, whole } from '../../core/numbers.js';

export const NONE = '–';
export const SELF_MISSING = 'a hud needs the self rider present';
const MINUS = '−';
const KNOWN_COUNTRIES = new Set(countryCodes);
const DRAFT_FULL = 0.55;
const UPRIGHT_ROW_LIMIT = 7;
const TICKS_PER_S = 20;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const clamp = (v, low, high) => Math.min(high, Math.max(low, v));
const sameId = (a, b) => a !== null && a !== undefined && b !== null && b !== undefined && String(a) === String(b);
const plainT = (key, values) => (values ? `${key} ${JSON.stringify(values)}` : key);

// Number formats: anything missing or not finite is "–".
export const formatWhole = (v) => (finite(v) ? whole(v) : NONE);
export const formatFixed = (v, digits) => (finite(v) ? decimal(v, digits) : NONE);

export function formatSigned(v, digits = 1) {
  if (!finite(v)) return NONE;
  const rounds = Math.abs(v) < 0.5 * 10 ** -digits;
  return (v < 0 && !rounds ? MINUS : '+') + decimal(Math.abs(v), digits);
}

export function formatClock(seconds) {
  if (!finite(seconds)) return NONE;
  const total = Math.max(0, Math.floor(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatBlockDistance(metres) {
  if (!finite(metres)) return NONE;
  if (metres < 1000) return `${whole(Math.ceil(metres))} m`;
  return `${decimal(Math.ceil(metres / 100) / 10, 1)} km`;
}

export function formatGap(seconds) {
  if (!finite(seconds)) return NONE;
  const size = Math.round(Math.abs(seconds));
  const text = formatClock(size);
  if (size === 0) return text;
  return (seconds > 0 ? '+' : '-') + text;
}

export function formatRidden(metres) {
  if (!finite(metres)) return NONE;
  const km = metres / 1000;
  return km >= 100 ? `${whole(km)}km` : `${decimal(Math.round(km * 10) / 10, 1)}km`;
}

// The pacers' colours by their place in the roster.
export const PACER_COLOURS = Object.freeze(['#ff9f1c', '#2ec4b6', '#e71d36', '#b388ff', '#ffd166', '#06d6a0']);
export function pacerColour(place) {
  return Number.isInteger(place) && place >= 0 ? PACER_COLOURS[place % PACER_COLOURS.length] : null;
}

export const RARITY_COLOURS = Object.freeze({
  stock: '#9aa3b2',
  club: '#3ddc84',
  pro: 'rgb(79, 179, 255)',
  grand_tour: '#b77bff',
  legend: '#f5c542',
});

function defaultCountryName(code) {
  try {
    return new Intl.DisplayNames(['en-GB'], { type: 'region', fallback: 'none' }).of(code) ?? code;
  } catch {
    return code;
  }
}

function ahead(own, other, loopM) {
  let d = other - own;
  if (loopM !== null) {
    d = ((d % loopM) + loopM) % loopM;
    if (d > loopM / 2) d -= loopM;
  }
  return d;
}

// One row per rider, largest gap first (the own rider counts as 0).
export function riderRows(snapshot, own, { route, roster = [], pacerId = null, t = plainT, countryName = defaultCountryName }) {
  const loopM = route?.loops === true && finite(route?.total_m) && route.total_m > 0 ? route.total_m : null;
  const names = snapshot.names ?? {};
  const levels = snapshot.levels ?? {};
  const ownSpeed = own.speed_ms;
  const rows = snapshot.riders.map((rider) => {
    const key = String(rider.id);
    const isSelf = sameId(rider.id, snapshot.self_id);
    const place = roster.findIndex((p) => sameId(p.id, rider.id));
    const inRoster = place >= 0;
    const isPacer = !isSelf && sameId(rider.id, pacerId);
    let name;
    if (isSelf) name = typeof names[key] === 'string' ? names[key] : t('hud.build.you');
    else if (inRoster && typeof roster[place].name === 'string') name = roster[place].name;
    else name = typeof names[key] === 'string' ? names[key] : t('hud.build.rider', { id: key });
    const gap_m = isSelf ? 0 : ahead(own.distance_m, rider.distance_m, loopM);
    const country = typeof rider.country === 'string' ? rider.country.toUpperCase() : null;
    const known = country !== null && KNOWN_COUNTRIES.has(country);
    return {
      id: rider.id,
      name,
      isSelf,
      isPacer,
      gap_m: isSelf ? null : gap_m,
      gap_s: isSelf ? null : finite(ownSpeed) && ownSpeed >= 1 ? gap_m / ownSpeed : null,
      w_per_kg: isSelf ? null : inRoster ? (roster[place].w_per_kg ?? null) : (rider.w_per_kg ?? null),
      distance_ridden_m: isSelf || inRoster ? null : (rider.distance_ridden_m ?? null),
      pacerAccent: inRoster && !isSelf ? pacerColour(place) : null,
      canRideOn: !isSelf && !inRoster,
      riderLevel: finite(levels[key]) ? levels[key] : null,
      flag: known ? `/flags/${country.toLowerCase()}.svg` : null,
      flagName: known ? countryName(country) : null,
      mark: typeof rider.set_mark === 'string' ? rider.set_mark : null,
      sortGap: gap_m,
    };
  });
  rows.sort((a, b) => b.sortGap - a.sortGap);
  return rows;
}

// Road-ahead samples over the next `km` kilometres from `from_m`.
export function roadAhead(route, from_m, km) {
  const window = km * 1000;
  const total = route.total_m;
  const loopM = route.loops === true && total > 0 ? total : null;
  const reach = loopM === null ? Math.max(0, Math.min(window, total - from_m)) : window;
  const offsets = new Set([0]);
  const step = window / 80;
  for (let k = 1; k * step < reach; k += 1) offsets.add(k * step);
  if (loopM !== null) {
    const firstBoundary = (Math.floor(from_m / loopM) + 1) * loopM - from_m;
    for (let at = firstBoundary; at < reach; at += loopM) offsets.add(at);
  }
  offsets.add(reach);
  const startLap = loopM === null ? 0 : Math.floor(from_m / loopM);
  const climbPerLap = loopM === null ? 0 : netClimb(route);
  const samples = [...offsets]
    .sort((a, b) => a - b)
    .map((offset) => {
      const d = from_m + offset;
      const lap = loopM === null ? 0 : Math.floor(d / loopM) - startLap;
      return {
        fraction: window > 0 ? offset / window : 0,
        offset_m: offset,
        gradient: route.gradientAt(d),
        elevation_m: route.elevationAt(d) + lap * climbPerLap,
      };
    });
  const lowest = Math.min(...samples.map((s) => s.elevation_m));
  const highest = Math.max(...samples.map((s) => s.elevation_m));
  const range = Math.max(highest - lowest, 30);
  for (const s of samples) s.y = 1 - (0.12 + (0.83 * (s.elevation_m - lowest)) / range);
  const bands = [];
  for (let i = 1; i < samples.length; i += 1) {
    const a = samples[i - 1];
    const b = samples[i];
    const run = b.offset_m - a.offset_m;
    const grade = run > 0 ? ((b.elevation_m - a.elevation_m) / run) * 100 : a.gradient;
    bands.push({ from: a, to: b, grade, colour: gradeColour(grade) });
  }
  const tickStep = window <= 1000 ? 250 : window <= 2000 ? 500 : 1000;
  const last = samples[samples.length - 1].offset_m;
  const ticks = [];
  for (let at = tickStep; at < window && at <= last; at += tickStep) {
    ticks.push({ offset_m: at, fraction: at / window, label: `${at / 1000} km` });
  }
  return { window_m: window, samples, lowest, range, bands, ticks };
}

function netClimb(route) {
  if (finite(route.netClimb_m)) return route.netClimb_m;
  const end = route.elevationAt(route.total_m - 1e-6);
  const start = route.elevationAt(0);
  return finite(end) && finite(start) ? end - start : 0;
}

export function gradeColour(grade) {
  if (grade <= 0) return '#3a9d5c';
  if (grade < 4) return '#8ab93a';
  if (grade < 8) return '#d9a92b';
  if (grade < 12) return '#d9702b';
  return '#c23b3b';
}

// The route strip: 40 even samples into a 200 × 40 box, lowest to highest.
export function routeStrip(route, fraction) {
  const points = [];
  for (let i = 0; i < 40; i += 1) {
    const d = route.total_m * (i / 39);
    points.push(route.elevationAt(route.loops && i === 39 ? route.total_m - 1e-6 : d));
  }
  const low = Math.min(...points);
  const span = Math.max(...points) - low;
  const path = points
    .map((e, i) => `${((i / 39) * 200).toFixed(1)},${(span > 0 ? 40 - ((e - low) / span) * 40 : 40).toFixed(1)}`)
    .join(' ');
  return { points: path, marker: clamp(finite(fraction) ? fraction : 0, 0, 1) * 200 };
}

// The window of rows around the own rider for `capacity` rows, at most `limit` riders.
export function riderWindow(rows, capacity, upright = false) {
  const room = Math.max(1, Math.floor(finite(capacity) ? capacity : 1));
  const limit = upright ? UPRIGHT_ROW_LIMIT : Infinity;
  const self = Math.max(0, rows.findIndex((r) => r.isSelf));
  const n = rows.length;
  if (n <= room && n <= limit) return { rows, hiddenAbove: 0, hiddenBelow: 0 };
  const fits = (a, b) => {
    const markers = (a < self ? 1 : 0) + (b < n - 1 - self ? 1 : 0);
    return 1 + a + b + markers <= room && 1 + a + b <= limit;
  };
  let above = Math.min(1, self);
  let below = Math.min(1, n - 1 - self);
  while ((above > 0 || below > 0) && !fits(above, below)) {
    if (below > 0 && below >= above) below -= 1;
    else above -= 1;
  }
  for (;;) {
    const leftAbove = self - above;
    const leftBelow = n - 1 - self - below;
    let a = above;
    let b = below;
    if (leftAbove > 0 && (leftBelow === 0 || above <= below)) a += 1;
    else if (leftBelow > 0) b += 1;
    else break;
    if (!fits(a, b)) break;
    above = a;
    below = b;
  }
  return { rows: rows.slice(self - above, self + below + 1), hiddenAbove: self - above, hiddenBelow: n - 1 - self - below };
}

// The coaching line of a cue, or null.
export function coachingLine(cue, { ftpTest = false, t = plainT } = {}) {
  switch (cue?.kind) {
    case 'spiral_release_easing':
      return t('hud.coaching.spin_up_target_eased_to', { eased_w: cue.eased_w, recovery_rpm: cue.recovery_rpm });
    case 'spiral_release_ramping_back':
      return t('hud.coaching.back_to_target');
    case 'near_release': {
      const base = t('hud.coaching.cadence_up_erg_gets_heavier', { trigger_rpm: cue.trigger_rpm, cadence_rpm: cue.cadence_rpm });
      return ftpTest ? t('hud.coaching.press_d_when_you_re', { base }) : base;
    }
    case 'under_target_erg_off':
      return t('hud.coaching.under_target_w', { target_w: cue.target_w });
    case 'countdown':
      return t('hud.coaching.next_block_in_s_w', { seconds_left: cue.seconds_left, next_watts: cue.next_watts });
    case 'cadence_cue_missed':
      return cue.low_rpm === cue.high_rpm
        ? t('hud.coaching.cadence_rpm_you_re_at', { low_rpm: cue.low_rpm, cadence_rpm: cue.cadence_rpm })
        : t('hud.coaching.cadence_rpm_you_re_at_2', { low_rpm: cue.low_rpm, high_rpm: cue.high_rpm, cadence_rpm: cue.cadence_rpm });
    case 'ramp_starts_in':
      return t('hud.coaching.ramp_starts_in_s_w', { seconds: cue.seconds, first_w: cue.first_w });
    case 'ramp_ended':
      return t('hud.coaching.ramp_ended_cool_down_or');
    case 'block_cue':
      return typeof cue.message === 'string' ? cue.message : null;
    case 'max_effort':
      return t('hud.coaching.all_out');
    case 'free_ride':
      return t('hud.coaching.free_ride_the_road_sets');
    case 'complete':
      return t('hud.coaching.workout_complete_keep_riding_or');
    default:
      return null;
  }
}

const ZONE_NAMES = Object.freeze({
  recovery: 'Recovery',
  endurance: 'Endurance',
  tempo: 'Tempo',
  threshold: 'Threshold',
  vo2_max: 'VO2 max',
  anaerobic: 'Anaerobic',
});

function blockIntensity(block) {
  if (block?.kind === 'power') {
    const top = Math.max(block.from_permille ?? 0, block.to_permille ?? block.from_permille ?? 0);
    return Math.min(1, top / 1000 / 1.6);
  }
  return block?.kind === 'max_effort' ? 1.5 / 1.6 : 0.5 / 1.6;
}

function cadenceText(cue, t) {
  if (!cue) return '';
  return cue.low_rpm === cue.high_rpm
    ? t('shell.workout.rpm', { low_rpm: cue.low_rpm })
    : t('shell.workout.rpm_2', { low_rpm: cue.low_rpm, high_rpm: cue.high_rpm });
}

// The workout panel: header, block profile, step line and time in target.
export function workoutPanel(state, definition, { t = plainT } = {}) {
  const test = state.ftp_test ?? null;
  let phase = null;
  if (test) {
    // The cool-down follows the ramp whatever ended it, a lost ERG included, so the block decides.
    if (test.ramp_block !== null && test.ramp_block !== undefined) phase = t('rideHud.block', { ramp_block: test.ramp_block });
    else if (state.block_index === 0) phase = t('rideHud.warmup');
    else phase = t('rideHud.cooldown');
  }
  const total_s = finite(state.total_ticks) ? state.total_ticks / TICKS_PER_S : null;
  // The ramp test has no total: its panel is as long as the part of the test it shows.
  const length_s = test ? (finite(test.shown_ticks) && test.shown_ticks > 0 ? test.shown_ticks / TICKS_PER_S : null) : total_s;
  const clock = phase === null ? `${formatClock(state.clock_ticks / TICKS_PER_S)} / ${total_s === null ? NONE : formatClock(total_s)}` : null;

  const all = Array.isArray(definition?.blocks) ? definition.blocks : [];
  let shown = all.map((block, index) => ({ block, index }));
  if (test && all.length > 2) {
    const middle = shown.slice(1, -1).slice(0, test.shown_ramp_blocks ?? 0);
    shown = [shown[0], ...middle, shown[shown.length - 1]];
  }
  const width = (b) => (b.duration_s > 0 ? b.duration_s : (b.distance_m ?? 0));
  const span = shown.reduce((sum, s) => sum + width(s.block), 0) || 1;
  // The ramp's bars are counted by position: past the shown steps the last bar is the current one.
  const current = test ? Math.min(state.block_index, shown.length - 1) : null;
  const bars = shown.map(({ block, index }, position) => ({
    width: width(block) / span,
    height: blockIntensity(block),
    zone: block.zone ?? (block.kind === 'max_effort' ? 'anaerobic' : null),
    done: test ? position < current : index < state.block_index,
    now: test ? position === current : index === state.block_index,
  }));

  const left = finite(state.block_distance_left_m)
    ? t('rideHud.distance_to_go', { distance: formatBlockDistance(state.block_distance_left_m) })
    : formatClock(state.block_time_left_ticks / TICKS_PER_S);
  const currentBlock = all[state.block_index] ?? null;
  let target;
  if (state.complete) target = t('rideHud.complete');
  else if (currentBlock?.kind === 'free') target = t('rides.free_ride');
  else if (currentBlock?.kind === 'max_effort') target = t('shell.workout.all_out');
  else if (!finite(state.target_w)) target = NONE;
  else target = `${state.target_w} W` + (state.cadence_cue ? ` · ${cadenceText(state.cadence_cue, t)}` : '');
  let zoneLine = ZONE_NAMES[state.zone] ?? '';
  const set = state.set_position;
  if (set) {
    const interval = t(set.part === 'off' ? 'rideHud.interval_recover' : 'rideHud.interval', { repeat: set.repeat, of: set.of });
    zoneLine = zoneLine ? `${zoneLine} · ${interval}` : interval;
  }
  const next = all[state.block_index + 1] ?? null;
  let nextLine;
  if (next === null && !finite(state.next_target_w)) nextLine = t('rideHud.last_block');
  else {
    const what =
      next?.kind === 'free' ? t('rides.free_ride') : next?.kind === 'max_effort' ? t('shell.workout.all_out') : finite(state.next_target_w) ? `${state.next_target_w} W` : NONE;
    const length = finite(state.next_distance_m)
      ? formatBlockDistance(state.next_distance_m)
      : finite(state.next_duration_ticks)
        ? formatClock(state.next_duration_ticks / TICKS_PER_S)
        : null;
    nextLine = length === null ? what : `${what} · ${length}`;
  }
  const permille = state.time_in_target_permille;
  return {
    name: definition?.name ?? '',
    phase,
    clock,
    total_s,
    length_s,
    bars,
    cursor: length_s ? clamp(state.clock_ticks / TICKS_PER_S / length_s, 0, 1) : 0,
    left,
    target,
    zoneLine,
    zone: state.zone ?? null,
    nextLine,
    inTargetPct: finite(permille) ? permille / 10 : null,
    inTargetText: finite(permille) ? `${Math.round(permille / 10)}%` : NONE,
  };
}

// The view model of one snapshot; throws SELF_MISSING without the own rider.
export function buildViewModel(snapshot, ctx) {
  const { route, settings = {} } = ctx;
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const own = riders.find((r) => sameId(r.id, snapshot.self_id));
  if (!own) throw new Error(SELF_MISSING);
  const t = ctx.t ?? plainT;
  const total = finite(route?.total_m) ? route.total_m : 0;
  const mass = settings.riderMassKg;
  const progress = snapshot.ride_progress ?? null;
  const rows = riderRows({ ...snapshot, riders }, own, { ...ctx, t });
  const gears = snapshot.gears
    ? { gear: snapshot.gears.gear, erg: snapshot.gears.erg === true, hint: snapshot.gears.hint === true, atLimit: snapshot.gears.at_limit ?? null }
    : null;
  const names = snapshot.names ?? {};
  return {
    power_w: own.power_w,
    cadence_rpm: own.cadence_rpm,
    gradient_pct: own.gradient,
    speed_kmh: finite(own.speed_ms) ? own.speed_ms * 3.6 : null,
    distance_km: finite(snapshot.distance_ridden_m) ? snapshot.distance_ridden_m / 1000 : null,
    lapDistance_km: finite(own.distance_m) ? own.distance_m / 1000 : null,
    w_per_kg: finite(mass) && mass > 0 && finite(own.power_w) ? own.power_w / mass : 0,
    average_power_w: snapshot.average_power_w ?? null,
    draftSaved_w: snapshot.draft_saved_w ?? null,
    heartRateBpm: snapshot.heart_rate_bpm ?? null,
    heartRateMonitorPaired: snapshot.heart_rate_monitor_paired === true,
    workout: snapshot.workout ?? null,
    trainerLimitPct: snapshot.trainer_limit_pct ?? null,
    riderLevelReached: snapshot.rider_level_reached ?? null,
    draftFraction: finite(snapshot.draft_cut) ? clamp(snapshot.draft_cut / 255 / DRAFT_FULL, 0, 1) : 0,
    elapsed_s: snapshot.t,
    lap: route?.loops === true && total > 0 && finite(snapshot.distance_ridden_m) ? Math.floor(snapshot.distance_ridden_m / total) + 1 : null,
    routeFraction: total > 0 ? clamp(own.distance_m / total, 0, 1) : 0,
    gears,
    earning: progress,
    towNotice: towNotice(progress, t),
    rideOnsReceived: (Array.isArray(snapshot.ride_ons_received) ? snapshot.ride_ons_received : []).map((id) => ({
      id,
      name: rows.find((r) => sameId(r.id, id))?.name ?? (typeof names[String(id)] === 'string' ? names[String(id)] : t('hud.build.rider', { id: String(id) })),
    })),
    gradientAhead: route && total > 0 ? roadAhead(route, own.distance_m, settings.roadAheadKm ?? 2) : null,
    riders: rows,
  };
}

export function towNotice(progress, t = plainT) {
  const left = progress?.tow_remaining_s;
  if (!finite(left) || left <= 0) return null;
  return left <= 5 ? t('hud.tow.auto_follow_ends_in', { towRemainingS: left }) : t('hud.tow.following');
}

// The earning lines, or null when there is nothing to show.
export function earningLines(progress, t = plainT) {
  if (!progress) return null;
  const { ride_xp = 0, ride_cols = 0, boost_percent = 0, boost_remaining_s = 0, earning_paused = false, earning_capped = false } = progress;
  if (!ride_xp && !ride_cols && !boost_percent && !earning_paused && !earning_capped) return null;
  return {
    xp: ride_xp,
    cols: ride_cols,
    boost: boost_percent > 0 ? `+${boost_percent}% · ${formatClock(boost_remaining_s)}` : null,
    paused: earning_paused ? t('hud.earning.paused') : null,
    capped: earning_capped && !earning_paused ? t('hud.earning.capped') : null,
  };
}

export const EMPTY_NOTICES = Object.freeze({ gapShown: false, gap: null, tow: null, earning: null });

// Carries the notices from one view model to the next: the pacer gap's hysteresis, tow and earning.
export function reduceNotices(before, vm, t = plainT) {
  const tow = vm.towNotice;
  const towRunning = finite(vm.earning?.tow_remaining_s) && vm.earning.tow_remaining_s > 0;
  const pacer = vm.riders.find((r) => r.isPacer);
  const gap = pacer?.gap_s;
  let gapShown = false;
  let line = null;
  if (!towRunning && finite(gap)) {
    const size = Math.abs(gap);
    gapShown = before.gapShown ? size >= 7 && size <= 31 : size >= 8 && size <= 30;
    if (gapShown) {
      const seconds = Math.round(size);
      line =
        gap > 0
          ? { head: t('hud.gapNotice.s_behind_your_pacer', { seconds }), tail: t('hud.gapNotice.dig_in_to_get_back') }
          : { head: t('hud.gapNotice.s_ahead_of_your_pacer', { seconds }), tail: t('hud.gapNotice.ease_off_to_ride_with') };
    }
  }
  return { gapShown, gap: line, tow, earning: earningLines(vm.earning, t) };
}

// A snapshot that cannot become a view model leaves the previous one showing.
export function nextViewModel(previous, snapshot, ctx) {
  try {
    return buildViewModel(snapshot, ctx);
  } catch {
    return previous;
  }
}
