// The page's side of a ride: the route profile, the graphics ladder, the loading bar's arithmetic,
// and the routines that start a ride and check the session after a failed start.

import { invokeCommand, rideFailureFrom } from './bridge.js';
import { PICK_FIELDS, QUALITY_PRESETS, RESOLUTION_OPTIONS } from './graphics.js';
import { screenForAccess } from './gate.js';

export const TOO_FEW_POINTS = 'a route needs at least two points';

const finite = (n) => typeof n === 'number' && Number.isFinite(n);

// Elevation and gradient along a route from its points; fails on fewer than two points.
export function routeProfile({ name, points, loops }) {
  if (!Array.isArray(points) || points.length < 2) throw new Error(TOO_FEW_POINTS);
  const pts = points.map((p) => ({ d: Number(p.distance_m), e: Number(p.elevation_m) }));
  const first = pts[0].d;
  const last = pts[pts.length - 1].d;
  const span = last - first;
  const place = (distance) => {
    const d = finite(distance) ? distance : first;
    if (loops === true) {
      if (span <= 0) return first;
      const wrapped = (((d - first) % span) + span) % span;
      return first + wrapped;
    }
    return Math.min(last, Math.max(first, d));
  };
  // The segment starting at the last point, from the second to the last but one, at or below d.
  const segment = (d) => {
    let at = 0;
    for (let i = 1; i < pts.length - 1; i += 1) if (pts[i].d <= d) at = i;
    return [pts[at], pts[at + 1]];
  };
  return Object.freeze({
    name,
    total_m: last,
    loops: loops === true,
    elevationAt(distance) {
      const d = place(distance);
      const [a, b] = segment(d);
      const run = b.d - a.d;
      if (run === 0) return a.e;
      return a.e + ((b.e - a.e) * (d - a.d)) / run;
    },
    gradientAt(distance) {
      const [a, b] = segment(place(distance));
      const run = b.d - a.d;
      return run === 0 ? 0 : ((b.e - a.e) / run) * 100;
    },
  });
}

function ladderStep(preset, resolution) {
  return Object.freeze({ detail: Object.freeze({ ...QUALITY_PRESETS[preset] }), resolution });
}

// Heaviest first: what the page-lost popup and the automatic lowering walk down.
export const GRAPHICS_LADDER = Object.freeze([
  ladderStep('best', '100'),
  ladderStep('balanced', '100'),
  ladderStep('balanced', '75'),
  ladderStep('light', '75'),
  ladderStep('light', '50'),
  ladderStep('lightest', '50'),
]);

function sameStep(graphics, step, ignoreViewDistance) {
  if (graphics?.resolution !== step.resolution) return false;
  return PICK_FIELDS.every(
    (field) => (ignoreViewDistance && field === 'viewDistance') || graphics?.detail?.[field] === step.detail[field],
  );
}

// The graphics of a settings record in the ladder's form.
export function graphicsOf(settings) {
  const detail = Object.fromEntries(PICK_FIELDS.map((field) => [field, settings?.[field]]));
  return { detail, resolution: settings?.resolution };
}

// The next lighter ladder step, or null; graphics that match no step are never lowered.
export function lowerGraphicsStep(graphics) {
  const exact = GRAPHICS_LADDER.findIndex((step) => sameStep(graphics, step, false));
  if (exact !== -1) return GRAPHICS_LADDER[exact + 1] ?? null;
  const loose = GRAPHICS_LADDER.findIndex((step) => sameStep(graphics, step, true));
  if (loose === -1) return null;
  const next = GRAPHICS_LADDER[loose + 1];
  if (!next) return null;
  return { detail: { ...next.detail, viewDistance: graphics.detail.viewDistance }, resolution: next.resolution };
}

export function atLightest(graphics) {
  return sameStep(graphics, GRAPHICS_LADDER[GRAPHICS_LADDER.length - 1], true);
}

// What the page-lost popup offers: "lower" with its step, "lightest" or "settings".
export function pageLostAdvice(graphics) {
  const step = lowerGraphicsStep(graphics);
  if (step) return { kind: 'lower', step };
  return { kind: atLightest(graphics) ? 'lightest' : 'settings', step: null };
}

export const isResolution = (value) => RESOLUTION_OPTIONS.includes(value);

const clamp01 = (x) => Math.min(1, Math.max(0, x));

// The bar while the ground is built: up to 40 % when map pictures follow, else to 100 %.
export function groundFraction(old, built, wanted, mapPictures) {
  const share = mapPictures > 0 ? 0.4 : 1;
  const part = wanted > 0 ? (built * share) / wanted : 0;
  return clamp01(Math.max(old, part));
}

export function mapFraction(old, done, total) {
  if (!(total > 0)) return old;
  return clamp01(Math.max(old, 0.4 + (0.6 * done) / total));
}

export function loadingLabel(loading) {
  const { phase, road, built, wanted } = loading;
  const named = typeof road === 'string' && road !== '';
  switch (phase) {
    case 'starting':
      return ['shell.loading.starting_the_ride', {}];
    case 'grounding':
      return named
        ? ['shell.loading.building_road', { road, built, wanted }]
        : ['shell.loading.building_world', { built, wanted }];
    case 'preparing':
      return ['shell.loading.preparing_the_map', { done: built, total: wanted }];
    default:
      return named ? ['shell.loading.loading', { road }] : ['shell.loading.loading_2', {}];
  }
}


// The rider fields of a ride start in the command's own keys.
function riderArgs(ride) {
  return {
    rider_name: ride.riderName,
    rider_mass_kg: ride.riderMassKg,
    bike_mass_kg: ride.bikeMassKg,
    cda: ride.cda,
    ftp_w: ride.ftpW,
    ftp_set_by_rider: ride.ftpSetByRider,
    kit: ride.kit,
    gears: ride.gears,
  };
}

// The ride's steps take the slices of the page's state they touch: { navigation, account, ride,
// devices, store }.
export async function recheckSession({ navigation, account, ride }, invoke = invokeCommand) {
  let session;
  try {
    session = await invoke('open_session');
  } catch {
    return;
  }
  if (session?.state === 'admitted' || session?.state === 'local') return;
  account.session = session;
  navigation.screen = screenForAccess(session);
  if (navigation.screen !== 'hub') ride.rideFailure = null;
}

async function runStart(state, from, ask, chosen, invoke) {
  try {
    const reply = await invoke('start_ride', ask);
    const pacers = Array.isArray(reply?.pacers) ? reply.pacers : [];
    const { route, profileName, pacerId, workout } = chosen(reply, pacers);
    const profile = routeProfile({ ...(reply?.route ?? {}), name: profileName });
    state.ride.chooseRoute(route, profile, pacerId, pacers, workout);
    state.ride.admin = reply?.admin === true;
  } catch (error) {
    state.ride.failRideLoad(rideFailureFrom(error), from);
    await recheckSession(state, invoke);
  }
}

export function startRide(state, route, from, workout = null, trainerId = state.devices.rideTrainerId, invoke = invokeCommand) {
  state.ride.beginRideLoad(route.name, from, route.id);
  const ask = {
    route_id: route.id,
    difficulty: state.store.settings.difficulty,
    trainer_id: trainerId,
    ...riderArgs(state.store.rideSettings),
    pacer_id: null,
    workout_id: workout?.id ?? null,
    join_friend: null,
  };
  return runStart(
    state,
    from,
    ask,
    (reply) => ({
      route,
      // The road keeps the name it is listed by: a ride server names its road by the id it
      // was asked for, which is no name to show. The core's name stands in for a nameless road.
      profileName: route.name || reply?.route?.name || route.id,
      pacerId: null,
      workout: workout ? (reply?.workout ?? null) : null,
    }),
    invoke,
  );
}

export function startGroupRide(state, group, from, invoke = invokeCommand) {
  state.ride.beginRideLoad(group.route_name, from, group.route_id);
  const ask = {
    route_id: group.route_id,
    difficulty: state.store.settings.difficulty,
    trainer_id: state.devices.rideTrainerId,
    ...riderArgs(state.store.rideSettings),
    pacer_id: group.pacer_id,
    workout_id: null,
    join_friend: null,
  };
  const route = {
    id: group.route_id,
    name: group.route_name,
    distance_m: group.route_total_m,
    has_world: true,
    elevation_gain_m: group.route_gain_m,
    loops: true,
    group_count: 1,
    plan: [],
    profile: [],
  };
  return runStart(
    state,
    from,
    ask,
    (reply, pacers) => ({
      route,
      // As on a free ride: the board's name is the listed one, the server's the road's id.
      profileName: group.route_name || reply?.route?.name || group.route_id,
      pacerId: pacers.find((pacer) => pacer?.catalogue_id === group.pacer_id)?.id ?? null,
      workout: null,
    }),
    invoke,
  );
}
