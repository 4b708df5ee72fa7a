// A pack's zones: parts of a world, by the world's named town areas, whose buildings choose among
// the zone's templates (an inner city of showpieces, an outer ring of plain blocks). A world
// without town areas has no zones, so every template stays open to it.

// Whether (x, z) lies inside a flat ring [x0, z0, x1, z1, …] (even-odd).
function inside(ring, x, z) {
  let hit = false;
  const n = ring.length / 2;
  for (let i = 0, j = n - 1; i < n; j = i++) {
    const [xi, zi, xj, zj] = [ring[2 * i], ring[2 * i + 1], ring[2 * j], ring[2 * j + 1]];
    if (zi > z !== zj > z && x < ((xj - xi) * (z - zi)) / (zj - zi) + xi) hit = !hit;
  }
  return hit;
}

const inArea = (area, x, z) => inside(area.outer ?? [], x, z) && !(area.holes ?? []).some((hole) => inside(hole, x, z));

// The zone of a point: the first whose town area holds it, else the zone for the rest of a
// world with town areas ("outside": true); null without zones or town areas.
export function zoneOf(pack, world, x, z) {
  const zones = pack.zones;
  const towns = world?.town ?? [];
  if (!zones || towns.length === 0) return null;
  for (const [name, zone] of Object.entries(zones)) {
    if (typeof zone.town !== 'string') continue;
    if (towns.some((area) => area.name === zone.town && inArea(area, x, z))) return { name, ...zone };
  }
  const rest = Object.entries(zones).find(([, zone]) => zone.outside === true);
  return rest ? { name: rest[0], ...rest[1] } : null;
}
