// Where each rider is drawn between two snapshots: a position that glides toward the
// interpolated target, a lane scaled to the road's width, and a small yaw from lateral motion.

const MIN_INTERVAL_MS = 5;
const MAX_EXTRAPOLATE_MS = 1000;
const JUMP_M = 50;
const USABLE_HALF = 0.82 / 2;
const OWN_WIDTH_WINDOW_M = 20;
const MAX_YAW_RAD = 0.26;
// Snapshots that arrive in a burst after the page was held shrink the fitted interval between
// them, and the speed measured over it comes out many times the rider's: past twice the reported
// speed (and a metre a second) it is not believed.
const MEASURED_OVER_REPORTED = 2;
const MEASURED_SLACK_M_S = 1;

const finite = (n) => typeof n === 'number' && Number.isFinite(n);
const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

function usableHalfWidth(world, distance, windowM) {
  if (!world || typeof world.roadWidthAt !== 'function') return NaN;
  const width = world.roadWidthAt(distance, windowM);
  return finite(width) ? width * USABLE_HALF : NaN;
}

const laneFactor = (from, to) => (from > 0 && to > 0 ? from / to : 1);

export function interpolateRiders({
  world = null,
  snapshot,
  prev = null,
  elapsedMs = 0,
  observedIntervalMs = null,
  fallbackIntervalMs = 100,
  dtMs = 0,
  total_m = 0,
  loops = false,
  drawnByRider,
}) {
  const loop = loops === true && finite(total_m) && total_m > 0 ? total_m : null;
  const end = finite(total_m) && total_m > 0 ? total_m : Infinity;
  const place = loop === null ? (d) => Math.min(end, d) : (d) => ((d % loop) + loop) % loop;
  // b − a, on a loop the short way round.
  const ahead = loop === null ? (a, b) => b - a : (a, b) => {
    const d = (((b - a) % loop) + loop) % loop;
    return d >= loop / 2 ? d - loop : d;
  };
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const before = new Map();
  if (Array.isArray(prev?.riders)) for (const r of prev.riders) before.set(r.id, r);
  const observed = finite(observedIntervalMs) ? observedIntervalMs : null;
  const interval = observed !== null && observed > 0 ? observed : fallbackIntervalMs;
  const elapsed = finite(elapsedMs) ? elapsedMs : 0;
  const fraction = clamp(elapsed / interval, 0, 1);
  const dt = finite(dtMs) && dtMs > 0 ? dtMs / 1000 : 0;
  const selfId = snapshot?.self_id;
  const out = [];
  const seen = new Set();

  for (const rider of riders) {
    const id = rider.id;
    // A step past the jump distance is a teleport: nothing is measured or interpolated across
    // it, or a late frame would extrapolate at the jump's speed far past the new place.
    const previous = before.get(id);
    const was = previous !== undefined && Math.abs(ahead(previous.distance_m, rider.distance_m)) <= JUMP_M ? previous : undefined;
    const reported = finite(rider.speed_ms) ? rider.speed_ms : 0;
    let speed = reported;
    if (was !== undefined && observed !== null && observed >= MIN_INTERVAL_MS) {
      const measured = Math.max(0, ahead(was.distance_m, rider.distance_m) / (observed / 1000));
      const believed = reported > 0 ? Math.min(measured, MEASURED_OVER_REPORTED * reported + MEASURED_SLACK_M_S) : measured;
      speed = finite(believed) ? believed : reported;
    }

    let target = was === undefined ? rider.distance_m : was.distance_m + ahead(was.distance_m, rider.distance_m) * fraction;
    target += (speed * Math.min(Math.max(0, elapsed - interval), MAX_EXTRAPOLATE_MS)) / 1000;
    target = place(target);

    const last = drawnByRider.get(id);
    let drawn;
    if (last === undefined || !finite(last)) {
      drawn = target;
    } else {
      const error = ahead(last, target);
      if (Math.abs(error) > JUMP_M || !finite(error)) {
        drawn = target;
      } else {
        const catchUp = Math.max(0.25 * Math.abs(speed), 0.5) * dt;
        drawn = place(last + speed * dt + clamp(error, -catchUp, catchUp));
      }
    }
    drawnByRider.set(id, drawn);
    seen.add(id);

    const hereHalf = usableHalfWidth(world, drawn, id === selfId ? OWN_WIDTH_WINDOW_M : 0);
    const curLane = (finite(rider.offset) ? rider.offset : 0) * laneFactor(usableHalfWidth(world, rider.distance_m, 0), hereHalf);
    let lane = curLane;
    if (was !== undefined) {
      const prevLane = (finite(was.offset) ? was.offset : 0) * laneFactor(usableHalfWidth(world, was.distance_m, 0), hereHalf);
      lane = prevLane + (curLane - prevLane) * fraction;
    }

    let yaw = 0;
    if (was !== undefined && observed !== null && observed > 0 && elapsed >= 0 && elapsed < observed && hereHalf > 0) {
      const lateral = ((rider.offset - was.offset) * hereHalf) / (observed / 1000);
      const turned = Math.atan2(lateral, Math.max(0, speed));
      yaw = finite(turned) ? clamp(turned, -MAX_YAW_RAD, MAX_YAW_RAD) : 0;
    }

    const key = String(id);
    const entry = {
      id,
      distance_m: drawn,
      cadence_rpm: rider.cadence_rpm,
      power_w: rider.power_w,
      lane: clamp(lane, -1, 1),
      speed_ms: speed,
      server_speed_ms: rider.speed_ms,
      gradient: rider.gradient,
      yaw_rad: yaw,
      ftp_w: snapshot.ftps?.[key] ?? null,
      zone: snapshot.zones?.[key] ?? null,
    };
    if (snapshot.kits && Object.hasOwn(snapshot.kits, key)) entry.kit = snapshot.kits[key];
    out.push(entry);
  }
  for (const id of drawnByRider.keys()) if (!seen.has(id)) drawnByRider.delete(id);
  return out;
}
