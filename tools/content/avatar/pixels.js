// Pixels: integer hashing for noise with named seeds, PNG encoding, WebP through cwebp.

import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { promisify } from 'node:util';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { CWEBP_ARGS } from './constants.js';

// A 32-bit integer mixer: the same inputs give the same value on every machine.
export function hash32(seed, ...values) {
  let h = seed >>> 0;
  for (const v of values) {
    h = Math.imul(h ^ (v | 0), 0x9e3779b1) >>> 0;
    h ^= h >>> 16;
    h = Math.imul(h, 0x85ebca6b) >>> 0;
    h ^= h >>> 13;
    h = Math.imul(h, 0xc2b2ae35) >>> 0;
    h ^= h >>> 16;
  }
  return h >>> 0;
}
export const unit = (seed, ...v) => hash32(seed, ...v) / 4294967296;

// Smooth value noise on an integer lattice of `cells` per unit.
export function noise(seed, x, y, cells) {
  const gx = x * cells;
  const gy = y * cells;
  const ix = Math.floor(gx);
  const iy = Math.floor(gy);
  const fx = gx - ix;
  const fy = gy - iy;
  const s = (t) => t * t * (3 - 2 * t);
  const w = (a, b) => unit(seed, ((a % cells) + cells) % cells, ((b % cells) + cells) % cells);
  const top = w(ix, iy) + (w(ix + 1, iy) - w(ix, iy)) * s(fx);
  const bottom = w(ix, iy + 1) + (w(ix + 1, iy + 1) - w(ix, iy + 1)) * s(fx);
  return top + (bottom - top) * s(fy);
}

const hexes = new Map();
// '#rrggbb' → [r, g, b], kept per colour since painters ask for it per pixel (treat as read-only).
export function hex(c) {
  let v = hexes.get(c);
  if (!v) {
    v = [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16)];
    hexes.set(c, v);
  }
  return v;
}

// An image of size×size from fn(x, y) → [r, g, b, a] with x, y the pixel centre in [0, 1).
export function paint(size, fn) {
  const png = new PNG({ width: size, height: size });
  const d = png.data;
  for (let j = 0; j < size; j += 1) {
    for (let i = 0; i < size; i += 1) {
      const c = fn((i + 0.5) / size, (j + 0.5) / size);
      const o = (j * size + i) * 4;
      d[o] = c[0];
      d[o + 1] = c[1];
      d[o + 2] = c[2];
      d[o + 3] = c[3] ?? 255;
    }
  }
  return png;
}

// Light deflate: the PNG only carries the pixels to cwebp.
export function pngBytes(png) {
  return PNG.sync.write(png, { colorType: 6, deflateLevel: 1 });
}

// Half the size, each pixel the alpha-weighted mean of four, so a picture is painted once at its
// largest size.
export function halve(png) {
  const w = png.width / 2;
  const out = new PNG({ width: w, height: w });
  const s = png.data;
  for (let j = 0; j < w; j += 1) {
    for (let i = 0; i < w; i += 1) {
      const at = [((2 * j) * png.width + 2 * i) * 4, ((2 * j) * png.width + 2 * i + 1) * 4, ((2 * j + 1) * png.width + 2 * i) * 4, ((2 * j + 1) * png.width + 2 * i + 1) * 4];
      const a = at.reduce((n, o) => n + s[o + 3], 0);
      const o = (j * w + i) * 4;
      for (let k = 0; k < 3; k += 1) out.data[o + k] = a === 0 ? 0 : Math.round(at.reduce((n, q) => n + s[q + k] * s[q + 3], 0) / a);
      out.data[o + 3] = Math.round(a / 4);
    }
  }
  return out;
}

// WebP through Debian's cwebp (package webp); lossless so flat colours stay exact. Answers a
// promise, so that a few encoders run while the next picture is painted.
export async function webpOf(png) {
  const dir = mkdtempSync(join(tmpdir(), 'kit-webp-'));
  try {
    writeFileSync(join(dir, 'in.png'), pngBytes(png));
    try {
      await promisify(execFile)('cwebp', [...CWEBP_ARGS, join(dir, 'in.png'), '-o', join(dir, 'out.webp')]);
    } catch (e) {
      if (e.code === 'ENOENT') throw new Error('cwebp is missing: install the Debian package webp (scripts/setup)');
      throw new Error(`cwebp failed: ${String(e.stderr || e.message).trim()}`);
    }
    return readFileSync(join(dir, 'out.webp'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Width and height from a WebP file's header (VP8, VP8L or VP8X).
export function webpSize(bytes) {
  const b = Buffer.from(bytes);
  if (b.length < 30 || b.toString('ascii', 0, 4) !== 'RIFF' || b.toString('ascii', 8, 12) !== 'WEBP') throw new Error('not a WebP file');
  const kind = b.toString('ascii', 12, 16);
  if (kind === 'VP8L') {
    const bits = b.readUInt32LE(21);
    return [(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1];
  }
  if (kind === 'VP8X') return [b.readUIntLE(24, 3) + 1, b.readUIntLE(27, 3) + 1];
  if (kind === 'VP8 ') return [b.readUInt16LE(26) & 0x3fff, b.readUInt16LE(28) & 0x3fff];
  throw new Error(`unknown WebP chunk ${kind}`);
}
