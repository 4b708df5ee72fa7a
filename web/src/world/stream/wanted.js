// What the view wants drawn around the rider: terrain tiles with their identities, ground-cover
// tiles, pavement squares and distant-forest tiles, each with the job that builds it.

import { jobKey, tileKey } from '../build/client.js';
import { tile_frame } from '../build/tileSurface.js';
import { roadPointAt } from '../roadPoint.js';
import { windowRanges } from './windows.js';

export const SAMPLE_STEP_M = 5;
export const COVER_SPACING_M = 12;
export const COVER_BEHIND_M = 90;
export const COVER_AHEAD_M = 260;
export const PAVEMENT_SQUARE_M = 250;
export const PAVEMENT_REACH_M = 400;

const KIND_ORDER = { near: 0, mid: 1, far: 2 };

// The bounding box [minX, minZ, maxX, maxZ] of the route's points every 5 m within the ranges.
export function rangesBox(world, ranges, loops) {
  let box = null;
  const take = (d) => {
    const p = roadPointAt(world, d, loops);
    if (!p) return;
    if (!box) box = [p.x, p.z, p.x, p.z];
    else box = [Math.min(box[0], p.x), Math.min(box[1], p.z), Math.max(box[2], p.x), Math.max(box[3], p.z)];
  };
  for (const [from, to] of ranges) {
    for (let d = from; d < to; d += SAMPLE_STEP_M) take(d);
    take(to);
  }
  return box;
}

const square = (tile) => {
  const { minX, minZ, size } = tile_frame(tile);
  return [minX, minZ, minX + size, minZ + size];
};

// Whether two boxes share area (touching edges do not).
const overlaps = (a, b) => a[0] < b[2] && b[0] < a[2] && a[1] < b[3] && b[1] < a[3];

// Whether a square meets a route box, which may be a line with no area.
const meets = (a, box) => a[0] <= box[2] && box[0] <= a[2] && a[1] <= box[3] && box[1] <= a[3];

const grown = ([x0, z0, x1, z1], by) => [x0 - by, z0 - by, x1 + by, z1 + by];

const centreDistance = (tile, point) => {
  const [x0, z0, x1, z1] = square(tile);
  return point ? Math.hypot((x0 + x1) / 2 - point.x, (z0 + z1) / 2 - point.z) : 0;
};

// The wanted terrain tiles, nearest first: { tile, base, identity, finer, key, job }. `box` is the
// window's route box (null when there is none); an explicit window also wants every tile coarser
// than the finest over the whole route.
export function wantedTerrain(tiles, box, { explicit = false, point = null } = {}) {
  const list = tiles ?? [];
  const finest = Math.min(...list.map((t) => t.spacing_m));
  const chosen = list.filter((t) => (box !== null && meets(grown(square(t), tile_frame(t).size), box)) || (explicit && t.spacing_m > finest));
  const squares = new Map(chosen.map((t) => [t, square(t)]));
  const out = chosen.map((tile) => {
    const finer = chosen
      .filter((f) => f.spacing_m < tile.spacing_m && overlaps(squares.get(f), squares.get(tile)))
      .map((f) => ({ kind: f.kind, tile_x: f.tile_x, tile_z: f.tile_z }))
      .sort((a, b) => (tileKey(a.kind, a.tile_x, a.tile_z) < tileKey(b.kind, b.tile_x, b.tile_z) ? -1 : 1));
    const base = tileKey(tile.kind, tile.tile_x, tile.tile_z);
    const identity = finer.length === 0 ? base : `${base}#${finer.map((f) => tileKey(f.kind, f.tile_x, f.tile_z)).join(',')}`;
    const job = { type: 'terrain', request: { kind: tile.kind, tile_x: tile.tile_x, tile_z: tile.tile_z, finer } };
    return { tile, base, identity, finer, key: `terrain:${identity}`, job, near: centreDistance(tile, point) };
  });
  return out.sort((a, b) => a.near - b.near || (a.identity < b.identity ? -1 : 1));
}

// The wanted ground-cover tiles, nearest first: terrain tiles of at most 12 m spacing near the
// rider. `terrain`: the wanted terrain; `reachM`: an explicit window's own reach, if any.
export function wantedCover(world, terrain, { at, length, loops, point, level, reachM = null }) {
  const ahead = reachM === null ? COVER_AHEAD_M : Math.min(reachM, COVER_AHEAD_M);
  const behind = reachM === null ? COVER_BEHIND_M : Math.min(reachM, COVER_BEHIND_M);
  const box = rangesBox(world, windowRanges(at, { behindM: behind, aheadM: ahead }, length, loops), loops);
  if (box === null) return [];
  const raster = world?.kind === 'place' && level !== 'off';
  const coverLevel = raster ? level : 'off';
  return terrain
    .filter((w) => w.tile.spacing_m <= COVER_SPACING_M && meets(square(w.tile), box))
    .map((w) => {
      const request = { kind: w.tile.kind, tile_x: w.tile.tile_x, tile_z: w.tile.tile_z, level: coverLevel, raster };
      return { tile: w.tile, base: w.base, key: jobKey('cover', request), job: { type: 'cover', request }, near: centreDistance(w.tile, point) };
    })
    .sort((a, b) => a.near - b.near || (a.key < b.key ? -1 : 1));
}

export const pavementKey = (record) => (record.tile ? `${record.chunk_x}:${record.chunk_z}:${record.tile}` : `${record.chunk_x}:${record.chunk_z}`);

// The wanted pavement squares, nearest first: { record, key, near }.
export function wantedPavements(world, point) {
  if (!point) return [];
  const s = PAVEMENT_SQUARE_M;
  const out = [];
  for (const record of world?.pavements ?? []) {
    const x0 = record.chunk_x * s;
    const z0 = record.chunk_z * s;
    const dx = Math.max(x0 - point.x, 0, point.x - (x0 + s));
    const dz = Math.max(z0 - point.z, 0, point.z - (z0 + s));
    const near = Math.hypot(dx, dz);
    if (near <= PAVEMENT_REACH_M) out.push({ record, key: pavementKey(record), near });
  }
  return out.sort((a, b) => a.near - b.near || (a.key < b.key ? -1 : 1));
}

// The wanted distant-forest tiles: one per wanted far tile that has distant trees, with the finer
// wanted tiles over it; none at tree detail "low".
export function wantedDistant(world, terrain, treeLevel) {
  if (treeLevel === 'low') return [];
  const lists = new Set((world?.distant_trees ?? []).map((l) => tileKey('far', l.tile_x, l.tile_z)));
  const out = [];
  for (const w of terrain) {
    if (w.tile.kind !== 'far' || !lists.has(w.base)) continue;
    const box = square(w.tile);
    const mids = terrain
      .filter((f) => f.tile.kind !== 'far' && overlaps(square(f.tile), box))
      .map((f) => ({ kind: f.tile.kind, tile_x: f.tile.tile_x, tile_z: f.tile.tile_z }))
      .sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || a.tile_z - b.tile_z || a.tile_x - b.tile_x);
    const request = { tile_x: w.tile.tile_x, tile_z: w.tile.tile_z, mids };
    out.push({ base: w.base, key: jobKey('distant-trees', request), job: { type: 'distant-trees', request } });
  }
  return out;
}
