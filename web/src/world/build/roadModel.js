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
  distanceWithin(x, z, reach) {
    let best = Infinity;
    const r0 = Math.floor((z - reach) / ROAD_ROW_M);
    const r1 = Math.floor((z + reach) / ROAD_ROW_M);
    for (let row = r0; row <= r1; row++) {
      const entry = this.rows.get(row);
      if (!entry) continue;
      const { xs, zs } = entry;
      let lo = 0;
      let hi = xs.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (xs[mid] < x - reach) lo = mid + 1;
        else hi = mid;
      }
      for (let i = lo; i < xs.length && xs[i] <= x + reach; i++) {
        const d = Math.hypot(xs[i] - x, zs[i] - z);
        if (d < best) best = d;
      }
    }
    return best <= reach ? best : Infinity;
  }
}
