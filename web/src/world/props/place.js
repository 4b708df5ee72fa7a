// Standing the world's props on the ground: the height under each (the walking-level paving where
// it is laid, else the finest terrain), the kind's lift, a tree's spread and lean from a hash of
// its position, and none on a bridge, whose deck the world's props were never meant to pierce.

import { height_lookup } from '../build/tileSurface.js';
import { world_bridges } from '../build/layout.js';
import { wayPart } from '../ways/ribbon.js';

export const TREE_KINDS = Object.freeze(['conifer', 'broadleaf']);
// Beyond a run's half width, what still counts as on the bridge (the parapet and its footing).
export const BRIDGE_RIM_M = 0.6;
// How far around a bridge's deck a prop is looked at more closely.
export const BRIDGE_BOX_MARGIN_M = 2;
const SPREAD = 0.26;
const LEAN = (3.5 * Math.PI) / 180;

// The lift of each kind, in metres, before its scale; walls are lifted alike at any scale.
export const KIND_LIFTS = Object.freeze({ conifer: 0, broadleaf: 0, wall: 0.425, lamp: 0, shrub: 0.65, rock: 0.4, furniture: 0, fence: 0.585 });

// hₖ(x, z): a fraction in [0, 1) from the position rounded to 1/16 m, in 32-bit steps.
export function positionHash(x, z, k) {
  let s = Math.imul((Math.round(16 * x) ^ 2654435769) >>> 0, 2246822507) >>> 0;
  s = Math.imul((s ^ Math.round(16 * z) ^ 3266489909) >>> 0, 668265263) >>> 0;
  s = Math.imul((s ^ k) >>> 0, 374761393) >>> 0;
  s = (s ^ (s >>> 15)) >>> 0;
  return (s % 100000) / 100000;
}

export function liftOf(kind, scale = 1) {
  if (kind === 'wall') return KIND_LIFTS.wall;
  return (KIND_LIFTS[kind] ?? 0) * scale;
}

// ---- The ground ----

const PAVE_CELL_M = 8;

// The highest walking-level paving triangle over (x, z), or null: triangles are kept in 8 m cells.
export function pavingSurface(world) {
  if (world?.pavement_source !== 'walking_level') return () => null;
  const cells = new Map();
  const triangles = [];
  for (const chunk of world.pavements ?? []) {
    const { positions: p, indices } = chunk;
    if (!p || !indices) continue;
    for (let t = 0; 3 * t + 2 < indices.length; t++) {
      const a = 3 * indices[3 * t];
      const b = 3 * indices[3 * t + 1];
      const c = 3 * indices[3 * t + 2];
      const tri = [p[a], p[a + 1], p[a + 2], p[b], p[b + 1], p[b + 2], p[c], p[c + 1], p[c + 2]];
      // A standing face (a kerb's) covers no ground.
      const area = (tri[3] - tri[0]) * (tri[8] - tri[2]) - (tri[6] - tri[0]) * (tri[5] - tri[2]);
      if (!(Math.abs(area) > 1e-9)) continue;
      triangles.push(tri);
      const i0 = Math.floor(Math.min(tri[0], tri[3], tri[6]) / PAVE_CELL_M);
      const i1 = Math.floor(Math.max(tri[0], tri[3], tri[6]) / PAVE_CELL_M);
      const j0 = Math.floor(Math.min(tri[2], tri[5], tri[8]) / PAVE_CELL_M);
      const j1 = Math.floor(Math.max(tri[2], tri[5], tri[8]) / PAVE_CELL_M);
      for (let i = i0; i <= i1; i++) {
        for (let j = j0; j <= j1; j++) {
          const key = `${i}:${j}`;
          if (!cells.has(key)) cells.set(key, []);
          cells.get(key).push(tri);
        }
      }
    }
  }
  if (triangles.length === 0) return () => null;
  return (x, z) => {
    const list = cells.get(`${Math.floor(x / PAVE_CELL_M)}:${Math.floor(z / PAVE_CELL_M)}`);
    if (!list) return null;
    let best = null;
    for (const t of list) {
      const y = heightInTriangle(t, x, z);
      if (y !== null && (best === null || y > best)) best = y;
    }
    return best;
  };
}

function heightInTriangle(t, x, z) {
  const [ax, ay, az, bx, by, bz, cx, cy, cz] = t;
  const d = (bz - cz) * (ax - cx) + (cx - bx) * (az - cz);
  const u = ((bz - cz) * (x - cx) + (cx - bx) * (z - cz)) / d;
  const v = ((cz - az) * (x - cx) + (ax - cx) * (z - cz)) / d;
  const w = 1 - u - v;
  const e = -1e-9;
  if (u < e || v < e || w < e) return null;
  return u * ay + v * by + w * cy;
}

// groundAt(x, z): the paving at walking level where it covers the point, else the finest terrain
// tile's height, else null. Both lookups are made once per world.
export function groundLookup(world) {
  const paving = pavingSurface(world);
  const terrain = height_lookup(world?.terrain ?? []);
  const at = (x, z) => paving(x, z) ?? terrain(x, z);
  at.terrain = terrain;
  return at;
}

// ---- Bridges ----

function segmentDistance(px, pz, a, b) {
  const dx = b.x - a.x;
  const dz = b.z - a.z;
  const len2 = dx * dx + dz * dz;
  const t = len2 > 0 ? Math.min(1, Math.max(0, ((px - a.x) * dx + (pz - a.z) * dz) / len2)) : 0;
  return { distance: Math.hypot(px - (a.x + dx * t), pz - (a.z + dz * t)), t };
}

// Each bridge's runs as polylines with their half width, and the deck's box: [{ box, runs:
// [{ way, run, points: [{ x, z, d }], half }] }].
export function bridgeDecks(world) {
  return world_bridges(world).map((bridge) => {
    const box = { x0: Infinity, z0: Infinity, x1: -Infinity, z1: -Infinity };
    const runs = bridge.runs.map((run) => {
      const points = wayPart(run.way, run.from, run.to);
      const half = run.width / 2;
      for (const p of points) {
        box.x0 = Math.min(box.x0, p.x - half);
        box.z0 = Math.min(box.z0, p.z - half);
        box.x1 = Math.max(box.x1, p.x + half);
        box.z1 = Math.max(box.z1, p.z + half);
      }
      return { way: run.way, run, points, half };
    });
    return { index: bridge.index, box, runs, beneathWater: bridge.beneathWater };
  });
}

// The nearest point of a run to (x, z): { distance, d } (d along the way), or null for a run of one point.
export function nearestOnRun(run, x, z) {
  let best = null;
  for (let k = 1; k < run.points.length; k++) {
    const a = run.points[k - 1];
    const b = run.points[k];
    const { distance, t } = segmentDistance(x, z, a, b);
    if (best === null || distance < best.distance) best = { distance, d: a.d + (b.d - a.d) * t };
  }
  return best;
}

// Whether (x, z) lies on one of the decks: inside its box grown by 2 m, and within a run's half
// width and rim of the run's centreline.
export function onBridge(decks, x, z) {
  for (const deck of decks) {
    const { box } = deck;
    const m = BRIDGE_BOX_MARGIN_M;
    if (x < box.x0 - m || x > box.x1 + m || z < box.z0 - m || z > box.z1 + m) continue;
    for (const run of deck.runs) {
      const near = nearestOnRun(run, x, z);
      if (near !== null && near.distance <= run.half + BRIDGE_RIM_M) return true;
    }
  }
  return false;
}

// ---- Placing ----

// One prop placed, or null when nothing holds it up.
export function placeProp(prop, groundAt) {
  const ground = groundAt(prop.x, prop.z);
  if (ground === null || !Number.isFinite(ground)) return null;
  const scale = Number.isFinite(prop.scale) ? prop.scale : 1;
  const tree = TREE_KINDS.includes(prop.kind);
  const placed = {
    kind: prop.kind,
    x: prop.x,
    y: ground + liftOf(prop.kind, scale),
    z: prop.z,
    rotation: prop.rotation ?? 0,
    scale,
    spread: tree ? 1 + (2 * positionHash(prop.x, prop.z, 1) - 1) * SPREAD : 1,
    lean: tree ? (2 * positionHash(prop.x, prop.z, 2) - 1) * LEAN : 0,
    leanDirection: tree ? positionHash(prop.x, prop.z, 3) * 2 * Math.PI : 0,
    variant: prop.variant ?? 0,
    unseen: prop.unseen === true,
  };
  if (prop.pit !== undefined) placed.pit = prop.pit;
  return placed;
}

// A placing run over a world's props, a slice at a time: step(until) places props while
// until() answers false, and answers true once every prop is placed. `placed` holds each placed
// prop with `index`, its place in the world's list. Lamps stand on bridges by their own foot
// (lampFootAt), so only they are kept there.
export class PropPlacer {
  constructor(world, { groundAt = groundLookup(world), decks = bridgeDecks(world) } = {}) {
    this.props = world?.props ?? [];
    this.groundAt = groundAt;
    this.decks = decks;
    this.next = 0;
    this.placed = [];
    this.dropped = 0;
  }

  get done() {
    return this.next >= this.props.length;
  }

  step(until = () => false) {
    while (this.next < this.props.length) {
      const index = this.next++;
      const prop = this.props[index];
      const placed = prop.kind === 'lamp' || !onBridge(this.decks, prop.x, prop.z) ? placeProp(prop, this.groundAt) : null;
      if (placed) {
        placed.index = index;
        this.placed.push(placed);
      } else this.dropped += 1;
      if ((index & 63) === 63 && until()) break;
    }
    return this.done;
  }
}

// Every prop of a world at once.
export function placeProps(world, options) {
  const placer = new PropPlacer(world, options);
  placer.step();
  return placer.placed;
}

// The instance's scale: walls stretch along their length only.
export function instanceScale(placed) {
  if (placed.kind === 'wall') return [1, 1, placed.scale];
  return [placed.scale * placed.spread, placed.scale, placed.scale * placed.spread];
}
