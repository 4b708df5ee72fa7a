// The world read-out and the rate lines of the diagnostics panel: plain text from the world, the
// scene's counters and the GPU memory account.

import { CLASS_NAMES } from '../build/cover.js';
import { height_lookup } from '../build/tileSurface.js';
import { pathLength, roadPointAt } from '../roadPoint.js';

export const AHEAD_M = 400;
export const BESIDE_M = 250;
const SAMPLE_M = 25;
const COVER_CELLS = 40;
const MB = 1024 * 1024;

const fixed = (n, digits) => (typeof n === 'number' && Number.isFinite(n) ? n.toFixed(digits) : '-');
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Route points every 25 m over the 400 m ahead.
function aheadPoints(world, atM, loops) {
  const length = pathLength(world);
  const points = [];
  for (let d = 0; d <= AHEAD_M; d += SAMPLE_M) {
    if (!loops && atM + d > length) break;
    const p = roadPointAt(world, atM + d, loops);
    if (p) points.push(p);
  }
  return points;
}

const near = (points, x, z) => points.some((p) => Math.hypot(p.x - x, p.z - z) <= BESIDE_M);

function centroid(polygon) {
  let x = 0;
  let z = 0;
  for (const [px, pz] of polygon) {
    x += px;
    z += pz;
  }
  return [x / polygon.length, z / polygon.length];
}

// The route's stretch at a distance, and its way.
function wayAt(world, atM) {
  const stretch = (world.route?.stretches ?? []).find((s) => atM >= s.from_m && atM < s.to_m);
  if (!stretch) return null;
  const way = (world.ways ?? []).find((w) => w.id === stretch.way) ?? null;
  return way ? { way, stretch } : null;
}

function structureOf(world, way, stretch, atM) {
  const arc = stretch.reversed ? stretch.to_arc_m - (atM - stretch.from_m) : stretch.from_arc_m + (atM - stretch.from_m);
  const onBridge = (world.bridges ?? []).some((b) => (b.runs ?? []).some((r) => r.way === way.id && arc >= r.from_m && arc <= r.to_m));
  return onBridge ? 'bridge' : 'ground';
}

function roadLine(world, atM) {
  const found = wayAt(world, atM);
  if (!found) return '  road    none';
  const { way, stretch } = found;
  const marking = way.centre_dashes === true || way.marked === true ? 'centre dashes' : 'unmarked';
  return `  road    ${fixed(way.width_m, 1)} m, ${way.surface ?? '-'}, ${marking}, ${structureOf(world, way, stretch, atM)}`;
}

function aheadLine(world, points) {
  const buildings = (world.buildings ?? []).filter((b) => b.footprint?.length && near(points, ...centroid(b.footprint))).length;
  const kinds = new Map();
  let props = 0;
  for (const prop of world.props ?? []) {
    if (!near(points, prop.x, prop.z)) continue;
    props += 1;
    kinds.set(prop.kind, (kinds.get(prop.kind) ?? 0) + 1);
  }
  const counted = [...kinds].sort((a, b) => b[1] - a[1] || String(a[0]).localeCompare(String(b[0]))).map(([kind, n]) => `${n} ${kind}`);
  return `  ahead   ${plural(buildings, 'building')}, ${plural(props, 'prop')}${counted.length ? ` (${counted.join(', ')})` : ''}`;
}

function coverLine(world, points) {
  const counts = new Map();
  let cells = 0;
  for (const tile of world.cover ?? []) {
    if (tile.kind !== 'near' || !tile.classes) continue;
    const span = COVER_CELLS * tile.cell_m;
    if (!near(points, (tile.tile_x + 0.5) * span, (tile.tile_z + 0.5) * span)) continue;
    for (const c of tile.classes) counts.set(c, (counts.get(c) ?? 0) + 1);
    cells += tile.classes.length;
  }
  if (cells === 0) return '  cover   none';
  const shares = [...counts].sort((a, b) => b[1] - a[1]).map(([c, n]) => `${CLASS_NAMES[c] ?? c} ${Math.round((n * 100) / cells)}%`);
  return `  cover   ${shares.join(', ')}`;
}

// The read-out's lines for the rider at `atM` (null before any snapshot: the route's start).
export function worldReadout(world, { atM = 0, loops = false, tiles = 0, vernacular = null, heightAt = null } = {}) {
  if (!(pathLength(world) > 0)) return ['empty world'];
  const at = Number.isFinite(atM) ? atM : 0;
  const point = roadPointAt(world, at, loops);
  const height = point ? (heightAt ?? height_lookup(world.terrain))(point.x, point.z) : null;
  const under = height === null ? 'off-tile' : `terrain under road ${fixed(height, 1)} m`;
  const points = aheadPoints(world, at, loops);
  return [
    `${fixed(at / 1000, 2)} km   ${under}   ${tiles} tiles loaded`,
    roadLine(world, at),
    aheadLine(world, points),
    coverLine(world, points),
    `  look    ${world.look_default ?? '-'}`,
    `  vernac  ${vernacular ?? world.vernacular_default ?? '-'}`,
  ];
}

const ms = (n) => fixed(n, 1);

// The rate panel's two lines from the scene's counters and the GPU memory account.
export function rateLines(stats, gpu, mounts) {
  const w = stats.worst;
  const m = gpu ? { total: gpu.totalBytes / MB, geometry: gpu.bufferBytes / MB, textures: gpu.textureBytes / MB, peak: gpu.peakBytes / MB } : {};
  return [
    `${fixed(stats.fps, 1)} fps   worst ${ms(w.frame)} ms   build ${ms(w.build)} ms   draw ${ms(w.draw)} ms   other ${ms(w.other)} ms   mounts ${mounts}`,
    `gpu ${fixed(m.total, 1)} MB (geometry ${fixed(m.geometry, 1)}, textures ${fixed(m.textures, 1)})   peak ${fixed(m.peak, 1)} MB`,
  ];
}
