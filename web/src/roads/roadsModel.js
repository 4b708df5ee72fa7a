// What the roads room shows of its roads, as plain functions: the rail's sections and the filtered,
// sorted grid, a card's line and profile, the scenery and hilliness classes, the groups out on a
// road, and the refusal of a start.

import { sceneryOf } from '../core/gate.js';
import { groupKey, lapFraction, wattsFor } from '../groups/groups-rules.js';
import { canRide } from '../core/ride-rules.js';
import { decimal, km, whole } from '../core/numbers.js';

// What the roads room shows of the road list, as plain functions: the kept roads, their hilliness
// and scenery, the rail, the filtered and sorted grid, the profile drawing, the groups out on a road
// and the go button's state. Texts come back as [key, values] pairs or through the `t` handed in.

// Scenery classes in display order: label key, card accent and the two colours of the card art.
export const SCENERY_CLASSES = Object.freeze([
  { id: 'paris', label: 'shell.hub.paris', accent: '#f2c48d', art: ['#6b5a7a', '#c9925f'] },
  { id: 'berlin', label: 'shell.hub.berlin', accent: '#9fb4d9', art: ['#3a4660', '#7a8aa8'] },
  { id: 'munich', label: 'shell.hub.munich', accent: '#a5dcc4', art: ['#3f6a60', '#b0705a'] },
  { id: 'town', label: 'shell.hub.town', accent: '#f0b27a', art: ['#4b3a52', '#b5765a'] },
  { id: 'arena', label: 'shell.hub.arena', accent: '#ff4fd8', art: ['#1c0b3a', '#5b1f86'] },
  { id: 'mountains', label: 'shell.hub.mountains', accent: '#b6e07a', art: ['#2f5a3a', '#8fb06a'] },
  { id: 'lake', label: 'shell.hub.lake', accent: '#7fd3e6', art: ['#25506a', '#6aa6a0'] },
  { id: 'coast', label: 'shell.hub.coast', accent: '#ffd27f', art: ['#1f5f7f', '#e2b06c'] },
]);

export const HILLINESS = Object.freeze([
  { id: 'flat', label: 'shell.hub.flat', weight: 0.12 },
  { id: 'rolling', label: 'shell.hub.rolling', weight: 0.45 },
  { id: 'climb', label: 'editor.editor.climb', weight: 1 },
]);

export const SORTS = Object.freeze([
  { value: 'suggested', label: 'shell.hub.sort_suggested' },
  { value: 'length', label: 'shell.hub.length' },
  { value: 'climbing', label: 'shell.hub.climbing' },
  { value: 'name', label: 'editor.editor.name' },
]);

const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// The roads the room lists: all of them, or only those the live list names when there is one.
export function keptRoads(routes, liveRoadIds) {
  const roads = Array.isArray(routes) ? routes.filter((r) => r !== null && typeof r === 'object') : [];
  return Array.isArray(liveRoadIds) ? roads.filter((r) => liveRoadIds.includes(r.id)) : roads;
}

export function hillinessOf(road) {
  const distance = number(road?.distance_m);
  if (!(distance > 0)) return 'flat';
  const perKm = number(road?.elevation_gain_m) / (distance / 1000);
  if (perKm < 8) return 'flat';
  return perKm < 20 ? 'rolling' : 'climb';
}

const hilliness = (road) => HILLINESS.find((h) => h.id === hillinessOf(road));
export const hillinessLabel = (road) => hilliness(road).label;

export const sceneryClass = (road) => SCENERY_CLASSES.find((c) => c.id === sceneryOf(road?.id));

// The rail's two sections with their counts; scenery classes without a road are left out.
export function railSections(roads) {
  const hills = [{ id: 'all', label: 'settings.tunePicker.all', count: roads.length }];
  for (const h of HILLINESS) hills.push({ id: h.id, label: h.label, count: roads.filter((r) => hillinessOf(r) === h.id).length });
  const scenery = [];
  for (const c of SCENERY_CLASSES) {
    const count = roads.filter((r) => sceneryOf(r.id) === c.id).length;
    if (count > 0) scenery.push({ id: c.id, label: c.label, count });
  }
  return { hilliness: hills, scenery };
}

function keptByFilter(road, filter) {
  if (filter === 'all') return true;
  if (HILLINESS.some((h) => h.id === filter)) return hillinessOf(road) === filter;
  return sceneryOf(road.id) === filter;
}

const SORT_KEYS = {
  length: (r) => number(r.distance_m),
  climbing: (r) => number(r.elevation_gain_m),
};

// The grid: filter, then the search against the name or the scenery label, then the sort.
export function gridRoads(roads, { filter = 'all', query = '', sort = 'suggested' }, { t, locale } = {}) {
  const needle = query.trim().toLowerCase();
  const kept = roads.filter((road) => {
    if (!keptByFilter(road, filter)) return false;
    if (needle === '') return true;
    const label = t(sceneryClass(road).label);
    return String(road.name ?? '').toLowerCase().includes(needle) || label.toLowerCase().includes(needle);
  });
  if (sort === 'name') {
    const collator = new Intl.Collator(locale, { sensitivity: 'base' });
    return kept.sort((a, b) => collator.compare(String(a.name ?? ''), String(b.name ?? '')));
  }
  const key = SORT_KEYS[sort];
  return key ? kept.sort((a, b) => key(a) - key(b)) : kept;
}

// The text under an empty grid of a list that is not empty.
export function emptyText(roads, grid, query) {
  if (roads.length === 0 || grid.length > 0) return null;
  return query.trim() === '' ? ['shell.hub.nothing_here'] : ['shell.hub.nothing_matches', { query }];
}

const tenth = (value) => String(Math.round(value * 10) / 10);

// The profile drawing in a 200 × 40 box: the line's path and the area's path under it.
export function profilePaths(road) {
  let values = Array.isArray(road?.profile) ? road.profile.filter((v) => typeof v === 'number' && Number.isFinite(v)) : [];
  if (values.length < 2) values = [values[0] ?? 0, values[0] ?? 0];
  const lo = Math.min(...values);
  const range = Math.max(...values) - lo;
  const { weight } = hilliness(road);
  const n = values.length;
  const points = values.map((value, i) => {
    const h = range === 0 ? 0.5 : (value - lo) / range;
    const d = Math.min(1, Math.max(0.04, h * weight + 0.25 * (1 - weight)));
    return `${tenth((i / (n - 1)) * 200)} ${tenth(40 - 34 * d)}`;
  });
  const line = `M${points[0]}${points.slice(1).map((p) => ` L${p}`).join('')}`;
  return { line, area: `${line} L200 40 L0 40Z` };
}

export const kmText = (metres) => km(number(metres), 1);
export const climbText = (metres) => whole(number(metres));
export const cardLine = (road, t) => `${kmText(road.distance_m)} km · +${climbText(road.elevation_gain_m)} m · ${t(hillinessLabel(road))}`;

export const groupsOn = (board, roadId) => (Array.isArray(board) ? board : []).filter((line) => line?.route_id === roadId);
export const outCount = (board, roadId) => groupsOn(board, roadId).length;
// A group's key, its lap fraction and its watts are the groups room's own figures.
export { groupKey, lapFraction };

export const wattsText = (wPerKg, massKg) => `${whole(wattsFor({ w_per_kg: wPerKg }, massKg))} W`;
export const wPerKgText = (wPerKg) => `${decimal(number(wPerKg), 1)} W/kg`;

// The detail's sentence under the stats: who is out now, or why nobody is.
export function descriptionText(road, lines) {
  if (lines.length > 0) {
    const who = lines.map((line) => `${String(line.pacer_name ?? '')} (${wPerKgText(line.w_per_kg)})`).join(', ');
    return ['shell.hub.out_now_who', { who }];
  }
  return road.loops === true ? ['shell.hub.no_group_on_this_road'] : ['shell.hub.this_road_doesn_t_close'];
}

// The road in the detail: the chosen one among the roads, else the first, else none.
export const shownRoad = (roads, freeId) => roads.find((r) => r.id === freeId) ?? roads[0] ?? null;

// Why the go button is refused, as [key, values], or null when it may start.
export function goRefusal(road) {
  if (!road) return ['shell.hub.no_road_to_ride_yet'];
  return canRide(road) ? null : ['roads.has_no_scenery_baked_so', { name: road.name }];
}
