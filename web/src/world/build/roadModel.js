// The road model: the route centreline's points in rows of 40 m of z, each row sorted by x, for
// "how far is the road from here" within a reach. Shared by ground cover and the chunk builders.

export const ROAD_ROW_M = 40;

export class RoadModel {
  // points: [{ x, z }]; the ones that are not finite are left out.
  constructor(points) {
    const rows = new Map();
    for (const p of points ?? []) {
      if (!Number.isFinite(p.x) || !Number.isFinite(p.z)) continue;
      const row = Math.floor(p.z / ROAD_ROW_M);
      if (!rows.has(row)) rows.set(row, []);
      rows.get(row).push(p);
    }
    this.rows = new Map();
    for (const [row, list] of rows) {
      list.sort((a, b) => a.x - b.x || a.z - b.z);
      this.rows.set(row, { xs: Float64Array.from(list, (p) => p.x), zs: Float64Array.from(list, (p) => p.z) });
    }
  }

  static of(world) {
    return new RoadModel(world.centreline);
  }

  // The distance from (x, z) to the nearest centreline point within `reach`; Infinity when none is.
  // Rows are searched outward from the point's own, each outward from x, and a search stops where
  // nothing nearer can lie.
  distanceWithin(x, z, reach) {
    let best = reach;
    let best2 = reach * reach;
    let found = false;
    const home = Math.floor(z / ROAD_ROW_M);
    const last = Math.ceil(reach / ROAD_ROW_M) + 1;
    for (let step = 0; step <= last; step++) {
      for (const row of step === 0 ? [home] : [home - step, home + step]) {
        const gap = row < home ? z - (row + 1) * ROAD_ROW_M : row > home ? row * ROAD_ROW_M - z : 0;
        if (gap > best) continue;
        const entry = this.rows.get(row);
        if (!entry) continue;
        const { xs, zs } = entry;
        let lo = 0;
        let hi = xs.length;
        while (lo < hi) {
          const mid = (lo + hi) >> 1;
          if (xs[mid] < x) lo = mid + 1;
          else hi = mid;
        }
        for (let i = lo; i < xs.length && xs[i] - x <= best; i++) {
          const dx = xs[i] - x;
          const dz = zs[i] - z;
          const d2 = dx * dx + dz * dz;
          if (d2 <= best2) {
            best2 = d2;
            best = Math.sqrt(d2);
            found = true;
          }
        }
        for (let i = lo - 1; i >= 0 && x - xs[i] <= best; i--) {
          const dx = xs[i] - x;
          const dz = zs[i] - z;
          const d2 = dx * dx + dz * dz;
          if (d2 <= best2) {
            best2 = d2;
            best = Math.sqrt(d2);
            found = true;
          }
        }
      }
    }
    return found ? best : Infinity;
  }
}
