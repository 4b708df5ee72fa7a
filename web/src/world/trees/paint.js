// The nine leaf and five bark textures, painted into bytes from seeded generators: a leaf texture
// holds four clusters of its leaf (one per quarter, a card shows one), a bark texture one tile.

import { generator } from '../build/paving.js';
import { TEXTURE_SEED } from './seeds.js';
import { BARK_KINDS, LEAF_KINDS } from './treeLook.js';

export const LEAF_SIZE = 128;
export const BARK_SIZE = [64, 128];

// Leaf shapes: leaves per cluster, length and width (of a quarter), and an edge test in the leaf's
// own frame (u along from 0 at the stalk to 1 at the tip, v across from −1 to 1).
const LEAVES = {
  heart: { count: 7, length: 0.34, width: 0.7, inside: (u, v) => Math.abs(v) < Math.sin(Math.PI * Math.min(1, u * 1.1)) * (1 - 0.35 * u) && !(u < 0.12 && Math.abs(v) < 0.15) },
  lobed: { count: 6, length: 0.4, width: 0.5, inside: (u, v) => Math.abs(v) < Math.sin(Math.PI * u) * (0.75 + 0.25 * Math.sin(u * 22)) },
  round: { count: 8, length: 0.28, width: 0.85, inside: (u, v) => Math.abs(v) < Math.sqrt(Math.max(0, 1 - (2 * u - 1) ** 2)) },
  small: { count: 14, length: 0.2, width: 0.6, inside: (u, v) => Math.abs(v) < Math.sin(Math.PI * u) * (1 - 0.3 * u) },
  palmate: { count: 5, length: 0.4, width: 0.9, inside: (u, v) => Math.hypot(u - 0.4, v * 0.5) < 0.42 * (0.6 + 0.4 * Math.abs(Math.cos(Math.atan2(v, u - 0.4) * 2.5))) },
  plane: { count: 5, length: 0.44, width: 0.95, inside: (u, v) => Math.hypot(u - 0.45, v * 0.5) < 0.45 * (0.65 + 0.35 * Math.abs(Math.cos(Math.atan2(v, u - 0.45) * 1.5))) },
  compound: { count: 4, length: 0.48, width: 0.9, inside: (u, v) => Math.abs(Math.abs(v) - 0.5 * u) < 0.22 * Math.sin(Math.PI * Math.min(1, u * 1.05)) + 0.03 },
  pinnate: { count: 6, length: 0.46, width: 0.5, inside: (u, v) => (Math.abs(v) < 0.06 || (Math.abs(v) < 0.8 * Math.sin(Math.PI * u) && Math.sin(u * 40) > -0.2)) && u > 0.05 },
  needle: { count: 40, length: 0.3, width: 0.08, inside: (u, v) => Math.abs(v) < 1 - u * 0.6 },
};

const GREENS = { needle: [44, 84, 46], heart: [70, 120, 52], small: [86, 132, 60] };
const clampByte = (v) => Math.max(0, Math.min(255, Math.round(v)));

// RGBA bytes of the leaf texture for a kind: transparent between the leaves, whose colour fills
// the gaps so that mip levels keep no dark fringe.
export function paintLeaf(kind) {
  const shape = LEAVES[kind];
  const n = LEAF_SIZE;
  const bytes = new Uint8Array(n * n * 4);
  const random = generator(TEXTURE_SEED + LEAF_KINDS.indexOf(kind) * 101);
  const base = GREENS[kind] ?? [64, 112, 50];
  for (let i = 0; i < n * n; i++) bytes.set([base[0], base[1], base[2], 0], i * 4);
  const half = n / 2;
  for (let q = 0; q < 4; q++) {
    const ox = (q % 2) * half;
    const oy = Math.floor(q / 2) * half;
    for (let k = 0; k < shape.count * 2; k++) {
      const angle = random() * Math.PI * 2;
      const cx = half * (0.5 + (random() - 0.5) * 0.45);
      const cy = half * (0.5 + (random() - 0.5) * 0.45);
      const len = shape.length * half * (1.1 + 0.5 * random());
      const wid = len * shape.width * 0.5;
      const shade = 0.8 + 0.4 * random();
      const dx = Math.cos(angle);
      const dy = Math.sin(angle);
      // Only the square the leaf can reach, within its quarter.
      const reach = Math.hypot(len, wid) + 1;
      const x0 = Math.max(0, Math.floor(cx - reach));
      const x1 = Math.min(half, Math.ceil(cx + reach));
      const y0 = Math.max(0, Math.floor(cy - reach));
      const y1 = Math.min(half, Math.ceil(cy + reach));
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const rx = x + 0.5 - cx;
          const ry = y + 0.5 - cy;
          const u = (rx * dx + ry * dy) / len;
          const v = (-rx * dy + ry * dx) / wid;
          if (u < 0 || u > 1 || Math.abs(v) > 1 || !shape.inside(u, v)) continue;
          const vein = Math.abs(v) < 0.08 ? 1.15 : 1;
          const light = shade * vein * (0.85 + 0.3 * u);
          const at = ((oy + y) * n + ox + x) * 4;
          bytes.set([clampByte(base[0] * light), clampByte(base[1] * light), clampByte(base[2] * light), 255], at);
        }
      }
    }
  }
  return bytes;
}

// Bark: a base colour, vertical furrows or plates, and the birch's dark bands.
const BARKS = {
  plain: { colour: [112, 100, 86], furrows: 3, depth: 0.12, plates: 0 },
  furrowed: { colour: [98, 84, 70], furrows: 7, depth: 0.4, plates: 0 },
  plane: { colour: [150, 142, 112], furrows: 0, depth: 0, plates: 9 },
  birch: { colour: [226, 222, 210], furrows: 0, depth: 0, plates: 0, bands: 14 },
  chestnut: { colour: [104, 88, 72], furrows: 9, depth: 0.35, plates: 0, twist: 0.35 },
};

export function paintBark(kind) {
  const style = BARKS[kind];
  const [w, h] = BARK_SIZE;
  const bytes = new Uint8Array(w * h * 4);
  const random = generator(TEXTURE_SEED + 7 + BARK_KINDS.indexOf(kind) * 211);
  const phases = Array.from({ length: 8 }, () => random() * Math.PI * 2);
  const patches = Array.from({ length: style.plates }, () => [random() * w, random() * h, 8 + random() * 14, 0.75 + random() * 0.45]);
  const bands = Array.from({ length: style.bands ?? 0 }, () => [random() * h, 1 + random() * 3, random() * w, 6 + random() * 20]);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let light = 0.9 + (random() - 0.5) * 0.12;
      if (style.furrows > 0) {
        const t = ((x + (style.twist ?? 0) * y) / w) * Math.PI * 2 * style.furrows + Math.sin((y / h) * Math.PI * 2 * 2 + phases[x % 8]) * 0.6;
        light *= 1 - style.depth * Math.max(0, Math.sin(t)) ** 3;
      }
      for (const [px, py, r, l] of patches) {
        const dx = Math.min(Math.abs(x - px), w - Math.abs(x - px));
        const dy = Math.min(Math.abs(y - py), h - Math.abs(y - py));
        if (Math.hypot(dx, dy * 0.7) < r) light *= l;
      }
      for (const [by, thick, bx, len] of bands) {
        const dy = Math.min(Math.abs(y - by), h - Math.abs(y - by));
        const dx = Math.min(Math.abs(x - bx), w - Math.abs(x - bx));
        if (dy < thick && dx < len) light *= 0.3;
      }
      bytes.set([clampByte(style.colour[0] * light), clampByte(style.colour[1] * light), clampByte(style.colour[2] * light), 255], (y * w + x) * 4);
    }
  }
  return bytes;
}
