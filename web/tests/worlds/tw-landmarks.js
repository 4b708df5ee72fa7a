// "tw-landmarks": a road past every landmark the content pack builds, the Oberbaum bridge with its
// bridge run, eight Leipziger Strasse towers, and a key no builder knows.

import { cm, coverTile, heightTile, ridden, code } from './lay.js';

// A river runs north-south through x 380 to 440, its bed below its level.
const ground = (x) => 34 + 0.5 * Math.sin(x / 60) - 6 * Math.max(0, 1 - ((x - 410) / 36) ** 2);
const ROAD = [[0, 0], [1200, 0]];
const RIVER = { level_m: 31, polygon: [[380, -120], [440, -120], [440, 120], [380, 120]] };

export function describe() {
  const route = ridden(ROAD, { step: 2, leeway: 3, height: (x) => (x > 370 && x < 450 ? 36 : ground(x)) });
  const at = (key, x, z, extra = {}) => ({ key, x, z, bearing_deg: 0, base_y: cm(ground(x)), ground_min_y: cm(ground(x) - 0.4), ...extra });
  const towers = Array.from({ length: 8 }, (_, i) => at('leipziger-strasse', 700 + i * 45, i % 2 === 0 ? 40 : -40, { tower: i }));
  return {
    kind: 'place',
    name: 'tw-landmarks',
    vernacular_default: 'berlin',
    look_default: 'midday',
    terrain: Array.from({ length: 10 }, (_, tx) => [heightTile('near', tx, -1, 32, 4, ground), heightTile('near', tx, 0, 32, 4, ground)]).flat(),
    cover: Array.from({ length: 10 }, (_, tx) => coverTile('near', tx, 0, 3.2, (x, z) => (x > 380 && x < 440 ? code('water') : code('built')))),
    centreline: route.centreline,
    ridden_path: route.ridden_path,
    ways: [
      { id: 1, class: 'primary', points: ROAD, width_m: 8 },
      { id: 2, class: 'footway', points: [[560, -40], [660, -40]], width_m: 3 },
    ],
    route: { legs: [{ from_arc_m: 0, to_arc_m: 1200, way: 1, source: 'osm' }] },
    water: [RIVER],
    water_edges: [{ kind: 'quay', body: 0, ring: 0, from: { vertex: 0, t: 0 }, to: { vertex: 1, t: 1 } }],
    bridges: [{ landmark: 'oberbaumbruecke', runs: [{ way: 1, from_m: 370, to_m: 450, width_m: 12 }], beneath: { kind: 'water', body: 0 } }],
    landmarks: [
      at('fernsehturm', 100, 80),
      at('brandenburger-tor', 250, -30, { bearing_deg: 90 }),
      at('oberbaumbruecke', 410, 0, { bearing_deg: 90 }),
      at('london-eye', 520, 90),
      at('fontaine-de-varsovie', 610, -60),
      at('times-square', 660, 60),
      ...towers,
      at('east-side-gallery', 1100, -25, { bearing_deg: 90 }),
      at('tw-unknown-landmark', 1150, 40),
    ],
  };
}

export const counts = { terrain: 20, cover: 10, landmarks: 16, bridges: 1, water: 1, buildings: 0, props: 0, ridden_path: 601, route_length_m: 1200, loops: false };
