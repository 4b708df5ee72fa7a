// The ground detail levels and what each turns on; kept here so the quality tiers can read them.

export const GROUND_LEVELS = Object.freeze(['off', 'low', 'standard', 'high']);
// From this level on: cover edges, headland, macro variation and distant ground.
export const EDGES_FROM = 1;
// From this level on: detail textures with relief, and shoulders beside the ways.
export const DETAIL_FROM = 2;
// The close-up detail's reach by level, and the run over which it fades to half beyond.
export const DETAIL_REACH_M = Object.freeze([0, 0, 60, 120]);
export const DETAIL_FADE_M = 200;
// The detail textures' anisotropy by level.
export const DETAIL_ANISOTROPY = Object.freeze([1, 1, 8, 16]);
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
