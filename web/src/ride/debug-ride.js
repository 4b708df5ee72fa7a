// The ride screen opened straight from the page address, on a debug trainer and route, with no
// launch sequence in front of it.

import { SCRIPTED_PROFILE } from './scripted-loop.js';

export const DEBUG_TRAINER = Object.freeze({
  id: 'debug',
  name: 'Debug trainer',
  capabilities: Object.freeze({
    controllability: Object.freeze({ state: 'not_yet_known', hint: null }),
    hold_power: 'unknown',
    identity: Object.freeze({ manufacturer: null, model: null, firmware: null }),
    inclination_range: null,
    held_by_another_app: false,
  }),
});

export const DEBUG_ROUTE = Object.freeze({
  id: 'debug',
  name: 'Debug route',
  distance_m: 0,
  has_world: true,
  elevation_gain_m: 42,
  loops: true,
  group_count: 2,
  plan: Object.freeze([Object.freeze([0.1, 0.2]), Object.freeze([0.9, 0.8])]),
  profile: Object.freeze([100, 150]),
});

export function openDebugRide({ devices, ride }) {
  devices.connectTrainer(DEBUG_TRAINER);
  ride.chooseRoute(DEBUG_ROUTE, SCRIPTED_PROFILE);
}
