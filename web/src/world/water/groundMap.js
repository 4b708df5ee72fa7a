// The ground under the water, for the surface's depth: the drawn ground's height sampled on a grid
// of cells, in blocks of 64 × 64 cells packed into one square atlas of half-floats, with an index
// texture over the blocks' bounding grid. Only blocks the water touches are held; the cells start
// at 2 m and double until those number at most 63 × 63.

import * as THREE from 'three';

export const BLOCK_CELLS = 64;
export const BLOCK_SAMPLES = BLOCK_CELLS + 1;
export const MAX_BLOCKS = 63 * 63;
export const FIRST_CELL_M = 2;
// Stored where the ground is unknown: that far below the block's base.
export const UNKNOWN_DEPTH_M = 16;

const blockKey = (bx, bz) => `${bx},${bz}`;

// Marks the blocks of every cell a segment passes through, walking it cell by cell.
function traceSegment(a, b, cell, mark) {
  let cx = Math.floor(a.x / cell);
  let cz = Math.floor(a.z / cell);
  const ex = Math.floor(b.x / cell);
  const ez = Math.floor(b.z / cell);
  const dx = b.x - a.x;
  const dz = b.z - a.z;
  const sx = Math.sign(dx);
  const sz = Math.sign(dz);
  const next = (p, c, s, d) => (d === 0 ? Infinity : ((s > 0 ? (c + 1) * cell : c * cell) - p) / d);
  let tx = next(a.x, cx, sx, dx);
  let tz = next(a.z, cz, sz, dz);
  const stepX = dx === 0 ? Infinity : (cell / Math.abs(dx));
  const stepZ = dz === 0 ? Infinity : (cell / Math.abs(dz));
  mark(cx, cz);
  for (let guard = Math.abs(ex - cx) + Math.abs(ez - cz); guard > 0 && (cx !== ex || cz !== ez); guard--) {
    if (tx < tz) {
      cx += sx;
      tx += stepX;
    } else {
      cz += sz;
      tz += stepZ;
    }
    mark(cx, cz);
  }
}

// The blocks a set of shapes touches at a cell size: their outlines traced cell by cell, their
// insides (even-odd over all their rings) filled row by row of cell centres.
// shapes: [[ring, ...], ...], each ring [{ x, z }, ...].
export function touchedBlocks(shapes, cell) {
  const blocks = new Map();
  const markBlock = (bx, bz) => {
    const key = blockKey(bx, bz);
    if (!blocks.has(key)) blocks.set(key, { bx, bz });
  };
  const markCell = (cx, cz) => markBlock(Math.floor(cx / BLOCK_CELLS), Math.floor(cz / BLOCK_CELLS));
  for (const rings of shapes) {
    const rows = new Map();
    for (const ring of rings) {
      for (let i = 0; i < ring.length; i++) {
        const a = ring[i];
        const b = ring[(i + 1) % ring.length];
        traceSegment(a, b, cell, markCell);
        if (a.z === b.z) continue;
        const z0 = Math.min(a.z, b.z);
        const z1 = Math.max(a.z, b.z);
        for (let r = Math.ceil(z0 / cell - 0.5); (r + 0.5) * cell < z1; r++) {
          const zc = (r + 0.5) * cell;
          if (zc < z0) continue;
          const x = a.x + ((zc - a.z) / (b.z - a.z)) * (b.x - a.x);
          if (!rows.has(r)) rows.set(r, []);
          rows.get(r).push(x);
        }
      }
    }
    for (const [r, xs] of rows) {
      xs.sort((p, q) => p - q);
      const bz = Math.floor(r / BLOCK_CELLS);
      for (let k = 0; k + 1 < xs.length; k += 2) {
        const c0 = Math.ceil(xs[k] / cell - 0.5);
        const c1 = Math.floor(xs[k + 1] / cell - 0.5);
        if (c1 < c0) continue;
        for (let bx = Math.floor(c0 / BLOCK_CELLS); bx <= Math.floor(c1 / BLOCK_CELLS); bx++) markBlock(bx, bz);
      }
    }
  }
  return blocks;
}

// The cell size for the shapes and the blocks it touches: 2 m, doubled while too many.
export function planGround(shapes) {
  let cell = FIRST_CELL_M;
  let blocks = touchedBlocks(shapes, cell);
  while (blocks.size > MAX_BLOCKS) {
    cell *= 2;
    blocks = touchedBlocks(shapes, cell);
  }
  return { cell, blocks };
}

// Samples one row of a block into `heights` (NaN where the ground is unknown).
function sampleRow(bx, bz, j, cell, heightAt, heights) {
  for (let i = 0; i < BLOCK_SAMPLES; i++) {
    const h = heightAt((bx * BLOCK_CELLS + i) * cell, (bz * BLOCK_CELLS + j) * cell);
    heights[j * BLOCK_SAMPLES + i] = h === null || h === undefined || !Number.isFinite(h) ? NaN : h;
  }
}

// A block's samples relative to its lowest known one, as half-floats.
function settleBlock(heights) {
  let base = Infinity;
  for (const v of heights) if (v < base) base = v;
  const ground = base !== Infinity;
  if (!ground) base = 0;
  const values = new Float32Array(heights.length);
  const data = new Uint16Array(heights.length);
  for (let k = 0; k < heights.length; k++) {
    values[k] = Number.isNaN(heights[k]) ? -UNKNOWN_DEPTH_M : heights[k] - base;
    data[k] = THREE.DataUtils.toHalfFloat(values[k]);
  }
  return { base, ground, values, data };
}

// One block's samples whole; heightAt(x, z) → metres or null.
export function sampleBlock(bx, bz, cell, heightAt) {
  const heights = new Float64Array(BLOCK_SAMPLES * BLOCK_SAMPLES);
  for (let j = 0; j < BLOCK_SAMPLES; j++) sampleRow(bx, bz, j, cell, heightAt, heights);
  return settleBlock(heights);
}

function atlasTexture(side) {
  const texels = Math.max(1, side * BLOCK_SAMPLES);
  const texture = new THREE.DataTexture(new Uint16Array(texels * texels), texels, texels, THREE.RedFormat, THREE.HalfFloatType);
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearFilter;
  texture.generateMipmaps = false;
  texture.name = 'water-ground-atlas';
  return texture;
}

function indexTexture(cols, rows, data) {
  const texture = new THREE.DataTexture(data, cols, rows, THREE.RGBAFormat, THREE.FloatType);
  texture.magFilter = THREE.NearestFilter;
  texture.minFilter = THREE.NearestFilter;
  texture.generateMipmaps = false;
  texture.name = 'water-ground-index';
  texture.needsUpdate = true;
  return texture;
}

// The ground map: blocks by key, each { bx, bz, slot, base, ground, values, data }, their slots in
// an atlas of `side` slots a side, and the textures the surface reads.
export class GroundMap {
  constructor() {
    this.cell = null;
    this.blocks = new Map();
    this.side = 0;
    this.free = [];
    this.nextSlot = 0;
    this.rebuilds = 0;
    this.atlas = atlasTexture(0);
    this.index = indexTexture(1, 1, new Float32Array([-1, -1, 0, 0]));
    this.grid = new THREE.Vector4(0, 0, 1, 1);
    this.layout = new THREE.Vector4(FIRST_CELL_M, BLOCK_CELLS, 0, 1);
  }

  // Begins an update to the shapes' water; answers the work: { cell, todo: [{ bx, bz }], built, partial }.
  // Blocks the water no longer touches free their slots; a new cell size drops every block.
  begin(shapes) {
    const { cell, blocks } = planGround(shapes);
    if (cell !== this.cell) {
      if (this.cell !== null) this.rebuilds += 1;
      this.cell = cell;
      this.blocks.clear();
      this.free = [];
      this.nextSlot = 0;
    }
    for (const [key, block] of [...this.blocks]) {
      if (blocks.has(key)) continue;
      this.blocks.delete(key);
      this.free.push(block.slot);
    }
    this.free.sort((a, b) => b - a);
    const todo = [...blocks.values()].filter(({ bx, bz }) => !this.blocks.has(blockKey(bx, bz)));
    return { cell, todo, built: [], partial: null };
  }

  // Samples the work's blocks a row at a time until `more()` says stop (at least one row);
  // answers whether every block is sampled.
  advance(work, heightAt, more = () => true) {
    for (;;) {
      if (!work.partial) {
        if (work.todo.length === 0) return true;
        const { bx, bz } = work.todo.pop();
        work.partial = { bx, bz, row: 0, heights: new Float64Array(BLOCK_SAMPLES * BLOCK_SAMPLES) };
      }
      const p = work.partial;
      sampleRow(p.bx, p.bz, p.row, work.cell, heightAt, p.heights);
      p.row += 1;
      if (p.row === BLOCK_SAMPLES) {
        work.built.push({ bx: p.bx, bz: p.bz, ...settleBlock(p.heights) });
        work.partial = null;
      }
      if (!more()) return work.todo.length === 0 && !work.partial;
    }
  }

  // Takes the sampled blocks into slots (the freed ones first), grows the atlas when they do not
  // fit, and writes both textures. Answers the textures that were replaced, for disposal.
  finish(work) {
    for (const block of work.built) {
      const slot = this.free.length > 0 ? this.free.pop() : this.nextSlot++;
      this.blocks.set(blockKey(block.bx, block.bz), { ...block, slot });
    }
    const replaced = [];
    const needed = Math.ceil(Math.sqrt(this.nextSlot));
    let fresh = false;
    if (needed !== this.side) {
      this.side = needed;
      replaced.push(this.atlas);
      this.atlas = atlasTexture(this.side);
      fresh = true;
    }
    const texels = this.atlas.image.width;
    const out = this.atlas.image.data;
    const writes = fresh ? [...this.blocks.values()] : work.built.map((b) => this.blocks.get(blockKey(b.bx, b.bz)));
    for (const block of writes) {
      const { x, y } = this.slotPlace(block.slot);
      for (let j = 0; j < BLOCK_SAMPLES; j++) out.set(block.data.subarray(j * BLOCK_SAMPLES, (j + 1) * BLOCK_SAMPLES), (y * BLOCK_SAMPLES + j) * texels + x * BLOCK_SAMPLES);
    }
    this.atlas.needsUpdate = true;
    replaced.push(this.writeIndex());
    this.layout.set(this.cell ?? FIRST_CELL_M, BLOCK_CELLS, this.side, texels);
    return replaced;
  }

  slotPlace(slot) {
    return { x: slot % Math.max(1, this.side), y: Math.floor(slot / Math.max(1, this.side)) };
  }

  writeIndex() {
    const old = this.index;
    let bx0 = Infinity;
    let bz0 = Infinity;
    let bx1 = -Infinity;
    let bz1 = -Infinity;
    for (const { bx, bz } of this.blocks.values()) {
      bx0 = Math.min(bx0, bx);
      bz0 = Math.min(bz0, bz);
      bx1 = Math.max(bx1, bx);
      bz1 = Math.max(bz1, bz);
    }
    if (this.blocks.size === 0) bx0 = bz0 = bx1 = bz1 = 0;
    const cols = bx1 - bx0 + 1;
    const rows = bz1 - bz0 + 1;
    const data = new Float32Array(cols * rows * 4);
    for (let k = 0; k < cols * rows; k++) data.set([-1, -1, 0, 0], k * 4);
    for (const block of this.blocks.values()) {
      const { x, y } = this.slotPlace(block.slot);
      data.set([x, y, block.base, block.ground ? 1 : 0], ((block.bz - bz0) * cols + (block.bx - bx0)) * 4);
    }
    this.index = indexTexture(cols, rows, data);
    this.grid.set(bx0, bz0, cols, rows);
    return old;
  }

  // The map's ground at a point as the surface reads it (nearest sample), or null where no block
  // holds ground: for checks and read-outs.
  groundAt(x, z) {
    if (this.cell === null) return null;
    const cx = x / this.cell;
    const cz = z / this.cell;
    const block = this.blocks.get(blockKey(Math.floor(cx / BLOCK_CELLS), Math.floor(cz / BLOCK_CELLS)));
    if (!block || !block.ground) return null;
    const i = Math.round(cx - block.bx * BLOCK_CELLS);
    const j = Math.round(cz - block.bz * BLOCK_CELLS);
    return block.base + block.values[j * BLOCK_SAMPLES + i];
  }

  // Bytes the two textures hold.
  get bytes() {
    const a = this.atlas.image;
    const i = this.index.image;
    return a.width * a.height * 2 + i.width * i.height * 16;
  }

  dispose() {
    this.atlas.dispose();
    this.index.dispose();
  }
}
