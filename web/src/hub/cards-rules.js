// The hub's training cards without drawing: what the today card says of the day's suggestion and
// why it cannot be ridden, the plan and week figures, the FTP offer and the goal chapter's seed.

import { canRide } from '../core/ride-rules.js';
import { ridesThisWeek } from './hub-rules.js';

export const FOCUSES = Object.freeze(['endurance', 'tempo', 'sweet_spot', 'threshold', 'vo2max', 'anaerobic', 'sprint']);
export const REASONS = Object.freeze(['first_workout', 'raised', 'lowered', 'held_far_below', 'held_very_hard', 'held_hard', 'held_above']);

const DAY_S = 86_400;
const isText = (value) => typeof value === 'string' && value !== '';
const wholeMinutes = (seconds) => (Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds / 60) : 0);

// The road a suggestion names: the listed route, else the name the directory gave, else null.
export function placeName(suggestion, allRoutes) {
  if (!suggestion?.roadId) return null;
  const listed = (allRoutes ?? []).find((route) => route.id === suggestion.roadId);
  if (listed) return listed.name;
  const named = suggestion.ride?.place?.road_name;
  return isText(named) ? named : null;
}

// The road the today card would ride on and, when there is none, why: { road, why: [key, values] | null }.
// routes: the rider's roads (granted ones); allRoutes: every road this machine lists.
export function todaysRoad({ suggestion, routes, allRoutes, workoutRoad }) {
  if (!suggestion || suggestion.rest) return { road: null, why: null };
  const list = routes ?? [];
  const road = suggestion.roadId ? (list.find((r) => r.id === suggestion.roadId) ?? null) : null;
  if (road && canRide(road)) return { road, why: null };
  // A workout rides on the workout road when its own road cannot be ridden.
  if (suggestion.workoutId && workoutRoad) return { road: workoutRoad, why: null };
  return { road: null, why: roadProblem(suggestion, road, allRoutes) };
}

function roadProblem(suggestion, road, allRoutes) {
  if (!suggestion.roadId) return suggestion.workoutId ? ['today.choose_a_road_to_ride', {}] : ['today.no_road_to_ride_yet', {}];
  const name = placeName(suggestion, allRoutes) ?? suggestion.roadId;
  if (road) return ['today.has_no_scenery_baked', { name }];
  const known = (allRoutes ?? []).some((r) => r.id === suggestion.roadId);
  return known ? ['today.road_not_granted', { name }] : ['today.road_not_listed', { name }];
}

// What the today card shows of a todays_ride answer, or of its absence.
export function todayView({ answer, identity, session }) {
  if (identity?.state === 'signed_out') return { kind: 'line', line: 'today.sign_in_for_a_ride' };
  if (answer === null || answer === undefined) return { kind: 'loading' };
  if (answer?.status !== 'ready' || answer.ride === null || typeof answer.ride !== 'object') {
    if (identity?.state === 'local' || session?.state === 'local') return { kind: 'line', line: 'today.local_no_ride' };
    return { kind: 'line', line: 'today.unreachable' };
  }
  const ride = answer.ride;
  if (ride.rest === true) return { kind: 'rest', cached: answer.cached === true };
  const focus = FOCUSES.includes(ride.focus) ? ride.focus : null;
  const reason = REASONS.includes(ride?.reason?.kind) ? ride.reason.kind : null;
  return {
    kind: 'ride',
    cached: answer.cached === true,
    workout: isText(ride.workout_id),
    name: isText(ride.workout_name) ? ride.workout_name : null,
    minutes: wholeMinutes(Number(ride.duration_s)),
    focus,
    reason,
    insteadOf: isText(ride.instead_of?.workout_name) ? ride.instead_of.workout_name : null,
  };
}

// The plan and week cards of a plan_state answer, with this week's rides from list_rides.
export function planView(answer, rides, now = Date.now()) {
  if (answer === null || answer === undefined) return { kind: 'loading' };
  if (answer?.status !== 'ready' || answer.plan === null || typeof answer.plan !== 'object') return { kind: 'unavailable' };
  const plan = answer.plan;
  if (plan.planned !== true) return { kind: 'empty', cached: answer.cached === true };
  const today = Math.floor(now / 1000 / DAY_S);
  const week = weekFigures(rides, now);
  const next = plan.next && Number.isInteger(plan.next.day) && plan.next.day >= today ? plan.next : null;
  const goalDay = Number.isInteger(plan.road_goal?.day) ? plan.road_goal.day : null;
  return {
    kind: 'ready',
    cached: answer.cached === true,
    week: {
      rides: week.rides,
      minutes: week.minutes,
      plannedRides: Number.isInteger(plan.week?.rides) ? plan.week.rides : null,
      plannedMinutes: Number.isInteger(plan.week?.minutes) ? plan.week.minutes : null,
    },
    next: next && {
      date: new Date(next.day * DAY_S * 1000),
      tomorrow: next.day === today + 1,
      today: next.day === today,
      name: isText(next.workout_name) ? next.workout_name : null,
      minutes: wholeMinutes(Number(next.duration_s)),
    },
    goal: isText(plan.road_goal?.name) ? { name: plan.road_goal.name, days: goalDay === null ? null : Math.max(0, goalDay - today) } : null,
  };
}

// This week's rides and their whole minutes.
function weekFigures(rides, now) {
  const week = ridesThisWeek(rides, now);
  const seconds = week.reduce((sum, ride) => sum + (Number(ride?.summary?.duration_s) || 0), 0);
  return { rides: week.length, minutes: Math.floor(seconds / 60) };
}

// The pending FTP update of an ftp_pending answer, when it offers a number other than the rider's.
export function ftpOffer(answer, ftpW) {
  if (answer?.status !== 'ready') return null;
  const update = answer.update;
  if (update === null || typeof update !== 'object' || !Number.isInteger(update.id) || !Number.isInteger(update.ftp_w)) return null;
  if (update.ftp_w <= 0 || update.ftp_w === ftpW) return null;
  // The rider's own FTP is the one the offer replaces on this machine.
  return { id: update.id, ftpW: update.ftp_w, fromW: ftpW };
}

const SEED_FIELDS = Object.freeze(['why', 'kind', 'eventDay', 'start', 'faster', 'segmentId', 'targetS']);

// The goal chapter's answers from a goal_state reply: the goal's own fields and the availability's
// days and minutes; empty for any other reply.
export function goalSeed(reply) {
  if (reply?.status !== 'state') return {};
  const seed = {};
  const goal = reply.goal;
  if (goal === 'none') seed.why = 'none';
  else if (goal !== null && typeof goal === 'object') {
    for (const field of SEED_FIELDS) if (goal[field] !== undefined && goal[field] !== null) seed[field] = goal[field];
  }
  const availability = reply.availability;
  if (availability !== null && typeof availability === 'object') {
    if (Array.isArray(availability.days)) seed.days = availability.days.filter((day) => typeof day === 'string');
    if (Number.isInteger(availability.usualMinutes)) seed.usualMinutes = availability.usualMinutes;
  }
  return seed;
}
