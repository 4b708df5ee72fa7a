// Frame finishes: a colour atlas of decals over the frame colour and a finish atlas of gloss
// (red: gloss, green: metalness), both in the frame band layout.

import { createHash } from 'node:crypto';
import { layout } from './layout.js';
import { SEEDS } from './constants.js';
import { hex, noise, paint, unit } from './pixels.js';
import { FRAME_FINISHES } from '../../../web/src/kit/finishes.js';

// name → the finish's drawing: the page's row (title, colours, gradient) with its decals and gloss.
const DRAWN = {
  fade: { decal: ['word', '#f2f2f2'], gloss: ['pearl', 0.85, 0.1] },
  gilded: { decal: ['pinline', '#11131a'], gloss: ['flake', 0.8, 0.9] },
  'navy-black': { decal: ['blocks', '#1b1b1f'], gloss: ['even', 0.8, 0] },
  'racing-green': { decal: ['pinline', '#c9a46a'], gloss: ['even', 0.9, 0] },
  'raw-silver': { decal: ['word', '#1b1b1f'], gloss: ['brushed', 0.55, 1] },
  'red-white': { decal: ['blocks', '#f2f2f2'], gloss: ['even', 0.85, 0] },
  stealth: { decal: ['word', '#2c2d31'], gloss: ['matte', 0.15, 0] },
  tonal: { decal: ['word', '#303136'], gloss: ['even', 0.7, 0] },
  dovozudi: { decal: ['blocks', '#141416'], gloss: ['even', 0.85, 0] },
  'white-black': { decal: ['blocks', '#1b1b1f'], gloss: ['even', 0.8, 0] },
  'check-gradient': { decal: ['none'], gloss: ['even', 0.5, 0] },
  'check-reading': { decal: ['none'], gloss: ['even', 0.5, 0] },
};

// Keys in the order the drawing digests were first taken over.
export const FINISHES = Object.fromEntries(
  Object.entries(FRAME_FINISHES).map(([name, { title, frame, tape, gradient, test }]) => [
    name,
    { title, frame, tape, ...(gradient ? { gradient } : {}), ...DRAWN[name], ...(test ? { test } : {}) },
  ]),
);

const CLEAR = [0, 0, 0, 0];

// The decal drawn in each tube band (x along the tube, y round it, both 0 to 1).
function decal([kind, colour], band, x, y) {
  if (kind === 'none') return CLEAR;
  const c = [...hex(colour), 255];
  if (kind === 'pinline') return Math.abs(y - 0.25) < 0.02 || Math.abs(y - 0.75) < 0.02 ? c : CLEAR;
  if (kind === 'blocks') return (band === 'down_tube' && x > 0.25 && x < 0.75 && (y < 0.35 || y > 0.65)) || (band === 'seat_tube' && x > 0.8) ? c : CLEAR;
  // word: a row of letter-like blocks along the down tube's sides.
  if (band !== 'down_tube' || x < 0.3 || x > 0.7 || Math.abs(y - 0.25) > 0.1) return CLEAR;
  const k = Math.floor((x - 0.3) * 40);
  return (x - 0.3) * 40 - k < 0.7 && unit(SEEDS.flakes, k) > 0.15 ? c : CLEAR;
}

function gloss([kind, g, m], x, y) {
  let gl = g;
  if (kind === 'flake') gl = g - 0.25 * unit(SEEDS.flakes, Math.floor(x * 400), Math.floor(y * 400));
  if (kind === 'brushed') gl = g + 0.15 * (noise(SEEDS.flakes, x * 0.02, y, 300) - 0.5);
  if (kind === 'pearl') gl = g + 0.08 * Math.sin(x * 30);
  const v = (t) => Math.round(255 * Math.min(1, Math.max(0, t)));
  return [v(gl), v(m), 0, 255];
}

function bandAt(v) {
  for (const [name, [, v0, , v1]] of Object.entries(layout().frame)) if (v >= v0 && v < v1) return [name, v0, v1];
  return ['head_tube', 0.9, 1];
}

export function paintFinish(name, size, which) {
  const f = FINISHES[name];
  return paint(size, (u, v) => {
    const [band, v0, v1] = bandAt(v);
    const y = (v - v0) / (v1 - v0);
    return which === 'colour' ? decal(f.decal, band, u, y) : gloss(f.gloss, u, y);
  });
}

// A digest of a finish's drawing (its table row as canonical JSON).
export function drawingDigest(name) {
  return createHash('sha256').update(JSON.stringify({ name, ...FINISHES[name] })).digest('hex');
}
