// Where the district's moving parts are at t seconds since mount: the train, the blimp, the
// drones, the searchlights, the data streams, the steam and the blinkers.

import { mulberry32 } from './paint.js';

const frac = (v) => v - Math.floor(v);

export const TRAIN_RUN_S = 48;
export const TRAIN_REACH_M = 260;
export const TRAIN_CARS = 6;
export const CAR_SIZE = Object.freeze([20, 3.2, 3.6]);
export const CAR_EVERY_M = 21;

// The train's place along its line from the line's midpoint, in metres.
export const trainOffset = (t) => (2 * frac(t / TRAIN_RUN_S) - 1) * TRAIN_REACH_M;

// The train's line: through the first two viaducts, else along x through its own position.
// Answers { x, z, dx, dz } (the midpoint and the unit direction).
export function trainLine(train, viaducts) {
  if (viaducts.length >= 2) {
    const [a, b] = viaducts.map((v) => v.position);
    const length = Math.hypot(b[0] - a[0], b[1] - a[1]) || 1;
    return { x: (a[0] + b[0]) / 2, z: (a[1] + b[1]) / 2, dx: (b[0] - a[0]) / length, dz: (b[1] - a[1]) / length };
  }
  return { x: train.position[0], z: train.position[1], dx: 1, dz: 0 };
}

export const trainAt = (line, t) => {
  const along = trainOffset(t);
  return { x: line.x + line.dx * along, z: line.z + line.dz * along };
};

export const BLIMP_SPEED = 0.025;

// The blimp about its centre: { x, y, z, heading }.
export function blimpAt(centre, t) {
  const u = BLIMP_SPEED * t;
  return { x: centre.x + 220 * Math.cos(u), y: centre.y + 120, z: centre.z + 160.6 * Math.sin(u), heading: -u - Math.PI / 2 };
}

export const DRONE_COUNT = 60;
export const DRONE_COLOURS = Object.freeze(['#ff2a3d', '#19f0ff', '#ffffff', '#b8ff2a']);

// The swarm's drones, from the fixed seed 1234.
export function droneSwarm(seed = 1234) {
  const random = mulberry32(seed);
  return Array.from({ length: DRONE_COUNT }, () => ({
    radius: 30 + random() * 160,
    height: 12 + random() * 60,
    speed: 0.1 + random() * 0.25,
    phase: random() * Math.PI * 2,
    colour: DRONE_COLOURS[Math.min(3, Math.floor(random() * 4))],
  }));
}

// A drone's offset from its piece and its brightness (1, or 0.15 between flashes).
export function droneAt(drone, t) {
  const f = drone.speed * t + drone.phase;
  return {
    x: 1.3 * drone.radius * Math.cos(f),
    y: drone.height + 3 * Math.sin(2.3 * f),
    z: drone.radius * Math.sin(1.1 * f),
    brightness: Math.sin(6 * t + 5 * drone.phase) > 0 ? 1 : 0.15,
  };
}

// The i-th searchlight's tilt about x and about z.
export const searchlightTilt = (i, t) => ({ x: 0.45 * Math.sin(0.21 * t + 1.7 * i), z: 0.5 * Math.cos(0.17 * t + 2.3 * i) });

export const STEAM_PUFFS = 8;

// The k-th puff of a vent: its life h, rise, sideways drift, size and opacity.
export function steamAt(k, t) {
  const h = frac(0.12 * t + k / STEAM_PUFFS);
  return { h, rise: h * 7, drift: 1.2 * h, size: 2.4 * (0.4 + 1.4 * h), opacity: 0.4 * Math.sin(Math.PI * h) };
}

export const BLINKER_ON = '#ff2a3d';
export const BLINKER_OFF = '#200205';
export const blinkerOn = (t) => Math.sin(3.1 * t) > 0.3;

export const STREAM_BARS = 160;

// The data streams' bars over the columns of the tall buildings, from the fixed seed 4242.
export function streamBars(columns, seed = 4242) {
  if (columns.length === 0) return [];
  const random = mulberry32(seed);
  return Array.from({ length: STREAM_BARS }, () => {
    const column = columns[Math.min(columns.length - 1, Math.floor(random() * columns.length))];
    return { column, speed: 6 + random() * 18, phase: random() };
  });
}

// A bar's height on its column, wrapping at the building's height.
export const barHeight = (bar, t) => frac(bar.phase + (bar.speed * t) / bar.column.height) * bar.column.height;
