// The ground detail levels and what each turns on. Reach and anisotropy per level are the tier
// table's ground rows; the levels are those rows in their order.

import { GROUND_DETAILS } from '../tiers.js';

export const GROUND_LEVELS = Object.freeze(Object.keys(GROUND_DETAILS).sort((a, b) => GROUND_DETAILS[a].level - GROUND_DETAILS[b].level));
// From this level on: cover edges, headland, macro variation and distant ground.
export const EDGES_FROM = 1;
// From this level on: detail textures with relief, and shoulders beside the ways.
export const DETAIL_FROM = 2;
// Distant ground fades in over this range of distances.
export const DISTANT_FROM_M = 250;
export const DISTANT_FULL_M = 700;

// A level name (or its number) as its number; unknown names are refused.
export function groundLevelOf(level) {
  if (Number.isInteger(level) && level >= 0 && level < GROUND_LEVELS.length) return level;
  const n = GROUND_LEVELS.indexOf(level);
  if (n < 0) throw new Error(`ground detail ${JSON.stringify(level)} is none of ${GROUND_LEVELS.join(', ')}`);
  return n;
}

// The tier table's ground row of a level (name or number): detail reach, anisotropy, paving size.
export const groundTierOf = (level) => GROUND_DETAILS[GROUND_LEVELS[groundLevelOf(level)]];
