// The frontage index: which walls face a street. The world's way segments in a 50 m grid; a wall
// fronts a street when a ray from its middle along its outward normal meets a way within
// REACH_M. The dressing switches of a pack ask it through the chunk sink's frontage queries.

import { world_ways } from '../build/layout.js';

export const REACH_M = 30;
const CELL_M = 50;

// Paths and tracks are not streets a house fronts.
const NOT_STREETS = new Set(['footway', 'path', 'cycleway', 'track', 'steps', 'bridleway', 'pedestrian_area']);

export class FrontageIndex {
  constructor(world) {
    this.cells = new Map();
    let ways = [];
    try {
      ways = world_ways(world).ways;
    } catch {
      ways = [];
    }
    for (const way of ways) {
      if (NOT_STREETS.has(way.cls)) continue;
      for (let k = 1; k < way.points.length; k++) {
        const a = way.points[k - 1];
        const b = way.points[k];
        const seg = { ax: a.x, az: a.z, bx: b.x, bz: b.z, half: (way.widths[k] ?? 0) / 2 };
        const [x0, x1] = [Math.min(a.x, b.x), Math.max(a.x, b.x)];
        const [z0, z1] = [Math.min(a.z, b.z), Math.max(a.z, b.z)];
        for (let cx = Math.floor(x0 / CELL_M); cx <= Math.floor(x1 / CELL_M); cx++) {
          for (let cz = Math.floor(z0 / CELL_M); cz <= Math.floor(z1 / CELL_M); cz++) {
            const key = `${cx},${cz}`;
            if (!this.cells.has(key)) this.cells.set(key, []);
            this.cells.get(key).push(seg);
          }
        }
      }
    }
  }

  // Whether the wall a → b (outward normal n) faces a street within `reach` m; null for a world
  // without streets, where no wall can be told from another.
  faces(a, b, n, reach = REACH_M) {
    if (this.cells.size === 0) return null;
    const mx = (a[0] + b[0]) / 2;
    const mz = (a[1] + b[1]) / 2;
    const ex = mx + n[0] * reach;
    const ez = mz + n[2] * reach;
    const seen = new Set();
    for (let cx = Math.floor(Math.min(mx, ex) / CELL_M); cx <= Math.floor(Math.max(mx, ex) / CELL_M); cx++) {
      for (let cz = Math.floor(Math.min(mz, ez) / CELL_M); cz <= Math.floor(Math.max(mz, ez) / CELL_M); cz++) {
        for (const s of this.cells.get(`${cx},${cz}`) ?? []) {
          if (seen.has(s)) continue;
          seen.add(s);
          if (crosses(mx, mz, ex, ez, s)) return true;
        }
      }
    }
    return false;
  }
}

// Whether the ray segment p → q crosses the way segment s (or passes within its half width of
// either end).
function crosses(px, pz, qx, qz, s) {
  const d1x = qx - px;
  const d1z = qz - pz;
  const d2x = s.bx - s.ax;
  const d2z = s.bz - s.az;
  const den = d1x * d2z - d1z * d2x;
  if (Math.abs(den) > 1e-9) {
    const t = ((s.ax - px) * d2z - (s.az - pz) * d2x) / den;
    const u = ((s.ax - px) * d1z - (s.az - pz) * d1x) / den;
    if (t >= 0 && t <= 1 && u >= 0 && u <= 1) return true;
  }
  const near = (x, z) => {
    const len2 = d1x * d1x + d1z * d1z || 1;
    const t = Math.max(0, Math.min(1, ((x - px) * d1x + (z - pz) * d1z) / len2));
    return Math.hypot(px + d1x * t - x, pz + d1z * t - z) <= s.half;
  };
  return near(s.ax, s.az) || near(s.bx, s.bz);
}

// The chunk builder's frontage index, made once per builder.
export function frontageOf(builder) {
  return (builder.caches.frontage ??= new FrontageIndex(builder.world));
}
