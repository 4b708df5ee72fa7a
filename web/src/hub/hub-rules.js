// The hub's rules that need no drawing: fitting the hub to the window, the back swipe, the week
// line and the steps of the "Something else" sheet.

import { canRide } from '../core/ride-rules.js';

export const MIN_FIT = 0.6;
const MAX_SHRINKS = 4;

// One fit run: sets the size, re-measures, shrinks at most four times; answers the factor used.
export function fitStep(z, start, { setSize, measure }) {
  let o = Math.max(MIN_FIT, start);
  setSize(z * o);
  for (let i = 0; i < MAX_SHRINKS && o > MIN_FIT; i += 1) {
    const { needed, available } = measure();
    const r = needed <= available || available <= 0 ? 1 : Math.max(MIN_FIT, available / needed);
    if (r >= 0.995) break;
    o = Math.max(MIN_FIT, o * r);
    setSize(z * o);
  }
  return o;
}

export const SWIPE_MIN_PX = 80;
const EDGE_PX = 24;

export function swipeGoesBack(start, end, containerLeft) {
  if (!start || !end) return false;
  if (start.x > Math.max(containerLeft, EDGE_PX)) return false;
  const dx = end.x - start.x;
  const dy = Math.abs(end.y - start.y);
  return dx >= SWIPE_MIN_PX && dx >= 2 * dy;
}

// The line under the hub's cards: none while the plan card (`planned`, its planView) counts this
// week's rides, which would say "0 of 3" above "No rides yet this week".
export function weekLineUnderCards(rides, planned, now = Date.now()) {
  return rides === null || planned?.kind === 'ready' ? null : weekLine(rides, now);
}

// The hub's week line from list_rides: [key, values].
export function weekLine(rides, now = Date.now()) {
  const week = ridesThisWeek(rides, now);
  if (week.length === 0) return ['shell.hub.this_week', { count: 0 }];
  const seconds = week.reduce((sum, ride) => sum + (Number(ride?.summary?.duration_s) || 0), 0);
  return ['shell.hub.this_week_2', { count: week.length, time: rideTime(seconds) }];
}

// The rides started since Monday, local time.
export function ridesThisWeek(rides, now = Date.now()) {
  const day = new Date(now);
  const sinceMonday = (day.getDay() + 6) % 7;
  const weekStart = new Date(day.getFullYear(), day.getMonth(), day.getDate() - sinceMonday).getTime() / 1000;
  return (Array.isArray(rides) ? rides : []).filter((ride) => Number(ride?.started_at_unix_s) >= weekStart);
}

// Under an hour "{minutes} min", else "1 h 05"; whole minutes rounded, as the rides room counts them.
export function rideTime(seconds) {
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return { key: 'shell.hub.min', values: { minutes } };
  return { text: `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}` };
}

export const roadWorkoutsOf = (workouts, roadId) =>
  (workouts ?? []).filter((w) => typeof w?.id === 'string' && w.id.startsWith(`road:${roadId}:`));

// The sheet's next step after a step, or null when the ride starts.
export function nextStep(step, choice, roadWorkouts) {
  if (step === 'kind') return choice.kind === 'workout' || choice.kind === 'group' ? 'which' : 'where';
  if (step === 'which') return choice.kind === 'group' ? null : 'where';
  if (step === 'where') return choice.kind === 'filmed' && roadWorkouts.length > 0 ? 'roadwork' : null;
  return null;
}

export function roadsOfKind(kind, routes) {
  const list = Array.isArray(routes) ? routes : [];
  if (kind === 'filmed') return list.filter((r) => r.filmed === true);
  if (kind === 'workout') return list.filter(canRide);
  return list.filter((r) => r.has_world === true && r.filmed !== true);
}

// Why a ride of the sheet's choice cannot start, as [key, values], or null.
export function blockedReason({ kind, road, workout, workoutRoad, group, ftpTestBlocked = false }) {
  if (kind === 'group') return group ? null : ['today.no_group_is_out_right', {}];
  if (kind === 'workout') {
    if (!workout) return ['today.no_workout_to_ride_yet', {}];
    if (!workoutRoad) return ['today.choose_a_road_to_ride', {}];
    if (!canRide(workoutRoad)) return ['today.has_no_scenery_baked', { name: workoutRoad.name }];
    if (ftpTestBlocked) return ['trainerReasons.cannot_hold_power', {}];
    return null;
  }
  if (!road) return ['today.no_road_to_ride_yet', {}];
  if (!canRide(road)) return ['today.has_no_scenery_baked', { name: road.name }];
  return null;
}

// Workouts for the "which" step: the day's suggestion, then its focus, then the rest.
export function featuredWorkouts(workouts, suggestion) {
  const list = Array.isArray(workouts) ? workouts : [];
  if (!suggestion) return list.map((w) => ({ workout: w, forYou: w?.featured === true }));
  const first = list.filter((w) => w.id === suggestion.workout_id);
  const focus = list.filter((w) => w.id !== suggestion.workout_id && suggestion.focus && w.category === suggestion.focus);
  const rest = list.filter((w) => !first.includes(w) && !focus.includes(w));
  return [...first, ...focus].map((w) => ({ workout: w, forYou: true })).concat(rest.map((w) => ({ workout: w, forYou: false })));
}

// The day's suggestion from a todays_ride answer: null, { rest: true }, or { ride, roadId }.
export function suggestionOf(answer) {
  if (answer?.status !== 'ready' || answer.ride === null || typeof answer.ride !== 'object') return null;
  const ride = answer.ride;
  if (ride.rest === true) return { rest: true, ride };
  const place = ride.place;
  const roadId =
    typeof place === 'string' ? place : typeof place?.route_id === 'string' ? place.route_id : typeof place?.road_id === 'string' ? place.road_id : null;
  return { rest: false, ride, roadId, workoutId: typeof ride.workout_id === 'string' ? ride.workout_id : null };
}
