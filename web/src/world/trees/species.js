// The twelve tree species: each crown as lobes of simple solids and a trunk tapering from its base
// to its top. A prop's `variant` indexes the species of its kind.

export const NOMINAL_HEIGHT_M = Object.freeze({ conifer: 9.5, broadleaf: 9 });

// Only lobes this near the axis (plus half their radius) hold the trunk up.
const AXIS_REACH_M = 1.25;
export const TRUNK_OVERLAP_M = 0.55;

const lobe = (solid, radius, at = {}, extra = {}) => Object.freeze({ solid, radius, x: at.x ?? 0, y: at.y ?? 0, z: at.z ?? 0, squash: at.sq ?? 1, height: extra.height ?? 0, clipped: extra.clipped === true });
const cone = (radius, height, y, clipped = false) => lobe('cone', radius, { y }, { height, clipped });
const ico = (radius, at) => lobe('ico', radius, at);
const dodec = (radius, at) => lobe('dodec', radius, at);

const TABLE = [
  ['conifer', 'spruce', [cone(2.45, 4, 3), cone(1.85, 3.4, 5.3), cone(1.15, 2.6, 7.3)], 0.46, 0.3],
  ['conifer', 'fir', [cone(1.95, 8.6, 5.5)], 0.4, 0.26],
  ['conifer', 'pine', [ico(2.5, { y: 6.4, sq: 0.58 }), ico(1.9, { x: 0.7, y: 7.5, sq: 0.5 }), ico(1.5, { x: -1.4, y: 5.9, z: 0.5, sq: 0.55 })], 0.52, 0.3],
  ['conifer', 'clipped-cone', [cone(2.5, 9.1, 4.95, true)], 0.3, 0.22],
  ['broadleaf', 'lime', [ico(2.35, { y: 5.6, sq: 1.34 }), ico(1.55, { x: 1.35, y: 4.5, z: 0.4 }), ico(1.45, { x: -1.3, y: 4.8, z: -0.5 }), dodec(1.5, { y: 7.3, sq: 0.92 })], 0.44, 0.3],
  ['broadleaf', 'oak', [ico(2.5, { y: 4.7, sq: 0.82 }), ico(2, { x: 2.2, y: 4.4, z: 0.6, sq: 0.78 }), ico(1.9, { x: -2.1, y: 4.5, z: -0.7, sq: 0.78 }), dodec(1.8, { y: 5.6, z: 1.6, sq: 0.8 }), dodec(1.7, { y: 5.5, z: -1.7, sq: 0.8 })], 0.62, 0.4],
  ['broadleaf', 'poplar', [ico(1.25, { y: 4.2, sq: 1.5 }), ico(1.15, { y: 6.2, sq: 1.5 }), ico(0.92, { y: 8, sq: 1.4 })], 0.36, 0.22],
  ['broadleaf', 'birch', [ico(1.5, { y: 4.6, sq: 1.12 }), ico(1.1, { x: 0.9, y: 5.6, z: 0.5 }), ico(0.95, { x: -1, y: 4.2, z: -0.4 })], 0.26, 0.16, true],
  ['broadleaf', 'maple', [dodec(2.3, { y: 5.2, sq: 1.1 }), ico(1.7, { x: 1.5, y: 4.4, z: -0.6 }), ico(1.6, { x: -1.1, y: 6.1, z: 0.7 })], 0.48, 0.32],
  ['broadleaf', 'plane', [ico(2.8, { y: 7.6, sq: 0.85 }), ico(2.2, { x: 2.4, y: 7, z: 0.5, sq: 0.8 }), ico(2.1, { x: -2.3, y: 7.2, z: -0.6, sq: 0.8 }), dodec(1.9, { y: 9, z: 1.2, sq: 0.85 })], 0.52, 0.36],
  ['broadleaf', 'chestnut', [dodec(2.7, { y: 5.4 }), ico(2, { x: 1.9, y: 4.6, z: 0.4 }), ico(2, { x: -1.8, y: 4.7, z: -0.5 }), ico(1.9, { y: 4.9, z: 1.7 }), ico(1.8, { y: 4.8, z: -1.8, sq: 0.9 })], 0.56, 0.4],
  ['broadleaf', 'robinia', [ico(1.6, { x: 0.6, y: 5.8, sq: 0.9 }), ico(1.3, { x: -1.5, y: 4.9, z: 0.6, sq: 0.85 }), ico(1.2, { x: -0.4, y: 6.9, z: -0.9, sq: 0.8 }), ico(1, { x: 1.8, y: 5.2, z: -0.8, sq: 0.8 })], 0.32, 0.22],
];

const indexInKind = (kind, i) => TABLE.slice(0, i).filter((row) => row[0] === kind).length;

export const SPECIES = Object.freeze(
  TABLE.map(([kind, name, lobes, base, top, pale = false], i) =>
    Object.freeze({ kind, name, index: indexInKind(kind, i), lobes: Object.freeze(lobes), trunk: Object.freeze({ base, top }), pale, form: formOf(name, lobes) }),
  ),
);

export const SPECIES_NAMES = Object.freeze(SPECIES.map((s) => s.name));

// "cone" for a crown of cones, "clipped" for the clipped cone, "broadleaf" for ellipsoid lobes
// (the pine included).
function formOf(name, lobes) {
  if (lobes[0].solid !== 'cone') return 'broadleaf';
  return lobes[0].clipped ? 'clipped' : 'cone';
}

// The species a prop's kind and variant name, or null for a kind that is no tree.
export function speciesOf(kind, variant) {
  const list = SPECIES.filter((s) => s.kind === kind);
  if (list.length === 0) return null;
  const v = Number.isInteger(variant) && variant >= 0 ? variant : 0;
  return list[v % list.length];
}

// The vertical extent of a lobe.
export function lobeSpan(l) {
  if (l.solid === 'cone') return { bottom: l.y - l.height / 2, top: l.y + l.height / 2 };
  const half = l.radius * l.squash;
  return { bottom: l.y - half, top: l.y + half };
}

export const crownTop = (lobes) => Math.max(...lobes.map((l) => lobeSpan(l).top));

// The lowest point of the lobes near the axis: where the trunk meets the crown.
export function lowestCrownPoint(lobes) {
  const near = lobes.filter((l) => Math.hypot(l.x, l.z) <= AXIS_REACH_M + l.radius / 2);
  return Math.min(...(near.length > 0 ? near : lobes).map((l) => lobeSpan(l).bottom));
}

export const trunkHeight = (lobes) => lowestCrownPoint(lobes) + TRUNK_OVERLAP_M;

// How far the crown reaches from the axis.
export const crownReach = (lobes) => Math.max(...lobes.map((l) => Math.hypot(l.x, l.z) + l.radius));
