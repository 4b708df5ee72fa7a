// Where a lamp's foot stands: on a bridge's deck when it stands on one (or in the water within
// reach of one: a lamp baked off the deck's edge), else on the ground.

import { world_water } from '../../build/layout.js';
import { inRing } from '../../build/quayStep.js';
import { surfaceHeight } from '../../ways/ribbon.js';
import { BRIDGE_RIM_M, bridgeDecks, groundLookup, nearestOnRun } from '../place.js';

// A lamp in the water takes the height of a bridge this near.
export const WATER_BRIDGE_REACH_M = 30;

export function inWater(bodies, x, z) {
  for (const body of bodies) {
    const { box, rings } = body;
    if (!box || x < box.x0 || x > box.x1 || z < box.z0 || z > box.z1) continue;
    if (!inRing(rings[0], x, z)) continue;
    if (rings.slice(1).some((hole) => inRing(hole, x, z))) continue;
    return true;
  }
  return false;
}

// lampFootAt(x, z) → metres or null, for one world; the lookups are made once.
export function lampFootLookup(world, { groundAt = groundLookup(world), decks = bridgeDecks(world) } = {}) {
  const runs = decks.flatMap((deck) => deck.runs).filter((run) => !run.way.floating);
  const bodies = world_water(world);
  const deckHeight = (run, near) => {
    const p = run.points;
    // The deck's height at the nearest point of its centreline.
    let at = p[0];
    for (let k = 1; k < p.length; k++) {
      if (near.d <= p[k].d || k === p.length - 1) {
        const len = p[k].d - p[k - 1].d;
        const t = len > 0 ? Math.min(1, Math.max(0, (near.d - p[k - 1].d) / len)) : 0;
        at = { x: p[k - 1].x + (p[k].x - p[k - 1].x) * t, z: p[k - 1].z + (p[k].z - p[k - 1].z) * t };
        break;
      }
    }
    return surfaceHeight(run.way, groundAt.terrain ?? groundAt, at.x, at.z, near.d, 0);
  };
  const nearest = (x, z, reach) => {
    let best = null;
    for (const run of runs) {
      const near = nearestOnRun(run, x, z);
      if (near === null || near.distance > reach(run)) continue;
      if (best === null || near.distance < best.near.distance) best = { run, near };
    }
    return best;
  };
  return (x, z) => {
    const on = nearest(x, z, (run) => run.half + BRIDGE_RIM_M);
    if (on) return deckHeight(on.run, on.near);
    if (runs.length > 0 && inWater(bodies, x, z)) {
      const by = nearest(x, z, () => WATER_BRIDGE_REACH_M);
      if (by) return deckHeight(by.run, by.near);
    }
    return groundAt(x, z);
  };
}
