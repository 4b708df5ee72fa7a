// Crank angle per frame: turned by the cadence while pedalling, eased to level while coasting and
// back-pedalled to the park angle while stopped. Angles are radians from the right crank straight
// up, growing forwards, and are not wrapped (a stopper counts turns from them).

import { CRANK_PHASE_SALT, MAX_CADENCE_RPM } from './constants.js';

const TAU = Math.PI * 2;
const DEFAULTS = { coast_rpm: 20, coast_ease_per_s: 6 };

// Nearest level position, π/2 + kπ.
export function nearestLevel(angle) {
  return Math.PI / 2 + Math.round((angle - Math.PI / 2) / Math.PI) * Math.PI;
}

// `state.angle` is advanced in place and returned. `park` (from the stopper), when given and the
// legs are not turning the cranks, turns them back to its target at no more than its rpm.
export function stepCranks(state, cadence, dt, settings = DEFAULTS, park = null) {
  const rpm = Math.max(0, cadence || 0);
  if (rpm >= settings.coast_rpm) {
    state.angle += (Math.min(rpm, MAX_CADENCE_RPM) / 60) * TAU * dt;
  } else if (park && park.crankTarget !== null && park.crankTarget !== undefined) {
    const want = (park.crankTarget - state.angle) * (1 - Math.exp(-settings.coast_ease_per_s * dt));
    const most = (park.backpedal_rpm / 60) * TAU * dt;
    state.angle += Math.max(-most, Math.min(most, want));
  } else {
    state.angle += (nearestLevel(state.angle) - state.angle) * (1 - Math.exp(-settings.coast_ease_per_s * dt));
  }
  return state.angle;
}

function hash32(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  h ^= CRANK_PHASE_SALT;
  h = Math.imul(h ^ (h >>> 16), 0x85ebca6b);
  h = Math.imul(h ^ (h >>> 13), 0xc2b2ae35);
  return (h ^ (h >>> 16)) >>> 0;
}

// A rider's starting crank angle, from its id, in [0, 2π).
export function startCrankAngle(id) {
  return (hash32(String(id)) / 2 ** 32) * TAU;
}

// Which of `buckets` baked crank angles an angle falls nearest.
export function crankBucket(angle, buckets) {
  const turn = (((angle / TAU) % 1) + 1) % 1;
  return Math.round(turn * buckets) % buckets;
}
