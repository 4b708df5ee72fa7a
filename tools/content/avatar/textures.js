// The rich body's textures, from noise with named seeds: skin colour and mask, hair colour and
// normal map, brows, lashes, the eye, and the fold normal maps of jersey and shorts.

import { SEEDS } from './constants.js';
import { noise, paint } from './pixels.js';

const byte = (t) => Math.round(255 * Math.min(1, Math.max(0, t)));
const grey = (t, a = 255) => [byte(t), byte(t), byte(t), a];
// A normal map pixel from a height field's slopes.
const normal = (dx, dy) => {
  const len = Math.hypot(dx, dy, 1);
  return [byte(0.5 - dx / len / 2), byte(0.5 - dy / len / 2), byte(0.5 + 1 / len / 2), 255];
};
const folds = (seed, standing) => (x, y) => {
  const h = (px, py) => noise(seed, px * (standing ? 0.6 : 1), py * (standing ? 1.6 : 1), 6) + 0.5 * noise(seed + 7, px, py, 13);
  const e = 1 / 512;
  return normal((h(x + e, y) - h(x - e, y)) * 40, (h(x, y + e) - h(x, y - e)) * 40);
};

export const BODY_TEXTURES = {
  'skin-colour.webp': (x, y) => grey(0.82 + 0.12 * (noise(SEEDS.skinPores, x, y, 40) - 0.5) + 0.06 * noise(SEEDS.skinPores + 1, x, y, 5)),
  'skin-mask.webp': (x, y) => [byte(noise(SEEDS.skinPores + 2, x, y, 4)), byte(Math.exp(-(((x - 0.5) ** 2) + ((y - 0.62) ** 2)) * 60)), 0, 255],
  'hair-colour.webp': (x, y) => grey(0.25 + 0.5 * noise(SEEDS.hairStrands, x * 0.05, y, 160)),
  'hair-normal.webp': (x, y) => normal(2 * (noise(SEEDS.hairStrands, x * 0.05, y, 160) - 0.5), 0),
  'brows.webp': (x, y) => grey(1, byte(Math.max(0, 1 - Math.abs(y - 0.5) * 6) * (0.6 + 0.4 * noise(SEEDS.hairStrands + 1, x, y * 0.1, 90)))),
  'lashes.webp': (x, y) => grey(0.05, byte(Math.max(0, 1 - y * 1.4) * noise(SEEDS.hairStrands + 2, x, 0, 120))),
  'eye.webp': (x, y) => {
    const r = Math.hypot(x - 0.5, y - 0.5);
    if (r < 0.09) return grey(0.03);
    if (r < 0.22) return [byte(0.25 + 0.2 * noise(SEEDS.skinPores + 3, x, y, 30)), byte(0.4), byte(0.55), 255];
    return grey(0.93 - 0.1 * r);
  },
  'jersey-folds-seated.webp': folds(SEEDS.folds, false),
  'jersey-folds-standing.webp': folds(SEEDS.folds, true),
  'shorts-folds-seated.webp': folds(SEEDS.folds + 11, false),
  'shorts-folds-standing.webp': folds(SEEDS.folds + 11, true),
};

export const paintBodyTexture = (name, size) => paint(size, BODY_TEXTURES[name]);
