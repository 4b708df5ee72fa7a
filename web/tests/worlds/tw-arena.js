// "tw-arena": the made-up neon district, ridden in laps of a 400 m stadium track, with one set
// piece of every kind (two viaducts with a train along them, a blimp, drones, two searchlights
// and one kind no district knows), an after-dark record and a glow record. One near tile is all "paved".

import { code, cm, coverTile, heightTile, ridden } from './lay.js';
import { ARENA_AFTER_DARK, ARENA_GLOW } from '../../../tools/content/arena/night.js';

export const TRACK_OVAL = [167.75, 83.36];
const STRAIGHT_M = 84.39;
// The radius that makes the drawn stadium, 48 chords a half circle, 400 m round.
const HALF_CIRCLE_CHORDS = 48;
const RIDDEN_RADIUS_M = (400 - 2 * STRAIGHT_M) / (4 * HALF_CIRCLE_CHORDS * Math.sin(Math.PI / (2 * HALF_CIRCLE_CHORDS)));

const ground = () => 2;

// The ridden line: two straights along x and two half circles, anticlockwise from above.
function stadium(straight, radius, n = HALF_CIRCLE_CHORDS) {
  const half = straight / 2;
  const points = [[-half, -radius]];
  points.push([half, -radius]);
  for (let k = 1; k <= n; k++) {
    const a = -Math.PI / 2 + (k / n) * Math.PI;
    points.push([half + radius * Math.cos(a), radius * Math.sin(a)]);
  }
  points.push([-half, radius]);
  for (let k = 1; k <= n; k++) {
    const a = Math.PI / 2 + (k / n) * Math.PI;
    points.push([-half + radius * Math.cos(a), radius * Math.sin(a)]);
  }
  return points.map(([x, z]) => [cm(x), cm(z)]);
}

const KINDS = [
  'arcology_stack', 'capsule_hive', 'megablock', 'signal_tower', 'ziggurat', 'container_stack', 'cooling_tower',
  'data_vault', 'track_oval', 'circuit_field', 'gantry', 'bollards', 'grandstand', 'scoreboard', 'sculpture',
  'vent', 'cable', 'skyline_ring', 'viaduct',
];

// Sizes that read as their kind; the buildings keep the plain [24, 18, h].
const SIZES = {
  circuit_field: [560, 420, 0],
  gantry: [12, 0, 6.5],
  bollards: [6, 1.1, 0.4],
  grandstand: [40, 14, 10],
  scoreboard: [16, 0, 6.8],
  sculpture: [3, 3, 4],
  vent: [4, 0, 6],
  cable: [40, 0, 0],
  viaduct: [0, 0, 14],
};

// The moving ones, the second viaduct (the train runs along the two), and a kind no district knows.
const EXTRAS = [
  { kind: 'viaduct', position: [cm(-180), cm(-210)], rotation_rad: 0, size: [0, 0, 14], variant: 201, accent: 0 },
  { kind: 'train', position: [0, cm(-210)], rotation_rad: 0, size: [0, 0, 14], variant: 202, accent: 0 },
  { kind: 'blimp', position: [0, 0], rotation_rad: 0, size: [0, 0, 0], variant: 203, accent: 2 },
  { kind: 'drones', position: [0, 0], rotation_rad: 0, size: [0, 0, 0], variant: 204, accent: 0 },
  { kind: 'searchlight', position: [cm(-110), cm(70)], rotation_rad: 0, size: [0, 0, 0], variant: 205, accent: 4 },
  { kind: 'searchlight', position: [cm(110), cm(-70)], rotation_rad: 0, size: [0, 0, 0], variant: 206, accent: 4 },
  { kind: 'hologram_whale', position: [cm(30), cm(30)], rotation_rad: 0, size: [10, 10, 10], variant: 207, accent: 1 },
];

function setPieces() {
  const pieces = KINDS.map((kind, i) => {
    const a = (i / KINDS.length) * Math.PI * 2;
    const centred = kind === 'track_oval' || kind === 'circuit_field' || kind === 'skyline_ring';
    const r = kind === 'gantry' || kind === 'bollards' || kind === 'grandstand' || kind === 'scoreboard' ? 60 : 140;
    return {
      kind,
      position: centred ? [0, 0] : kind === 'viaduct' ? [cm(180), cm(-210)] : [cm(r * Math.cos(a)), cm(r * Math.sin(a))],
      rotation_rad: centred || kind === 'viaduct' ? 0 : cm(a),
      size: kind === 'track_oval' ? [...TRACK_OVAL, 0] : (SIZES[kind] ?? [24, 18, 40 + i * 6]),
      variant: 100 + i,
      accent: i,
      ...(kind === 'gantry' ? { label: '0' } : {}),
    };
  });
  return [...pieces, ...EXTRAS];
}

export function describe() {
  const route = ridden(stadium(STRAIGHT_M, RIDDEN_RADIUS_M), { step: 2, leeway: 4, height: ground });
  return {
    kind: 'arena',
    name: 'tw-arena',
    look_default: 'night',
    track_oval: TRACK_OVAL,
    terrain: [heightTile('near', -1, -1, 32, 4, ground), heightTile('near', 0, -1, 32, 4, ground), heightTile('near', -1, 0, 32, 4, ground), heightTile('near', 0, 0, 32, 4, ground), heightTile('far', -1, -1, 8, 128, ground), heightTile('far', 0, -1, 8, 128, ground), heightTile('far', -1, 0, 8, 128, ground), heightTile('far', 0, 0, 8, 128, ground)],
    cover: [coverTile('near', 0, 0, 3.2, () => code('paved'))],
    centreline: route.centreline,
    ridden_path: route.ridden_path,
    route: { legs: [{ from_arc_m: 0, to_arc_m: cm(route.length), source: 'authored', invented_road: [{ from_m: 0, to_m: cm(route.length), surface: 'track' }] }] },
    set_pieces: setPieces(),
    after_dark: ARENA_AFTER_DARK,
    glow: ARENA_GLOW,
  };
}

export const counts = {
  terrain: 8,
  cover: 1,
  set_pieces: 26,
  buildings: 0,
  props: 0,
  ridden_path: 201,
  route_length_m: 400,
  loops: true,
};
