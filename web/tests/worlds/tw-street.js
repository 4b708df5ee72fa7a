// "tw-street": a straight 400 m street with ten buildings a side, for dressing the vernacular
// packs: a corner plot, a terraced row of four, shops, a pub, an office, a school, gabled, hipped
// and pyramidal houses, a church of two parts with baked roofs, a garage, a works with a skillion
// roof, a block of two parts, a sports hall, an unclassed building and one with an unseen back.

import { code, coverTile, heightTile, rect, ridden } from './lay.js';

const ground = (x, z) => 20 + 0.008 * x + 0.004 * z;
const STREET = [[0, 0], [400, 0]];
// The building line each side of the street's centre.
const LINE_M = 8;

// A footprint north of the street, `depth` m back from the line, from x to x + width.
const north = (x, width, depth) => rect(x, LINE_M, width, depth);
const south = (x, width, depth) => rect(x, -LINE_M - depth, width, depth);

// A gabled roof over a rectangle as two baked surfaces, the ridge along x, eaves at `eave` m and
// the ridge at `ridge` m above the part's foot.
function gabledSurfaces([[x0, z0], [x1], [, z1]], eave, ridge) {
  const zm = (z0 + z1) / 2;
  return [
    [[x0, eave, z0], [x1, eave, z0], [x1, ridge, zm], [x0, ridge, zm]],
    [[x1, eave, z1], [x0, eave, z1], [x0, ridge, zm], [x1, ridge, zm]],
  ];
}

function buildings() {
  const list = [];
  const add = (footprint, extra) => list.push({ osm_id: 7000 + list.length, use_source: 'osm', height_m: 12, footprint, ...extra });
  // North side, west to east.
  // A corner plot: an L round the side street's corner.
  add([[10, LINE_M], [34, LINE_M], [34, LINE_M + 10], [20, LINE_M + 10], [20, LINE_M + 26], [10, LINE_M + 26]], { use_class: 'apartments', form: 'freestanding' });
  // A terraced row of four, each wall to its neighbour abutting.
  for (let k = 0; k < 4; k++) {
    const x0 = 40 + k * 16;
    const abutments = [];
    if (k > 0) abutments.push({ from: [x0, LINE_M], to: [x0, LINE_M + 12], use_class: 'residential' });
    if (k < 3) abutments.push({ from: [x0 + 16, LINE_M], to: [x0 + 16, LINE_M + 12], use_class: 'residential' });
    add(north(x0, 16, 12), { use_class: 'residential', form: 'terraced', abutments });
  }
  add(north(112, 22, 12), { use_class: 'retail', height_m: 15, height_surveyed: true });
  add(north(142, 18, 12), { use_class: 'hospitality' });
  add(north(168, 20, 16), { use_class: 'office', height_m: 24, height_surveyed: true });
  add(north(196, 30, 18), { use_class: 'education', height_m: 10, height_surveyed: true });
  add(north(236, 14, 8), { use_class: 'house', height_m: 7, roof_shape: 'gabled' });
  // South side, west to east.
  // A church: the nave with its baked gabled roof, and a tower at its street end.
  const nave = south(20, 14, 30);
  list.push({
    osm_id: 7000 + list.length,
    use_source: 'osm',
    use_class: 'worship',
    height_m: 14,
    height_surveyed: true,
    footprint: south(20, 14, 36),
    parts: [
      { height_m: 10, footprint: nave.map(([x, z]) => [x, z - 6]), roof: { surfaces: gabledSurfaces(nave.map(([x, z]) => [x, z - 6]).slice(0, 3), 10, 15.5) } },
      { height_m: 26, footprint: south(23, 8, 6) },
    ],
  });
  add(south(44, 6, 6), { use_class: 'garage', height_m: 3, height_surveyed: true });
  add(south(56, 24, 16), { use_class: 'industrial', height_m: 8, height_surveyed: true, roof_shape: 'skillion' });
  add(south(88, 18, 12), { use_class: 'mixed' });
  add(south(112, 10, 9), { use_class: 'house', form: 'semi', height_m: 8, roof_shape: 'hipped', abutments: [{ from: [122, -LINE_M], to: [122, -LINE_M - 9] }] });
  add(south(122, 10, 9), { use_class: 'house', form: 'semi', height_m: 8, roof_shape: 'pyramidal', abutments: [{ from: [122, -LINE_M], to: [122, -LINE_M - 9] }] });
  // A block on a podium: a low part over the whole plot and a tall one with a baked roof.
  const tower = south(148, 14, 10);
  list.push({
    osm_id: 7000 + list.length,
    use_source: 'osm',
    use_class: 'apartments',
    height_m: 20,
    footprint: south(140, 30, 14),
    parts: [
      { height_m: 6, footprint: south(140, 30, 14) },
      { height_m: 20, footprint: tower, roof: { surfaces: gabledSurfaces(tower.slice(0, 3), 20, 23) } },
    ],
  });
  add(south(182, 36, 24), { use_class: 'sport', height_m: 11, height_surveyed: true });
  add(south(226, 16, 12), { use_class: 'unknown', use_source: 'generated' });
  // Its back wall is unseen from the street.
  add(south(250, 20, 12), { use_class: 'residential', osm_id: 2 ** 32 + 7019, unseen_walls: [[[250, -LINE_M - 12], [270, -LINE_M - 12]]] });
  return list;
}

export function describe() {
  const route = ridden(STREET, { step: 2, leeway: 3, height: ground });
  return {
    kind: 'place',
    name: 'tw-street',
    vernacular_default: 'berlin',
    look_default: 'midday',
    terrain: [0, 1, 2, 3].flatMap((tx) => [heightTile('near', tx, -1, 32, 4, ground), heightTile('near', tx, 0, 32, 4, ground)]),
    cover: [0, 1, 2, 3].flatMap((tx) => [-1, 0].map((tz) => coverTile('near', tx, tz, 3.2, (x, z) => (Math.abs(z) < LINE_M ? code('paved') : code('lawn'))))),
    centreline: route.centreline,
    ridden_path: route.ridden_path,
    ways: [{ id: 1, class: 'residential', points: STREET, width_m: 8 }],
    route: { legs: [{ from_arc_m: 0, to_arc_m: 400, way: 1, source: 'osm' }] },
    buildings: buildings(),
  };
}

export const counts = { terrain: 8, cover: 8, buildings: 20, ridden_path: 201, route_length_m: 400, loops: false };
