// The drawn map of a tile, made by the page from the world's records when no picture exists:
// land cover, water, ways, buildings and the route's centreline, into RGBA rows. Pure: no DOM.

import { world_water, world_ways } from '../build/layout.js';
import { COVER_CLASSES, LOOKS } from '../sky/looks.js';
import { M_PER_PX, TILE_M, TILE_PX } from './tiles.js';

export const BANDS = 8;
export const BAND_ROWS = TILE_PX / BANDS;
export const BUILDING_RGB = Object.freeze([216, 206, 189]);
export const CENTRELINE_RGB = Object.freeze([80, 83, 90]);

// A linear palette colour as canvas bytes, as the look swatches write it.
export const paletteBytes = (colour) => colour.map((c) => Math.round(c * 255));

const COVER = LOOKS.midday.coverPalette;
const CLASS_BYTES = COVER_CLASSES.map((name) => paletteBytes(COVER[name]));
export const GRASS_RGB = paletteBytes(COVER.grass);
export const WATER_RGB = paletteBytes(COVER.water);
export const PAVED_RGB = paletteBytes(COVER.paved);
const COVER_SIDE = 40;

function coverIndex(world, kind) {
  const tiles = new Map();
  let cell = null;
  for (const tile of world?.cover ?? []) {
    if (tile?.kind !== kind || !tile.classes || !(tile.cell_m > 0)) continue;
    tiles.set(`${tile.tile_x},${tile.tile_z}`, tile);
    cell ??= tile.cell_m;
  }
  return { tiles, cell };
}

// The class code at a point, or -1 where no tile of that kind covers it.
function classOf({ tiles, cell }, x, z) {
  if (cell === null) return -1;
  const span = COVER_SIDE * cell;
  const tx = Math.floor(x / span);
  const tz = Math.floor(z / span);
  const tile = tiles.get(`${tx},${tz}`);
  if (!tile || tile.cell_m !== cell) return -1;
  const cx = Math.min(COVER_SIDE - 1, Math.floor((x - tx * span) / cell));
  const cz = Math.min(COVER_SIDE - 1, Math.floor((z - tz * span) / cell));
  const code = tile.classes[cz * COVER_SIDE + cx];
  return code < CLASS_BYTES.length ? code : -1;
}

const footprintsOf = (building) => {
  const parts = Array.isArray(building?.parts) ? building.parts.filter((p) => Array.isArray(p.footprint) && p.footprint.length >= 3) : [];
  if (parts.length > 0) return parts.map((p) => p.footprint);
  return Array.isArray(building?.footprint) && building.footprint.length >= 3 ? [building.footprint] : [];
};

// What every tile of a world reads, taken once: cover lookups, rings, stroked ways, the route.
export function drawnMapSource(world) {
  const near = coverIndex(world, 'near');
  const mid = coverIndex(world, 'mid');
  const water = world_water(world).map((body) => body.rings.filter((r) => r.length >= 3).map((r) => r.map((p) => [p.x, p.z])));
  const ways = world_ways(world).ways.map((way) => ({ points: way.points, widths: way.widths }));
  const buildings = (world?.buildings ?? []).flatMap(footprintsOf);
  const centreline = (world?.centreline ?? []).map((p) => [p.x, p.z]);
  return { near, mid, water, ways, buildings, centreline };
}

function fillRings(rgba, rings, ix, iz, row0, row1, rgb) {
  const x0 = ix * TILE_M;
  const xs = [];
  for (let row = row0; row < row1; row++) {
    const z = iz * TILE_M + (row + 0.5) * M_PER_PX;
    xs.length = 0;
    for (const ring of rings) {
      for (let k = 0, n = ring.length; k < n; k++) {
        const a = ring[k];
        const b = ring[(k + 1) % n];
        if (a[1] <= z === b[1] <= z) continue;
        xs.push(a[0] + ((z - a[1]) / (b[1] - a[1])) * (b[0] - a[0]));
      }
    }
    xs.sort((p, q) => p - q);
    for (let k = 0; k + 1 < xs.length; k += 2) {
      const c0 = Math.max(0, Math.ceil((xs[k] - x0) / M_PER_PX - 0.5));
      const c1 = Math.min(TILE_PX - 1, Math.floor((xs[k + 1] - x0) / M_PER_PX - 0.5));
      for (let col = c0; col <= c1; col++) put(rgba, col, row, rgb);
    }
  }
}

function put(rgba, col, row, rgb) {
  const at = (row * TILE_PX + col) * 4;
  rgba[at] = rgb[0];
  rgba[at + 1] = rgb[1];
  rgba[at + 2] = rgb[2];
  rgba[at + 3] = 255;
}

// Pixels whose centre lies within half of `width` metres of the segment a–b.
function strokeSegment(rgba, ax, az, bx, bz, width, ix, iz, row0, row1, rgb) {
  const half = width / 2;
  const ox = ix * TILE_M;
  const oz = iz * TILE_M;
  const c0 = Math.max(0, Math.floor((Math.min(ax, bx) - half - ox) / M_PER_PX));
  const c1 = Math.min(TILE_PX - 1, Math.ceil((Math.max(ax, bx) + half - ox) / M_PER_PX));
  const r0 = Math.max(row0, Math.floor((Math.min(az, bz) - half - oz) / M_PER_PX));
  const r1 = Math.min(row1 - 1, Math.ceil((Math.max(az, bz) + half - oz) / M_PER_PX));
  const dx = bx - ax;
  const dz = bz - az;
  const len2 = dx * dx + dz * dz;
  for (let row = r0; row <= r1; row++) {
    const z = oz + (row + 0.5) * M_PER_PX;
    for (let col = c0; col <= c1; col++) {
      const x = ox + (col + 0.5) * M_PER_PX;
      const t = len2 > 0 ? Math.min(1, Math.max(0, ((x - ax) * dx + (z - az) * dz) / len2)) : 0;
      if (Math.hypot(x - ax - dx * t, z - az - dz * t) <= half) put(rgba, col, row, rgb);
    }
  }
}

// A one-pixel line: the pixel under every half-pixel step along the segment.
function lineSegment(rgba, ax, az, bx, bz, ix, iz, row0, row1, rgb) {
  const ca = (ax - ix * TILE_M) / M_PER_PX;
  const ra = (az - iz * TILE_M) / M_PER_PX;
  const cb = (bx - ix * TILE_M) / M_PER_PX;
  const rb = (bz - iz * TILE_M) / M_PER_PX;
  if (Math.max(ca, cb) < 0 || Math.min(ca, cb) >= TILE_PX || Math.max(ra, rb) < row0 || Math.min(ra, rb) >= row1) return;
  const steps = Math.max(1, Math.ceil(Math.hypot(cb - ca, rb - ra) * 2));
  for (let s = 0; s <= steps; s++) {
    const col = Math.floor(ca + ((cb - ca) * s) / steps);
    const row = Math.floor(ra + ((rb - ra) * s) / steps);
    if (col >= 0 && col < TILE_PX && row >= row0 && row < row1) put(rgba, col, row, rgb);
  }
}

// Rows of band `band` (64 of them) of tile (ix, iz) into `rgba` (512 × 512 × 4 bytes).
export function drawBand(source, ix, iz, band, rgba) {
  const row0 = band * BAND_ROWS;
  const row1 = row0 + BAND_ROWS;
  for (let row = row0; row < row1; row++) {
    const z = iz * TILE_M + (row + 0.5) * M_PER_PX;
    for (let col = 0; col < TILE_PX; col++) {
      const x = ix * TILE_M + (col + 0.5) * M_PER_PX;
      let code = classOf(source.near, x, z);
      if (code < 0) code = classOf(source.mid, x, z);
      put(rgba, col, row, code < 0 ? GRASS_RGB : CLASS_BYTES[code]);
    }
  }
  for (const rings of source.water) fillRings(rgba, rings, ix, iz, row0, row1, WATER_RGB);
  for (const way of source.ways) {
    for (let k = 1; k < way.points.length; k++) {
      const a = way.points[k - 1];
      const b = way.points[k];
      strokeSegment(rgba, a.x, a.z, b.x, b.z, Math.max(way.widths[k - 1], way.widths[k]), ix, iz, row0, row1, PAVED_RGB);
    }
  }
  for (const footprint of source.buildings) fillRings(rgba, [footprint], ix, iz, row0, row1, BUILDING_RGB);
  const line = source.centreline;
  for (let k = 1; k < line.length; k++) lineSegment(rgba, line[k - 1][0], line[k - 1][1], line[k][0], line[k][1], ix, iz, row0, row1, CENTRELINE_RGB);
}
