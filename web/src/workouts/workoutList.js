// What the workouts room shows of its list, as plain functions: the shown workout, the filtered and
// sorted grid, the rail's counts, card and block texts at the rider's FTP, the workout road and the
// start refusal. Texts come back as [key, values] pairs or through the `t` handed in.

import { canRide, cannotHoldPower, defaultWorkoutRoad } from '../core/ride-rules.js';
import { km } from '../core/numbers.js';

export const RAMP_TEST_ID = 'builtin:ftp-ramp-test';
const IMPORTED = 'imported:';

export const CATEGORIES = Object.freeze([
  { word: 'recovery', label: 'shell.hub.recovery', description: 'shell.hub.legs_only_keep_it_light' },
  { word: 'endurance', label: 'shell.hub.endurance', description: 'shell.hub.steady_zone_2_the_base' },
  { word: 'tempo', label: 'shell.workout.tempo', description: 'shell.hub.comfortably_hard_you_could_talk' },
  { word: 'sweet_spot', label: 'shell.workout.sweet_spot', description: 'shell.hub.just_under_threshold_the_most' },
  { word: 'threshold', label: 'shell.workout.threshold', description: 'shell.hub.long_efforts_at_your_ftp' },
  { word: 'vo2_max', label: 'shell.workout.vo2_max', description: 'shell.hub.short_sharp_efforts_that_lift' },
  { word: 'anaerobic', label: 'shell.workout.anaerobic', description: 'shell.hub.punchy_attacks_above_vo2max_with' },
  { word: 'sprint', label: 'editor.editor.sprint', description: 'shell.hub.a_few_all_out_kicks' },
  { word: 'test', label: 'shell.workout.test', description: 'shell.hub.finds_your_ftp_so_every' },
]);

const categoryOf = (word) => CATEGORIES.find((c) => c.word === word) ?? null;
export const categoryLabelKey = (word) => categoryOf(word)?.label ?? null;
export const categoryDescriptionKey = (word) => categoryOf(word)?.description ?? 'shell.hub.your_own_workout_imported';

export const isImported = (item) => typeof item?.id === 'string' && item.id.startsWith(IMPORTED);

export const featuredFirst = (list) => [...list.filter((w) => w.featured === true), ...list.filter((w) => w.featured !== true)];

// The chosen workout, else the first of the featured-first order, else null.
export function shownWorkout(list, chosenId) {
  return list.find((w) => w.id === chosenId) ?? featuredFirst(list)[0] ?? null;
}

const SORT_KEYS = {
  duration: (w) => w.duration_s,
  tss: (w) => w.training_stress,
};

// The grid: kind and source filters, then the query against the name or the category's label,
// then featured first and a stable sort. `t` gives labels in the current language.
export function gridWorkouts(list, { kind = 'any', source = 'all', query = '', sort = 'suggested' }, { t, locale } = {}) {
  const needle = query.trim().toLowerCase();
  const kept = list.filter((w) => {
    if (kind !== 'any' && w.category !== kind) return false;
    if (source === 'yours' && !isImported(w)) return false;
    if (needle === '') return true;
    const label = w.category ? t(categoryLabelKey(w.category)) : '';
    return String(w.name).toLowerCase().includes(needle) || label.toLowerCase().includes(needle);
  });
  const ordered = featuredFirst(kept);
  if (sort === 'name') {
    const collator = new Intl.Collator(locale, { sensitivity: 'base' });
    return ordered.sort((a, b) => collator.compare(a.name, b.name));
  }
  const key = SORT_KEYS[sort];
  return key ? ordered.sort((a, b) => key(a) - key(b)) : ordered;
}

// The rail's buttons with their counts; kinds in the fixed category order, only those listed.
export function railCounts(list) {
  const kinds = [{ id: 'any', label: 'settings.tunePicker.all', count: list.length }];
  for (const c of CATEGORIES) {
    const count = list.filter((w) => w.category === c.word).length;
    if (count > 0) kinds.push({ id: c.word, label: c.label, count });
  }
  const sources = [
    { id: 'all', label: 'settings.tunePicker.all', count: list.length },
    { id: 'yours', label: 'shell.hub.yours', count: list.filter(isImported).length },
  ];
  return { kinds, sources };
}

// The empty line under an empty grid of a list that is not empty.
export function emptyLine(list, grid, query) {
  if (list.length === 0 || grid.length > 0) return null;
  return query.trim() === '' ? ['shell.hub.nothing_here'] : ['shell.hub.nothing_matches', { query }];
}

export function timeText(item) {
  const minutes = Math.round((item.duration_s ?? 0) / 60);
  return item.partial ? ['shell.workout.about_min', { minutes }] : ['shell.workout.min', { minutes }];
}

export function stressText(item) {
  return item.partial ? ['shell.workout.about', { trainingStress: item.training_stress }] : [null, String(item.training_stress)];
}

const tr = (t, [key, values]) => (key === null ? values : t(key, values));

// "{time} · {stress} TSS", then the category's label when there is one.
export function cardMeta(item, t) {
  const parts = [tr(t, timeText(item)), `${tr(t, stressText(item))} TSS`];
  if (item.category) parts.push(t(categoryLabelKey(item.category)));
  return parts.join(' · ');
}

export function figures(item, ftpW, t) {
  return {
    time: tr(t, timeText(item)),
    stress: tr(t, stressText(item)),
    avg: `${Math.round(((item.intensity_factor_permille ?? 0) * ftpW) / 1000)} W`,
  };
}

// round(permille × FTP ÷ 1000) with halves up, in whole numbers so that 187.5 cannot become 187.
export const wattsOf = (permille, ftpW) => Math.floor((2 * permille * ftpW + 1000) / 2000);

export function lengthText(seconds) {
  const whole = Math.max(0, Math.round(seconds ?? 0));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

function targetText(block, ftpW, t) {
  if (block.kind === 'free') return t('rides.free_ride');
  if (block.kind === 'max_effort') return t('shell.workout.all_out');
  const from = wattsOf(block.from_permille ?? 0, ftpW);
  const to = wattsOf(block.to_permille ?? block.from_permille ?? 0, ftpW);
  return from === to ? `${from} W` : `${from} → ${to} W`;
}

function cadenceText(cue, t) {
  if (!cue) return '';
  return cue.low_rpm === cue.high_rpm
    ? t('shell.workout.rpm', { low_rpm: cue.low_rpm })
    : t('shell.workout.rpm_2', { low_rpm: cue.low_rpm, high_rpm: cue.high_rpm });
}

// A set of intervals shows its first on block, its first off block and one repeat row.
export function blockRows(blocks, ftpW, t) {
  const rows = [];
  for (const block of blocks ?? []) {
    const set = block.set_position;
    if (set && set.repeat > 1) {
      if (set.repeat === 2 && set.part === 'on') rows.push({ repeat: true, text: t('workouts.repeated', { of: set.of }) });
      continue;
    }
    rows.push({ repeat: false, length: lengthText(block.duration_s), target: targetText(block, ftpW, t), cadence: cadenceText(block.cadence_cue, t) });
  }
  return rows;
}

export const ZONE_COLOURS = Object.freeze({
  recovery: '#6b7280',
  endurance: '#3b82f6',
  tempo: '#22c55e',
  threshold: '#eab308',
  vo2_max: '#f97316',
  anaerobic: '#ef4444',
});

// One bar per block: width share by duration (distance for a distance block), height with 160 % of
// FTP filling the row, the zone's colour, or null for a free block's stripes.
export function shapeBars(blocks) {
  const list = blocks ?? [];
  const extent = (b) => (b.duration_s > 0 ? b.duration_s : (b.distance_m ?? 0));
  const total = list.reduce((sum, b) => sum + extent(b), 0) || 1;
  return list.map((b) => {
    let h;
    if (b.kind === 'power') h = Math.max(b.from_permille ?? 0, b.to_permille ?? 0) / 1000;
    else h = b.kind === 'max_effort' ? 1.5 : 0.5;
    const colour = b.kind === 'max_effort' ? ZONE_COLOURS.anaerobic : b.kind === 'free' ? null : (ZONE_COLOURS[b.zone] ?? ZONE_COLOURS.recovery);
    return { width: extent(b) / total, height: Math.min(1, h / 1.6), colour };
  });
}

// The room's roads: the live ones (all when the list is null) that have a world or are filmed.
export function roomRoads(routes, liveRoadIds) {
  return (routes ?? []).filter((r) => (liveRoadIds === null || liveRoadIds.includes(r.id)) && canRide(r));
}

export const workoutRoad = (roads, settingId) => defaultWorkoutRoad(roads, settingId);

export function ridersOut(board, roadId) {
  return (board ?? []).filter((line) => line?.route_id === roadId).length;
}

// The first reason the start button is refused, as a key, or null.
export function startRefusal({ shown, road, trainer }) {
  if (!shown) return 'shell.hub.no_workout_to_ride_yet';
  if (!road) return 'shell.hub.choose_a_road_to_ride';
  if (shown.ftp_test != null && cannotHoldPower(trainer)) return 'shell.ftpTest.ramp_requires_erg';
  return null;
}

// A rider counts as having ridden a ramp test until the list says otherwise.
export function everRanRampTest(rides) {
  if (!Array.isArray(rides)) return true;
  return rides.some((ride) => ride?.ftp_test_protocol != null);
}

// Road workouts: "{km} km" from the blocks' distances, then the category's label.
export function roadWorkoutMeta(item, t) {
  const metres = (item.blocks ?? []).reduce((sum, b) => sum + (b.distance_m ?? 0), 0);
  const distance = `${km(metres, 1)} km`;
  return item.category ? `${distance} · ${t(categoryLabelKey(item.category))}` : distance;
}
