// Jersey designs, painted into the panel layout: the pattern table gives each design its kind
// and its own colours; transparent pixels let the jersey colour show.

import { layout } from './layout.js';
import { SEEDS } from './constants.js';
import { hex, noise, paint, unit } from './pixels.js';

const C = {
  azzurro: '#2f8fd8', noir: '#15161a', verde: '#1f8a4c', rosa: '#e86ea8', arancio: '#f08a24', rosso: '#c8102e',
  white: '#f2f2f2', gold: '#e2b21f', navy: '#14182b', sky: '#8fd3ff', violet: '#6a3fa6', lime: '#b8ff3c',
};

// design → [kind, colours…]
export const PATTERNS = {
  'dovozudi-red': ['logo', C.gold, C.navy],
  'dovozudi-classic': ['logo', C.gold, C.navy],
  'alpine-blue': ['ridge', C.white, C.sky],
  'col-green': ['chevron', C.white, C.noir],
  'summit-dots': ['dots', C.rosso],
  'mountain-king': ['dots', C.gold],
  'plain-azzurro': ['plain', C.white],
  'plain-noir': ['plain', C.white],
  'plain-rosa': ['plain', C.white],
  'plain-arancio': ['plain', C.white],
  'hoops-azzurro': ['hoops', C.azzurro],
  'hoops-noir': ['hoops', C.noir],
  'hoops-verde': ['hoops', C.verde],
  'band-noir': ['band', C.noir, C.white],
  'band-verde': ['band', C.verde, C.white],
  'band-rosa': ['band', C.rosa, C.white],
  'sash-verde': ['sash', C.verde, C.white],
  'sash-rosa': ['sash', C.rosa, C.white],
  'sash-arancio': ['sash', C.arancio, C.white],
  'pinstripe-rosa': ['pinstripe', C.rosa],
  'pinstripe-arancio': ['pinstripe', C.arancio],
  'pinstripe-rosso': ['pinstripe', C.rosso],
  'panels-arancio': ['panels', C.arancio, C.noir],
  'panels-rosso': ['panels', C.rosso, C.noir],
  'panels-azzurro': ['panels', C.azzurro, C.noir],
  'chevron-rosso': ['chevron', C.rosso, C.white],
  'chevron-azzurro': ['chevron', C.azzurro, C.white],
  'chevron-noir': ['chevron', C.noir, C.white],
  'fade-azzurro': ['fade', C.azzurro],
  'fade-noir': ['fade', C.noir],
  'fade-verde': ['fade', C.verde],
  'halves-noir': ['halves', C.noir],
  'halves-verde': ['halves', C.verde],
  'halves-rosa': ['halves', C.rosa],
  'maglia-nera': ['band', C.white, C.noir],
  'arc-en-ciel': ['rainbow', '#1d5fb8', '#c8102e', '#111111', '#f5c400', '#1f8a4c'],
  everesting: ['ridge', C.gold, C.noir],
  nocturne: ['contour', C.violet, C.sky],
  'alpha-tester': ['shards', C.gold, C.noir, C.white],
  'retro-wool': ['hoops', C.white, C.navy],
  'sunset-fade': ['fade', '#f05a28', '#6a3fa6'],
  contour: ['contour', C.white, C.noir],
  'alpine-ridge': ['ridge', C.white, C.azzurro],
  'night-neon': ['neon', C.lime, '#ff3cac'],
  shards: ['shards', C.azzurro, C.white, C.noir],
};

const CLEAR = [0, 0, 0, 0];
const solids = new Map();
const solid = (c, a = 255) => {
  const k = `${c}${a}`;
  if (!solids.has(k)) solids.set(k, [...hex(c), a]);
  return solids.get(k);
};
const band = (v, lo, hi) => v >= lo && v < hi;

// One painter per kind: (x, y in the panel, 0 at its left and top; the panel's name; colours) →
// a pixel or CLEAR.
const KINDS = {
  plain: (x, y, panel, [c]) => (y < 0.025 && !panel.startsWith('sleeve') ? solid(c) : panel.startsWith('sleeve') && y > 0.92 ? solid(c) : CLEAR),
  logo: (x, y, panel, [gold, navy]) => {
    if (panel.startsWith('sleeve')) return y > 0.85 ? solid(gold) : y > 0.8 ? solid(navy) : CLEAR;
    if (band(y, 0.3, 0.36)) return solid(gold);
    if (band(y, 0.36, 0.4)) return solid(navy);
    return CLEAR;
  },
  hoops: (x, y, panel, [c, d]) => (Math.floor(y * 8) % 2 === 1 ? solid(c) : d && y < 0.03 ? solid(d) : CLEAR),
  band: (x, y, panel, [c, d]) => (band(y, 0.28, 0.5) ? solid(c) : d && band(y, 0.26, 0.28) ? solid(d) : CLEAR),
  sash: (x, y, panel, [c, d]) => {
    const t = (panel === 'back' ? 1 - x : x) - y * 0.9;
    if (panel.startsWith('sleeve')) return CLEAR;
    return Math.abs(t - 0.05) < 0.12 ? solid(c) : Math.abs(t - 0.05) < 0.14 && d ? solid(d) : CLEAR;
  },
  pinstripe: (x, y, panel, [c]) => ((x * 24) % 1 < 0.12 ? solid(c) : CLEAR),
  panels: (x, y, panel, [c, d]) => (panel.startsWith('sleeve') ? (y > 0.7 ? solid(c) : CLEAR) : x < 0.18 || x > 0.82 ? solid(c) : (x < 0.2 || x > 0.8) && d ? solid(d) : CLEAR),
  chevron: (x, y, panel, [c, d]) => {
    if (panel.startsWith('sleeve')) return y > 0.85 ? solid(c) : CLEAR;
    const t = y - Math.abs(x - 0.5) * 0.6;
    return band(t, 0.18, 0.3) ? solid(c) : d && band(t, 0.3, 0.33) ? solid(d) : CLEAR;
  },
  fade: (x, y, panel, [c, d]) => {
    const a = Math.round(255 * Math.min(1, Math.max(0, (y - 0.25) / 0.75)));
    if (!d) return a > 0 ? solid(c, a) : CLEAR;
    const [p, q] = [hex(c), hex(d)];
    return [0, 1, 2].map((k) => Math.round(p[k] + (q[k] - p[k]) * y)).concat(255);
  },
  halves: (x, y, panel, [c]) => (panel === 'sleeve_l' || (panel === 'front' && x < 0.5) || (panel === 'back' && x >= 0.5) ? solid(c) : CLEAR),
  dots: (x, y, panel, [c]) => {
    const n = 9;
    const gx = x * n;
    const gy = y * n * 1.4;
    const ox = Math.floor(gy) % 2 === 0 ? 0 : 0.5;
    const dx = ((gx + ox) % 1) - 0.5;
    const dy = (gy % 1) - 0.5;
    const r = 0.26 + 0.06 * unit(SEEDS.dots, Math.floor(gx + ox), Math.floor(gy));
    return dx * dx + dy * dy < r * r ? solid(c) : CLEAR;
  },
  rainbow: (x, y, panel, colours) => {
    const lo = panel.startsWith('sleeve') ? 0.6 : 0.3;
    const k = Math.floor((y - lo) / 0.05);
    return k >= 0 && k < colours.length ? solid(colours[k]) : CLEAR;
  },
  ridge: (x, y, panel, [c, d]) => {
    const top = 0.55 - 0.18 * Math.abs(((x * 3.1) % 1) - 0.5) * 2 - 0.05 * Math.sin(x * 17);
    if (y > top + 0.06) return solid(c);
    return y > top && d ? solid(d) : CLEAR;
  },
  contour: (x, y, panel, [c, d]) => {
    const h = noise(SEEDS.contours, x, y, 3) * 0.7 + noise(SEEDS.contours + 1, x, y, 7) * 0.3;
    const f = (h * 14) % 1;
    return f < 0.08 ? solid(c) : d && f > 0.5 && f < 0.53 ? solid(d, 160) : CLEAR;
  },
  shards: (x, y, panel, colours) => {
    const n = 5;
    let best = 9;
    let id = 0;
    const gx = Math.floor(x * n);
    const gy = Math.floor(y * n);
    for (let j = -1; j <= 1; j += 1) for (let i = -1; i <= 1; i += 1) {
      const cx = (gx + i + unit(SEEDS.shards, gx + i, gy + j, 1)) / n;
      const cy = (gy + j + unit(SEEDS.shards, gx + i, gy + j, 2)) / n;
      const dd = Math.abs(x - cx) + Math.abs(y - cy) * 1.3;
      if (dd < best) {
        best = dd;
        id = hash(gx + i, gy + j);
      }
    }
    const k = id % (colours.length + 1);
    return k < colours.length ? solid(colours[k]) : CLEAR;
  },
  neon: (x, y, panel, [c, d]) => {
    const t = ((x + y) * 10) % 1;
    return t < 0.05 ? solid(c) : t > 0.5 && t < 0.53 ? solid(d) : CLEAR;
  },
};
const hash = (a, b) => Math.floor(unit(SEEDS.shards, a, b, 3) * 1000);

export function checkPatterns(designs) {
  for (const d of designs) if (!Object.hasOwn(PATTERNS, d)) throw new Error(`design ${d} has no pattern`);
}

export function paintDesign(design, size) {
  const row = PATTERNS[design];
  if (!row) throw new Error(`design ${design} has no pattern`);
  const [kind, ...colours] = row;
  const panels = Object.entries(layout().panels);
  return paint(size, (u, v) => {
    for (const [name, [u0, v0, u1, v1]] of panels) {
      if (u >= u0 && u < u1 && v >= v0 && v < v1) return KINDS[kind]((u - u0) / (u1 - u0), (v - v0) / (v1 - v0), name, colours);
    }
    return CLEAR;
  });
}
