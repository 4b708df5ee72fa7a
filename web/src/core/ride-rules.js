// What makes a road ridable and a trainer fit for a test: the rules the hub, the roads and the
// workouts rooms share.

export const canRide = (route) => route?.has_world === true || route?.filmed === true;

// The default workout road: the saved one when ridable, else arena or stallwies, else none.
export function defaultWorkoutRoad(routes, savedId) {
  const ridable = (id) => routes.find((route) => route.id === id && canRide(route)) ?? null;
  // With a single road to ride there is nothing to choose: that one.
  const only = routes.filter(canRide);
  return ridable(savedId) ?? ridable('arena') ?? ridable('stallwies') ?? (only.length === 1 ? only[0] : null);
}

// A trainer that says it cannot hold a set power cannot run an FTP test.
export function cannotHoldPower(trainer) {
  const caps = trainer?.capabilities;
  if (Array.isArray(caps)) return caps.length > 0 && !caps.includes('erg') && !caps.includes('power_target');
  if (caps === null || typeof caps !== 'object') return false;
  // The core's trainer capabilities say it in one word; "unknown" is no refusal.
  return caps.hold_power === 'no' || caps.erg === false || caps.power_target === false;
}
