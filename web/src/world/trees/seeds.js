// Every seed and salt of the trees in one place, so that the worker and the main thread grow and
// tint the same trees, and the hashes of a tree's position that pick its version, tint and bark.

import { cell_hash } from '../build/cover.js';

export const VERSION_SEED = 32373;
export const TINT_SEEDS = Object.freeze([32273, 32274, 32275, 32276]);
export const BARK_SEEDS = Object.freeze([47713, 47714, 47715, 47716]);
export const SCAR_SALT = 23719;
export const GROWTH_BASE_SEED = 1000;
export const CONIFER_SEED_OFFSET = 500;
export const VERSION_SEED_STEP = 7919;
export const VARIATION_BASE_SEED = 9001;
export const VARIATION_SEED_STEP = 131;
export const TEXTURE_SEED = 52711;

// Positions hash on a 0.25 m grid, as the distant forest's do.
const GRID_PER_M = 4;

export const positionHash = (x, z, seed) => cell_hash(Math.round(x * GRID_PER_M), Math.round(z * GRID_PER_M), seed);

// The generator seed of a species' version k.
export function growthSeed(species, k) {
  return GROWTH_BASE_SEED + 17 * species.index + (species.kind === 'conifer' ? CONIFER_SEED_OFFSET : 0) + VERSION_SEED_STEP * k;
}

export function treeVersion(x, z, versions) {
  return Math.min(versions - 1, Math.floor(positionHash(x, z, VERSION_SEED) * versions));
}

// The per-tree tint: a hue shift times a brightness, both 1 where vary is 0.
export function treeTint(x, z, vary) {
  const [a, b, c, d] = TINT_SEEDS.map((seed) => positionHash(x, z, seed));
  const value = 1 + (d - 0.5) * 0.3 * vary;
  return [(1 + (a - 0.5) * 0.22 * vary) * value, (1 + (b - 0.5) * 0.12 * vary) * value, (1 + (c - 0.5) * 0.3 * vary) * value];
}

// The bark texture's offset (u, v), stretch and tone for a tree.
export function barkOffset(x, z, barkStretch, barkTone) {
  const [p, q, r, s] = BARK_SEEDS.map((seed) => positionHash(x, z, seed));
  return [p, q * 4, (r * 2 - 1) * barkStretch, 1 + (s * 2 - 1) * barkTone];
}
