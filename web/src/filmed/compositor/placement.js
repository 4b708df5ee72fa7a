// Which riders of the latest snapshot are drawn into the footage, and where they stand.

import { PLACE } from './constants.js';
import { insidePicture, project } from './lens.js';
import { keyframeIndex } from './lighting.js';
import { riderFrame } from './road.js';

const finite = (n) => typeof n === 'number' && Number.isFinite(n);

// { ahead_m, max_riders } in force at t; without keyframes every rider in view is drawn.
export function drawRangeAt(keys, t) {
  if (!Array.isArray(keys) || keys.length === 0) return { ahead_m: Infinity, max_riders: Infinity };
  return keys[keyframeIndex(keys, t)];
}

// The placed riders: the self rider first, then the others nearest first, at most max_riders of
// them. gapM and sideM move the self rider (the developer overlay).
export function placeRiders({ snapshot, pose, frames, lens, range, gapM = PLACE.selfAheadM, sideM = 0 }) {
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const self = riders.find((r) => r?.id === snapshot.self_id);
  if (!self || !pose) return [];
  const selfDistance = finite(self.distance_m) ? self.distance_m : 0;
  const place = (rider, isSelf, ahead) => {
    const speed = finite(rider.speed_ms) ? rider.speed_ms : 0;
    const frame = riderFrame(frames, pose.distance + ahead, finite(rider.offset) ? rider.offset : 0, speed, isSelf ? sideM : 0);
    return {
      id: rider.id,
      self: isSelf,
      distance: finite(rider.distance_m) ? rider.distance_m : 0,
      ahead_m: ahead,
      ...frame,
      speed,
      kit: isSelf ? null : (snapshot.kits?.[String(rider.id)] ?? null),
      cadence: finite(rider.cadence_rpm) ? rider.cadence_rpm : null,
      visible: true,
      hidden: 0,
    };
  };
  const others = [];
  for (const rider of riders) {
    if (rider === self || !finite(rider?.distance_m)) continue;
    const ahead = rider.distance_m - selfDistance + PLACE.selfAheadM;
    if (ahead <= 0 || ahead > range.ahead_m) continue;
    const placed = place(rider, false, ahead);
    const head = placed.feet.map((v, k) => v + (k === 1 ? PLACE.headM : 0));
    if (!insidePicture(lens, project(lens, pose, placed.feet)) && !insidePicture(lens, project(lens, pose, head))) continue;
    others.push(placed);
  }
  others.sort((a, b) => a.ahead_m - b.ahead_m);
  return [place(self, true, gapM), ...others.slice(0, range.max_riders)];
}
