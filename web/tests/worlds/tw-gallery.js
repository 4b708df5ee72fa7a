// "tw-gallery": a straight street lined with street furniture of every catalogue variant (0 to 38)
// and an unknown 39, and a railing of each style with gaps.

import { cm, code, coverTile, heightTile, ridden, sample } from './lay.js';

const ground = (x, z) => 30 + 0.01 * x + 0.3 * Math.sin(z / 20);
const STREET = [[0, 0], [440, 0]];
export const FURNITURE_VARIANTS = 40;
const STYLES = ['bars', 'gilded_spears', 'palisade', 'hoarding', 'fence'];

export function describe() {
  const route = ridden(STREET, { step: 2, leeway: 3, height: ground });
  const props = Array.from({ length: FURNITURE_VARIANTS }, (_, v) => ({ kind: 'furniture', x: 10 + v * 10, z: v % 2 === 0 ? 5 : -5, rotation: v % 2 === 0 ? 0 : Math.PI, scale: 1, surveyed: true, variant: v }));
  const railings = STYLES.map((style, i) => ({
    style,
    polyline: sample([[20 + i * 80, 9], [80 + i * 80, 9], [80 + i * 80, 14]], 15).map((p) => [cm(p.x), cm(p.z)]),
    gaps: [[10, 14], [40, 43]],
  }));
  railings.push({ style: 'bars', polyline: [[20, -9], [200, -9]], height_m: 1.4 });
  return {
    kind: 'place',
    name: 'tw-gallery',
    vernacular_default: 'berlin',
    look_default: 'midday',
    terrain: [0, 1, 2, 3].flatMap((tx) => [heightTile('near', tx, -1, 32, 4, ground), heightTile('near', tx, 0, 32, 4, ground)]),
    cover: [0, 1, 2, 3].flatMap((tx) => [-1, 0].map((tz) => coverTile('near', tx, tz, 3.2, (x, z) => (Math.abs(z) < 12 ? code('paved') : code('lawn'))))),
    centreline: route.centreline,
    ridden_path: route.ridden_path,
    ways: [{ id: 1, class: 'residential', points: STREET, width_m: 7 }],
    route: { legs: [{ from_arc_m: 0, to_arc_m: 440, way: 1, source: 'osm' }] },
    props,
    railings,
  };
}

export const counts = { terrain: 8, cover: 8, props: 40, railings: 6, buildings: 0, ridden_path: 221, route_length_m: 440, loops: false };
