// Ground cover and distant trees. Tufts, flowers, clover, seed heads and stones are scattered over
// a terrain tile near the road, optionally with a way raster that keeps verges clear; far tiles'
// distant-tree lists are packed per kind. Everything is seeded by hashing positions, never by a
// random source, so the worker and the main thread place the very same instances.

import { Matrix4, Vector3 } from 'three';
import { RoadModel } from './roadModel.js';
import { tile_frame, tile_surface_height } from './tileSurface.js';
import { WayEdgeIndex } from './wayEdgeIndex.js';

export { RoadModel, WayEdgeIndex };

export const SALTS = Object.freeze({
  jitterX: 1780431913,
  jitterZ: 765352823,
  keep: 1371777253,
  kind: 2063913459,
  patch: 1049269953,
  scale: 433579179,
  rotation: 1331867789,
  clump: 209056489,
  // The sparse scatter's thinning and size noise, hashed like the rest (no sine-based noise).
  tuftNoise: 1597334677,
});

// The ground detail textures' noise salts and disc counts beyond their stream seeds: each kind's
// colour and height noises, so that every build paints the same bytes.
export const DETAIL_SALTS = Object.freeze({
  meadowBroad: 1812433253,
  meadowFine: 1103515245,
  soilBroad: 1664525013,
  soilFine: 1013904223,
  sandRipple: 2246822519,
  sandNoise: 3266489917,
  litterBroad: 668265263,
  litterFine: 374761393,
  rockBody: 2654435769,
  rockCrack: 3141592653,
  schistWarp: 2718281829,
  aggregate: 1234567891,
});

export const COVER_LEVELS = Object.freeze(['off', 'low', 'standard', 'high']);
const LEVEL_GRID = { off: [1.05, 40], low: [1.05, 40], standard: [0.62, 75], high: [0.62, 110] };

export const COVER_KINDS = Object.freeze(['short', 'tall', 'seedHead', 'yellowFlower', 'whiteFlower', 'purpleFlower', 'clover', 'stone']);
const SIZES = { short: [0.32, 0.7], tall: [0.42, 0.5], seedHead: [0.6, 0.45], yellowFlower: [0.34, 0.6], whiteFlower: [0.3, 0.6], purpleFlower: [0.38, 0.55], clover: [0.14, 1.2] };

export const CLASS_NAMES = ['water', 'wetland', 'forest', 'scrub', 'grass', 'farmland', 'bare', 'rock', 'snow', 'built', 'paved', 'sand', 'lawn', 'schist'];
const COVERED_CLASSES = new Set(['grass', 'scrub', 'wetland', 'farmland', 'forest', 'bare', 'lawn']);
const STONY_CLASSES = new Set(['grass', 'scrub', 'wetland', 'farmland', 'forest']);
const SPARSE_CLASSES = new Set(['grass', 'farmland', 'scrub', 'wetland']);

const TWO_PI = Math.PI * 2;
const OCTAVE_SALT = 2654435761;

// MurmurHash3's finaliser, on unsigned 32-bit values.
export function fmix32(h) {
  h ^= h >>> 16;
  h = Math.imul(h, 0x85ebca6b);
  h ^= h >>> 13;
  h = Math.imul(h, 0xc2b2ae35);
  h ^= h >>> 16;
  return h >>> 0;
}

// A value in [0, 1) from two integers and a salt.
export function cell_hash(x, z, salt) {
  return fmix32(Math.imul(x, 668265261) ^ Math.imul(z, 374761393) ^ salt) / 4294967296;
}

const smooth = (t) => t * t * (3 - 2 * t);

// Value noise over integer corners; `wrap` makes it repeat every that many cells.
function valueNoise(x, z, salt, wrap = 0) {
  const ix = Math.floor(x);
  const iz = Math.floor(z);
  const tx = smooth(x - ix);
  const tz = smooth(z - iz);
  let x0 = ix;
  let z0 = iz;
  let x1 = ix + 1;
  let z1 = iz + 1;
  if (wrap > 0) {
    x0 = ((x0 % wrap) + wrap) % wrap;
    z0 = ((z0 % wrap) + wrap) % wrap;
    x1 = ((x1 % wrap) + wrap) % wrap;
    z1 = ((z1 % wrap) + wrap) % wrap;
  }
  const a = cell_hash(x0, z0, salt);
  const b = cell_hash(x1, z0, salt);
  const c = cell_hash(x0, z1, salt);
  const d = cell_hash(x1, z1, salt);
  return a + (b - a) * tx + (c - a) * tz + (a - b - c + d) * tx * tz;
}

// Octaves of value noise, each half the weight and twice the frequency of the one before.
function fractal(x, z, salt, octaves, wrap = 0) {
  let sum = 0;
  let weights = 0;
  let w = 0.5;
  let f = 1;
  for (let o = 0; o < octaves; o++) {
    sum += w * valueNoise(x * f, z * f, (salt ^ Math.imul(o + 1, OCTAVE_SALT)) >>> 0, wrap * f);
    weights += w;
    w *= 0.5;
    f *= 2;
  }
  return sum / weights;
}

export function clump_noise(x, z, salt, octaves = 3) {
  return fractal(x, z, salt, octaves);
}

// Fractal noise repeating every `wrap` cells of its first octave.
export function tileable_noise(x, z, salt, octaves, wrap) {
  return fractal(x, z, salt, octaves, wrap);
}

export const NOISE_SIZE = 256;
let noiseTexture = null;

// The 256² four-channel lush and bright texture, made once per worker.
export function cover_noise_texture() {
  if (noiseTexture) return noiseTexture;
  const data = new Uint8Array(NOISE_SIZE * NOISE_SIZE * 4);
  for (let ch = 0; ch < 4; ch++) {
    const seed = 100 + 7 * ch;
    for (let y = 0; y < NOISE_SIZE; y++) {
      for (let x = 0; x < NOISE_SIZE; x++) {
        data[(y * NOISE_SIZE + x) * 4 + ch] = Math.round(fractal(x / 32, y / 32, seed, 4, 8) * 255);
      }
    }
  }
  noiseTexture = data;
  return data;
}

// One channel of the texture at texture coordinates (u, v), bilinear with wrap, in 0..1.
function sampleNoise(ch, u, v) {
  const data = cover_noise_texture();
  const px = u * NOISE_SIZE - 0.5;
  const py = v * NOISE_SIZE - 0.5;
  const x0 = Math.floor(px);
  const y0 = Math.floor(py);
  const fx = px - x0;
  const fy = py - y0;
  const at = (x, y) => data[((y & 255) * NOISE_SIZE + (x & 255)) * 4 + ch];
  const top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx;
  const bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx;
  return (top + (bottom - top) * fy) / 255;
}

export function lush_at(x, z) {
  return 0.6 * sampleNoise(0, x / 190, z / 190) + 0.4 * sampleNoise(1, x / 53, z / 53);
}

export function bright_at(x, z) {
  return sampleNoise(2, x / 23 + 0.5, z / 23 + 0.5);
}

// ---- way raster

export const RASTER_CELL_M = 0.5;
export const RASTER_STEP_M = 0.02;
export const RASTER_CAP = 200;
const RASTER_REACH_M = 4;

const quantise = (d) => (d <= 0 ? 0 : Math.min(RASTER_CAP, Math.round(d / RASTER_STEP_M)));

// The distance raster of a tile: { data, size, clearance (or null) }.
export function way_raster(tile, index) {
  const { size: tileSize, minX, minZ } = tile_frame(tile);
  const size = Math.round(tileSize / RASTER_CELL_M);
  const data = new Uint8Array(size * size).fill(RASTER_CAP);
  const x1 = minX + tileSize;
  const z1 = minZ + tileSize;
  const centre = (i) => (i + 0.5) * RASTER_CELL_M;
  const cellRange = (lo, hi, origin) => [Math.max(0, Math.floor((lo - origin) / RASTER_CELL_M)), Math.min(size - 1, Math.ceil((hi - origin) / RASTER_CELL_M))];

  const pad = index.widest + RASTER_REACH_M;
  for (const seg of index.segmentsNear(minX - pad, minZ - pad, x1 + pad, z1 + pad)) {
    const reach = Math.max(seg.ra, seg.rb) + RASTER_REACH_M;
    const [i0, i1] = cellRange(Math.min(seg.ax, seg.bx) - reach, Math.max(seg.ax, seg.bx) + reach, minX);
    const [j0, j1] = cellRange(Math.min(seg.az, seg.bz) - reach, Math.max(seg.az, seg.bz) + reach, minZ);
    const dx = seg.bx - seg.ax;
    const dz = seg.bz - seg.az;
    const len2 = dx * dx + dz * dz;
    for (let j = j0; j <= j1; j++) {
      const pz = minZ + centre(j);
      for (let i = i0; i <= i1; i++) {
        const px = minX + centre(i);
        let t = ((px - seg.ax) * dx + (pz - seg.az) * dz) / len2;
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const dist = Math.sqrt((px - (seg.ax + dx * t)) ** 2 + (pz - (seg.az + dz * t)) ** 2);
        if (dist > reach) continue;
        const q = quantise(dist - (seg.ra + (seg.rb - seg.ra) * t));
        if (q < data[j * size + i]) data[j * size + i] = q;
      }
    }
  }

  // Pavement triangles clear the cells under them, each row over its ±0.25 m band.
  for (const tri of index.trianglesNear(minX, minZ, x1, z1)) {
    const pts = [[tri.ax, tri.az], [tri.bx, tri.bz], [tri.cx, tri.cz]];
    const [j0, j1] = cellRange(Math.min(tri.az, tri.bz, tri.cz), Math.max(tri.az, tri.bz, tri.cz), minZ);
    for (let j = j0; j <= j1; j++) {
      const lo = minZ + centre(j) - RASTER_CELL_M / 2;
      const hi = lo + RASTER_CELL_M;
      let xmin = Infinity;
      let xmax = -Infinity;
      for (let e = 0; e < 3; e++) {
        const [ax, az] = pts[e];
        const [bx, bz] = pts[(e + 1) % 3];
        if (az >= lo && az <= hi) {
          xmin = Math.min(xmin, ax);
          xmax = Math.max(xmax, ax);
        }
        for (const zb of [lo, hi]) {
          if ((az - zb) * (bz - zb) < 0) {
            const x = ax + ((bx - ax) * (zb - az)) / (bz - az);
            xmin = Math.min(xmin, x);
            xmax = Math.max(xmax, x);
          }
        }
      }
      if (xmin > xmax) continue;
      const i0 = Math.max(0, Math.ceil((xmin - minX) / RASTER_CELL_M - 0.5));
      const i1 = Math.min(size - 1, Math.floor((xmax - minX) / RASTER_CELL_M - 0.5));
      for (let i = i0; i <= i1; i++) data[j * size + i] = 0;
    }
  }

  // Clearance from the paving outline: inside the paving (its positive side) none at all.
  let clearance = null;
  const edges = index.pavingEdgesNear(minX - RASTER_REACH_M, minZ - RASTER_REACH_M, x1 + RASTER_REACH_M, z1 + RASTER_REACH_M);
  if (edges.length > 0) {
    clearance = data.slice();
    const best = new Float64Array(size * size).fill(Infinity);
    const side = new Float64Array(size * size);
    for (const edge of edges) {
      const [i0, i1] = cellRange(Math.min(edge.ax, edge.bx) - RASTER_REACH_M, Math.max(edge.ax, edge.bx) + RASTER_REACH_M, minX);
      const [j0, j1] = cellRange(Math.min(edge.az, edge.bz) - RASTER_REACH_M, Math.max(edge.az, edge.bz) + RASTER_REACH_M, minZ);
      const dx = edge.bx - edge.ax;
      const dz = edge.bz - edge.az;
      const len = Math.sqrt(dx * dx + dz * dz);
      for (let j = j0; j <= j1; j++) {
        const pz = minZ + centre(j);
        for (let i = i0; i <= i1; i++) {
          const px = minX + centre(i);
          let t = ((px - edge.ax) * dx + (pz - edge.az) * dz) / (len * len);
          t = t < 0 ? 0 : t > 1 ? 1 : t;
          const d = Math.sqrt((px - (edge.ax + dx * t)) ** 2 + (pz - (edge.az + dz * t)) ** 2);
          if (d > RASTER_REACH_M) continue;
          const signed = ((px - edge.ax) * dz - (pz - edge.az) * dx) / len;
          const c = j * size + i;
          if (d < best[c] - 0.002 || (Math.abs(d - best[c]) <= 0.002 && signed > side[c])) {
            best[c] = d;
            side[c] = signed;
          }
        }
      }
    }
    for (let c = 0; c < best.length; c++) {
      if (best[c] === Infinity) continue;
      if (side[c] > 0) clearance[c] = 0;
      else clearance[c] = Math.min(clearance[c], quantise(best[c]));
    }
  }
  return { data, size, clearance };
}

// A raster's distance at a point inside its tile: the best of the four nearest cells, less 1 cm.
export function sample_raster(data, size, lx, lz) {
  const u = lx / RASTER_CELL_M - 0.5;
  const v = lz / RASTER_CELL_M - 0.5;
  const i0 = Math.floor(u);
  const j0 = Math.floor(v);
  let best = -Infinity;
  for (let j = j0; j <= j0 + 1; j++) {
    for (let i = i0; i <= i0 + 1; i++) {
      const ci = Math.min(size - 1, Math.max(0, i));
      const cj = Math.min(size - 1, Math.max(0, j));
      const d = data[cj * size + ci] * RASTER_STEP_M - Math.sqrt((lx - (ci + 0.5) * RASTER_CELL_M) ** 2 + (lz - (cj + 0.5) * RASTER_CELL_M) ** 2);
      if (d > best) best = d;
    }
  }
  return best - 0.01;
}

// ---- placement

function classAt(coverTile, x, z) {
  const cell = coverTile.cell_m;
  const ox = coverTile.tile_x * 40 * cell;
  const oz = coverTile.tile_z * 40 * cell;
  const cx = Math.min(39, Math.max(0, Math.floor((x - ox) / cell)));
  const cz = Math.min(39, Math.max(0, Math.floor((z - oz) / cell)));
  return CLASS_NAMES[coverTile.classes[cz * 40 + cx]];
}

function levelOf(level) {
  if (!COVER_LEVELS.includes(level)) throw new Error(`ground cover level ${JSON.stringify(level)} is none of ${COVER_LEVELS.join(', ')}`);
  return level;
}

const smoothstep01 = (t) => {
  const c = t < 0 ? 0 : t > 1 ? 1 : t;
  return c * c * (3 - 2 * c);
};

// The flower patch of a 14 m cell, when the point lies inside it: its kind.
function patchFlower(x, z) {
  const cx = Math.floor(x / 14);
  const cz = Math.floor(z / 14);
  const salt = SALTS.patch;
  if (cell_hash(cx, cz, salt) > 0.8) return null;
  const px = (cx + 0.35 + 0.3 * cell_hash(cx, cz, salt ^ 1)) * 14;
  const pz = (cz + 0.35 + 0.3 * cell_hash(cx, cz, salt ^ 2)) * 14;
  const radius = 2 + 1.5 * cell_hash(cx, cz, salt ^ 3);
  if (Math.sqrt((x - px) ** 2 + (z - pz) ** 2) > radius) return null;
  if (cell_hash(cx, cz, salt ^ 4) < 0.4) return 'yellowFlower';
  return lush_at(px, pz) < 0.5 ? 'whiteFlower' : 'purpleFlower';
}

// The placed instances { x, y, z, scale, rotation, kind, lush, bright } of one tile.
export function place_cover(tile, road, coverTile, raster, level) {
  levelOf(level);
  if (tile.spacing_m > 12) return [];
  if (level === 'off') return sparseTufts(tile, road, coverTile);
  const { size, minX, minZ } = tile_frame(tile);
  const [step, reach] = LEVEL_GRID[level];
  const rich = level === 'standard' || level === 'high';
  const n = Math.floor(size / step);
  const out = [];
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const hx = Math.round((minX + i * step) * 100);
      const hz = Math.round((minZ + j * step) * 100);
      const x = minX + (i + cell_hash(hx, hz, SALTS.jitterX)) * step;
      const z = minZ + (j + cell_hash(hx, hz, SALTS.jitterZ)) * step;
      const w = road ? road.distanceWithin(x, z, reach) : Infinity;
      if (w >= reach) continue;
      const fade = Math.min(1, Math.max(0, 1 - smoothstep01((w - 30) / (reach - 30))));
      const cls = coverTile ? classAt(coverTile, x, z) : 'grass';
      if (!COVERED_CLASSES.has(cls)) continue;
      let s = Infinity;
      if (raster) {
        s = sample_raster(raster.data, raster.size, x - minX, z - minZ);
        const clear = raster.clearance ? sample_raster(raster.clearance, raster.size, x - minX, z - minZ) : s;
        if (clear < 0.2) continue;
      } else if (w < 4.2) continue;
      const k = cell_hash(hx, hz, SALTS.keep);
      const q = cell_hash(hx, hz, SALTS.scale);
      const rotation = cell_hash(hx, hz, SALTS.rotation) * TWO_PI;
      let kind = null;
      let scale = 0;
      let lush = null;
      if (rich && raster && s < 1.7 && STONY_CLASSES.has(cls)) {
        if (k < 0.22) [kind, scale] = ['stone', 0.05 + 0.088 * q];
        else if (k > 0.85) [kind, scale] = ['short', 0.6];
      } else if (cls === 'bare') {
        if (k < 0.1) [kind, scale] = ['stone', 0.05 + 0.06 * q];
      } else if (cls === 'forest') {
        if (k < 0.06) [kind, scale] = ['clover', 0.8];
      } else if (cls === 'lawn') {
        if (k < 0.3 * fade) [kind, scale] = ['short', 0.5];
      } else if (cls === 'farmland') {
        if (k < 0.18 * fade) [kind, scale] = ['seedHead', 0.7 + 0.36 * q];
      } else if (clump_noise(x / 5, z / 5, SALTS.clump, 3) + (k - 0.5) * 0.25 > 0.5 + (1 - fade) * 0.4) {
        const h = cell_hash(hx, hz, SALTS.kind);
        scale = 0.65 + 0.9 * q;
        lush = lush_at(x, z);
        kind = h < 0.45 ? patchFlower(x, z) : null;
        if (kind === null) {
          if (h < 0.12) kind = 'clover';
          else if (h < 0.3) {
            kind = 'tall';
            scale *= 1.1;
          } else if (1 - lush < 0.42 && h < 0.45) kind = 'seedHead';
          else kind = 'short';
        }
      }
      if (kind === null) continue;
      const y = tile_surface_height(tile, x, z);
      if (y === null) continue;
      out.push({ x, y, z, scale, rotation, kind, lush: lush ?? lush_at(x, z), bright: bright_at(x, z) });
    }
  }
  return out;
}

// Level "off": a sparse scatter of short tufts 4.2 m to 40 m from the road.
function sparseTufts(tile, road, coverTile) {
  const { size, minX, minZ } = tile_frame(tile);
  const step = 1.05;
  const n = Math.floor(size / step);
  const out = [];
  for (let j = 0; j < n; j++) {
    for (let i = 0; i < n; i++) {
      const hx = Math.round((minX + i * step) * 100);
      const hz = Math.round((minZ + j * step) * 100);
      const x = minX + (i + cell_hash(hx, hz, SALTS.jitterX)) * step;
      const z = minZ + (j + cell_hash(hx, hz, SALTS.jitterZ)) * step;
      const w = road ? road.distanceWithin(x, z, 40) : Infinity;
      if (w < 4.2 || w > 40) continue;
      const noise = fractal(x * 0.09, z * 0.09, SALTS.tuftNoise, 1);
      if (noise < (w / 40) * 0.55) continue;
      if (coverTile && !SPARSE_CLASSES.has(classAt(coverTile, x, z))) continue;
      const y = tile_surface_height(tile, x, z);
      if (y === null) continue;
      out.push({ x, y, z, scale: 0.7 + 0.8 * noise, rotation: cell_hash(hx, hz, SALTS.rotation) * TWO_PI, kind: 'short', lush: 0.5, bright: 0.5 });
    }
  }
  return out;
}

// Instance matrices and colours of placed instances: sprites, or stones.
function instanceGroup(instances, withColours, stones) {
  const count = instances.length;
  const matrices = new Float32Array(count * 16);
  const colors = withColours ? new Float32Array(count * 3) : null;
  const m = new Matrix4();
  const scale = new Vector3();
  instances.forEach((inst, i) => {
    let across = 1;
    let up = 1;
    if (!stones) {
      const [height, ratio] = SIZES[inst.kind];
      across = (height * ratio) / 0.186;
      up = height / 0.3;
    }
    m.makeRotationY(inst.rotation).scale(scale.set(inst.scale * across, inst.scale * up, inst.scale * across)).setPosition(inst.x, inst.y, inst.z);
    m.toArray(matrices, i * 16);
    if (!colors) return;
    if (stones) {
      const turn = inst.rotation / TWO_PI;
      const v = 0.8 + 0.4 * (turn - Math.floor(turn));
      colors.set([v, v, 0.95 * v], i * 3);
    } else colors.set([(COVER_KINDS.indexOf(inst.kind) + 0.5) / 8, inst.lush, inst.bright], i * 3);
  });
  const group = { count, matrices };
  if (colors) group.colors = colors;
  return group;
}

// The "cover" job: no delivery without the terrain tile.
export function build_cover(context, request) {
  const tile = context.tile(request.kind, request.tile_x, request.tile_z);
  if (!tile) return undefined;
  levelOf(request.level);
  const raster = request.raster ? way_raster(tile, context.wayEdgeIndex()) : null;
  const instances = place_cover(tile, context.road, context.cover(request.kind, request.tile_x, request.tile_z), raster, request.level);
  const delivery = {};
  if (raster) delivery.raster = { data: raster.data, size: raster.size };
  const sprites = instances.filter((inst) => inst.kind !== 'stone');
  const stones = instances.filter((inst) => inst.kind === 'stone');
  if (sprites.length > 0) delivery.sprites = instanceGroup(sprites, raster !== null, false);
  if (stones.length > 0) delivery.stones = instanceGroup(stones, true, true);
  return delivery;
}

// ---- distant trees

export const yaw_byte = (yaw) => (((Math.round((yaw / TWO_PI) * 256) % 256) + 256) % 256);
export const scale_byte = (scale) => Math.min(255, Math.max(0, Math.round(((scale - 1.1) / 0.7) * 255)));

// The "distant-trees" job: the far tile's list packed per (kind, variant), conifers first.
export function pack_distant_trees(context, request) {
  const far = context.tile('far', request.tile_x, request.tile_z);
  const list = context.distantTrees(request.tile_x, request.tile_z);
  if (!far || !list) return undefined;
  const grounds = [];
  for (const mid of request.mids ?? []) {
    const t = context.tile(mid.kind, mid.tile_x, mid.tile_z);
    if (t) grounds.push(t);
  }
  grounds.push(far);
  const heightAt = (x, z) => {
    for (const t of grounds) {
      const h = tile_surface_height(t, x, z);
      if (h !== null) return h;
    }
    return null;
  };
  const groups = new Map();
  for (let i = 0; i < list.count; i++) {
    const kind = list.broadleaf[i] ? 'broadleaf' : 'conifer';
    const key = `${kind}:${list.variant[i]}`;
    if (!groups.has(key)) groups.set(key, { kind, variant: list.variant[i], kept: [], rest: [] });
    const group = groups.get(key);
    (list.rank[i] < 128 ? group.kept : group.rest).push(i);
  }
  const ordered = [...groups.values()].sort((a, b) => (a.kind === b.kind ? a.variant - b.variant : a.kind === 'conifer' ? -1 : 1));
  const silhouettes = ordered.map((group) => {
    const members = [...group.kept, ...group.rest];
    const trees = new Float32Array(members.length * 4);
    let count = 0;
    let kept = 0;
    members.forEach((i, n) => {
      const x = list.x_m[i];
      const z = list.z_m[i];
      const y = heightAt(x, z);
      if (y === null) return;
      trees.set([x, y, z, yaw_byte(list.yaw_rad[i]) + scale_byte(list.scale[i]) / 256], count * 4);
      count += 1;
      if (n < group.kept.length) kept += 1;
    });
    return { kind: group.kind, variant: group.variant, count, kept, trees: trees.slice(0, count * 4) };
  });
  return { silhouettes };
}
