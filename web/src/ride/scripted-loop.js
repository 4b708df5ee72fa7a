// A ride without the core: snapshots of the core's shape for two riders on a short built-in
// profile, ten a second, from one shared ticker; and the page-address switches that steer it.

import { routeProfile } from '../core/ride.js';

export const SCRIPTED_PROFILE = routeProfile({
  name: 'Scripted test loop',
  points: [
    { distance_m: 0, elevation_m: 100 },
    { distance_m: 300, elevation_m: 100 },
    { distance_m: 900, elevation_m: 160 },
    { distance_m: 1100, elevation_m: 140 },
    { distance_m: 1600, elevation_m: 140 },
  ],
  loops: false,
});

export const SCRIPTS = Object.freeze(['ride', 'stopped', 'stop', 'stop-other']);
export const TICK_MS = 100;

const END_M = SCRIPTED_PROFILE.total_m;

// Speed, distance and whether the rider pedals at script time t (s).
function ride(t) {
  return { speed: 9, distance: 9 * t, pedalling: true, standing: false };
}

function stopped() {
  return { speed: 0, distance: 0, pedalling: false, standing: true };
}

function stop(t) {
  if (t <= 6) return ride(t);
  if (t < 9) {
    const s = t - 6;
    return { speed: 9 - 3 * s, distance: 54 + 9 * s - 1.5 * s * s, pedalling: false, standing: false };
  }
  if (t < 17) return { speed: 0, distance: 67.5, pedalling: false, standing: true };
  if (t < 23) {
    const s = t - 17;
    return { speed: 1.5 * s, distance: 67.5 + 0.75 * s * s, pedalling: true, standing: false };
  }
  return { speed: 9, distance: 94.5 + 9 * (t - 23), pedalling: true, standing: false };
}

const OWN_MOTION = { ride, stopped, stop, 'stop-other': ride };

export function scriptOf(value) {
  return SCRIPTS.includes(value) ? value : 'ride';
}

// The snapshot at a tick: pure in the tick and the script.
export function scriptedSnapshot(tick, script = 'ride') {
  const chosen = scriptOf(script);
  const t = tick / 10;
  const own = OWN_MOTION[chosen](t);
  const d = Math.min(END_M, own.distance);
  const g = SCRIPTED_PROFILE.gradientAt(d);
  let other;
  if (chosen === 'stop-other') {
    const motion = stop(t);
    const at = Math.min(END_M, motion.distance + 25);
    other = {
      distance_m: at,
      speed_ms: motion.speed,
      gradient: SCRIPTED_PROFILE.gradientAt(at),
      power_w: motion.standing ? 0 : 185,
      cadence_rpm: motion.standing ? 0 : 60,
    };
  } else {
    const at = Math.max(0, d - 25 - 10 * Math.sin(tick / 8));
    other = { distance_m: at, speed_ms: 8.55, gradient: SCRIPTED_PROFILE.gradientAt(at), power_w: 185, cadence_rpm: 60 };
  }
  return {
    t,
    self_id: 1,
    distance_ridden_m: d,
    average_power_w: null,
    draft_cut: null,
    draft_saved_w: null,
    riders: [
      {
        id: 1,
        distance_m: d,
        speed_ms: own.speed,
        gradient: g,
        power_w: own.pedalling ? 200 + 12 * g : 0,
        cadence_rpm: own.pedalling ? 88 - 0.5 * g : 0,
        offset: 0.35,
      },
      { id: 2, ...other, offset: 0.35 },
    ],
  };
}

// 100 ms divided by a usable scale; 0, negatives and anything not a finite number count as 1.
export function intervalFor(timeScale) {
  const scale = typeof timeScale === 'string' && timeScale.trim() !== '' ? Number(timeScale) : timeScale;
  return typeof scale === 'number' && Number.isFinite(scale) && scale > 0 ? TICK_MS / scale : TICK_MS;
}

function searchParams(search) {
  try {
    return new URLSearchParams(search ?? globalThis.location?.search ?? '');
  } catch {
    return new URLSearchParams();
  }
}

// The switches of the page address; `frozen` with no usable tick number freezes tick 0.
export function readSwitches(search) {
  const params = searchParams(search);
  const frozenText = params.get('frozen');
  let frozen = null;
  if (frozenText !== null) {
    const n = Number(frozenText);
    frozen = frozenText.trim() !== '' && Number.isFinite(n) && n >= 0 ? Math.floor(n) : 0;
  }
  const screen = params.get('screen');
  return {
    script: scriptOf(params.get('script')),
    intervalMs: intervalFor(params.get('time_scale')),
    frozen,
    screen,
    directRide: frozen !== null || screen === 'ride',
  };
}

// One ticker for many subscribers: the first starts it at tick 0, the last stops and resets it.
export function createScriptedLoop({ script = 'ride', intervalMs = TICK_MS, timers = globalThis } = {}) {
  const subscribers = [];
  let tick = 0;
  let handle = null;

  function step() {
    const snapshot = scriptedSnapshot(tick, script);
    tick += 1;
    for (const handler of [...subscribers]) handler(snapshot);
  }

  return Object.freeze({
    subscribe(handler) {
      const entry = (snapshot) => handler(snapshot);
      subscribers.push(entry);
      if (handle === null) {
        tick = 0;
        handle = timers.setInterval(step, intervalMs);
      }
      let left = false;
      return () => {
        if (left) return;
        left = true;
        subscribers.splice(subscribers.indexOf(entry), 1);
        if (subscribers.length === 0 && handle !== null) {
          timers.clearInterval(handle);
          handle = null;
          tick = 0;
        }
      };
    },
  });
}

const loops = new Map();

// The page's loop for the switches read now; streams with the same switches share its ticker.
export function pageLoop(search) {
  const { script, intervalMs } = readSwitches(search);
  const key = `${script}|${intervalMs}`;
  if (!loops.has(key)) loops.set(key, createScriptedLoop({ script, intervalMs }));
  return loops.get(key);
}
