// The deterministic choices of a building: each a draw of its seed with the decision's salt.

import { draw, seedOf } from './hash.js';
import { SALTS } from './salts.js';

// Height: kept when surveyed or when the range is absent or "bake"; else drawn across the range.
export function heightOf(building, style, seed = seedOf(building.osm_id)) {
  const range = style.heightRange;
  if (building.height_surveyed || !Array.isArray(range)) return building.height_m;
  const [low, high] = range;
  return low + (draw(seed, SALTS.height, 4096) / 4095) * (high - low);
}

export function parapetOf(range, seed) {
  if (!Array.isArray(range)) return 0;
  const [low, high] = range;
  if (!(high > low)) return Math.max(0, low);
  return low + (draw(seed, SALTS.parapet, 6) / 5) * (high - low);
}

// The index into the pack's window styles (0 when the class lists none).
export function windowStyleOf(style, seed) {
  const list = style.windowStyles;
  return list.length === 0 ? 0 : list[draw(seed, SALTS.style, list.length)];
}

export function doorStyleOf(style, seed) {
  const list = style.doorStyles;
  return list.length === 0 ? 0 : list[draw(seed, SALTS.door, list.length)];
}

const rotate = (list, by) => list.slice(by).concat(list.slice(0, by));

// The ground plan, its bays rotated by the ground-phase draw so that neighbours do not line up;
// null for none. { name, plan: { bays, entranceSpacingM, shopfront }, phase }.
export function groundUseOf(pack, style, seed) {
  const plans = pack.groundPlans ?? {};
  let name = style.groundPlan;
  let plan;
  if (name && typeof name === 'object') {
    plan = name;
    name = 'record';
  } else if (name === 'residential') {
    name = draw(seed, SALTS.groundUse, 100) < Math.round(style.shopShare * 100) ? 'shop' : 'residential';
    plan = plans[name];
  } else if (name === 'shop' || name === 'pub') {
    plan = plans[name];
  }
  if (!plan || !Array.isArray(plan.bays) || plan.bays.length === 0) return null;
  const phase = draw(seed, SALTS.groundPhase, plan.bays.length);
  return { name, phase, plan: { ...plan, bays: rotate(plan.bays, phase) } };
}
