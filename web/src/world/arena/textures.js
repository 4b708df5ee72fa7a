// The district's painted textures: the four window styles (a colour map and its lit-window map),
// signs, advertisements, the track's chevron and the infield grid, all into bytes from seeds; the
// gantry label atlas needs a canvas for its text and is plain bars without one.

import { ACCENTS, Bytes, mulberry32, rgbOf } from './paint.js';

export const WINDOW_SIZE = 256;
export const WINDOW_SEEDS = Object.freeze({ strip: 11, grid: 23, sparse: 37, server: 41 });
// Where the box mapping points top and bottom faces: the middle of a dark corner block, wide
// enough that its mip levels stay dark.
export const DARK_UV = Object.freeze([2 / WINDOW_SIZE, 2 / WINDOW_SIZE]);

const COOL = ['#a8ecff', '#cbb8ff', '#e8f7ff'];
const WARM = ['#ffcf8a', '#ffb866', '#ffe2b8'];
const pick = (random, list) => list[Math.min(list.length - 1, Math.floor(random() * list.length))];

// A window painted on both maps: its own colour on the colour map, its light on the lit map.
function litWindow(colour, lit, x, y, w, h, light) {
  colour.rect(x, y, w, h, light);
  lit.rect(x, y, w, h, light);
}

const WINDOW_PAINTERS = {
  strip(colour, lit, random) {
    for (let row = 0; row < 4; row++) {
      const top = row * 64;
      colour.rect(0, top, 256, 3, '#5a6070');
      colour.rect(0, top + 18, 256, 24, '#1b2130');
      for (let x = 1; x < 256; x += 16) {
        if (random() >= 0.55) continue;
        litWindow(colour, lit, x, top + 20, 14, 20, pick(random, random() < 0.8 ? COOL : WARM));
      }
    }
  },
  grid(colour, lit, random) {
    for (let row = 0; row < 4; row++) {
      for (let col = 0; col < 4; col++) {
        const x = col * 64 + 10;
        const y = row * 64 + 11;
        colour.rect(x, y, 44, 42, '#161b26');
        if (random() >= 0.38) continue;
        litWindow(colour, lit, x, y, 44, 42, pick(random, random() < 0.6 ? WARM : COOL));
        const blind = y + 4 + Math.floor(random() * 30);
        colour.rect(x, blind, 44, 5, '#000000', 0.55);
        lit.rect(x, blind, 44, 5, '#000000', 0.55);
      }
    }
  },
  sparse(colour, lit, random) {
    for (let row = 0; row < 4; row++) {
      for (let col = 0; col < 4; col++) {
        const x = col * 64 + 18;
        const y = row * 64 + 12;
        colour.rect(x, y, 28, 34, '#0e1118');
        colour.rect(col * 64 + 8, y + 36, 48, 4, '#6c7282');
        if (random() < 0.2) litWindow(colour, lit, x, y, 28, 34, random() < 0.85 ? pick(random, WARM) : '#ff5fd8');
      }
    }
  },
  server(colour, lit, random) {
    for (let row = 0; row < 4; row++) {
      for (let col = 0; col < 4; col++) {
        const x = col * 64 + 2;
        const y = row * 64 + 2;
        colour.rect(x, y, 60, 60, '#1a1d26');
        for (let j = 0; j < 4; j++) {
          for (let i = 0; i < 7; i++) {
            if (random() >= 0.6) continue;
            const led = random() < 0.75 ? '#39ffb0' : random() < 0.5 ? '#19f0ff' : '#ff2a3d';
            litWindow(colour, lit, x + 5 + i * 8, y + 8 + j * 14, 3, 3, led);
          }
        }
      }
    }
  },
};

export const WINDOW_STYLES = Object.freeze(Object.keys(WINDOW_PAINTERS));

// { colour, lit } bytes of a window style.
export function paintWindows(style) {
  const painter = WINDOW_PAINTERS[style];
  if (!painter) throw new Error(`there is no window style ${style}; the styles are ${WINDOW_STYLES.join(', ')}`);
  const colour = new Bytes(WINDOW_SIZE, WINDOW_SIZE, '#8d93a3');
  const lit = new Bytes(WINDOW_SIZE, WINDOW_SIZE, '#000000');
  painter(colour, lit, mulberry32(WINDOW_SEEDS[style]));
  colour.rect(0, WINDOW_SIZE - 4, 4, 4, '#0b0d12');
  lit.rect(0, WINDOW_SIZE - 4, 4, 4, '#000000');
  return { colour, lit };
}

// Glyph-like strokes joining points of a 3 × 3 lattice over a square of `cell` px at (x, y).
function glyphStrokes(bytes, random, x, y, cell, width, colour, glow) {
  const point = () => [x + Math.floor(random() * 3) * (cell / 2), y + Math.floor(random() * 3) * (cell / 2)];
  const strokes = 2 + Math.floor(random() * 3);
  for (let s = 0; s < strokes; s++) {
    const [ax, ay] = point();
    let [bx, by] = point();
    if (ax === bx && ay === by) bx = x + cell - (bx - x);
    bytes.line(ax, ay, bx, by, width, colour, 1, glow);
  }
}

// A vertical sign of n glyphs in its colour: 64 px wide, a 2 px frame.
export function paintSign(glyphs, colour, seed) {
  const n = Math.max(1, Math.round(glyphs));
  const height = Math.ceil(n * 40 * 1.35 + 20);
  const bytes = new Bytes(64, height, '#07050d');
  const random = mulberry32(seed);
  for (let k = 0; k < n; k++) glyphStrokes(bytes, random, 16, 14 + k * 54, 32, 4, colour, 8);
  for (const [x, y, w, h] of [[0, 0, 64, 2], [0, height - 2, 64, 2], [0, 0, 2, height], [62, 0, 2, height]]) bytes.rect(x, y, w, h, colour);
  return bytes;
}

const AD_GRADIENTS = [['#ff2bd6', '#8a5cff'], ['#19f0ff', '#0a3aff'], ['#ffa31a', '#ff2a3d'], ['#b8ff2a', '#19f0ff']];

// "W/kg" in strokes, over the advertisement's middle.
function wattsPerKilo(bytes, w) {
  const white = '#ffffff';
  const line = (ax, ay, bx, by) => bytes.line(ax, ay, bx, by, w, white);
  line(20, 150, 40, 260);
  line(40, 260, 62, 180);
  line(62, 180, 84, 260);
  line(84, 260, 104, 150);
  line(110, 270, 140, 140);
  line(150, 150, 150, 260);
  line(150, 220, 185, 185);
  line(160, 212, 188, 260);
  bytes.circle(215, 225, 20, w, white);
  line(235, 205, 235, 285);
  line(235, 285, 200, 290);
}

// One of the four advertisement designs, 256 × 512.
export function paintAdvert(design, seed) {
  const d = ((Math.trunc(design) % 4) + 4) % 4;
  const [top, bottom] = AD_GRADIENTS[d].map(rgbOf);
  const bytes = new Bytes(256, 512, '#000000');
  for (let y = 0; y < 512; y++) {
    const t = y / 511;
    bytes.rect(0, y, 256, 1, top.map((c, i) => Math.round(c + (bottom[i] - c) * t)));
    if (y % 4 === 0) bytes.rect(0, y, 256, 1, '#000000', 0.35);
  }
  const white = '#ffffff';
  if (d === 0) {
    bytes.circle(100, 190, 60, 7, white);
    bytes.circle(160, 230, 45, 7, white);
  } else if (d === 1) {
    for (let k = 0; k < 6; k++) bytes.line(30, 120 + k * 32, 226, 100 + k * 40, 7, white);
  } else if (d === 2) {
    bytes.line(128, 110, 220, 290, 7, white);
    bytes.line(220, 290, 36, 290, 7, white);
    bytes.line(36, 290, 128, 110, 7, white);
  } else wattsPerKilo(bytes, 7);
  const random = mulberry32(seed);
  for (let row = 0; row < 2; row++) for (let k = 0; k < 5; k++) glyphStrokes(bytes, random, 18 + k * 46, 360 + row * 64, 32, 4, white, 0);
  return bytes;
}

// The track's chevron, 64 × 48: a white arrow 9 px wide pointing along +x.
export function paintChevron() {
  const bytes = new Bytes(64, 48, '#000000');
  bytes.line(16, 8, 46, 24, 9, '#ffffff');
  bytes.line(46, 24, 16, 40, 9, '#ffffff');
  return bytes;
}

// The infield grid, 256 px: black with fine #063844 lines and coarse #0a6f80 ones.
export function paintInfieldGrid() {
  const bytes = new Bytes(256, 256, '#000000');
  for (let k = 0; k < 256; k += 16) {
    bytes.rect(k, 0, 1, 256, '#063844');
    bytes.rect(0, k, 256, 1, '#063844');
  }
  for (let k = 0; k < 256; k += 64) {
    bytes.rect(k, 0, 2, 256, '#0a6f80');
    bytes.rect(0, k, 256, 2, '#0a6f80');
  }
  return bytes;
}

export const GANTRY_LABELS = Object.freeze([
  { key: '0', text: '0 · START', colour: ACCENTS[3] },
  { key: '100', text: '100 m', colour: ACCENTS[0] },
  { key: '200', text: '200 m', colour: ACCENTS[1] },
  { key: '300', text: '300 m', colour: ACCENTS[2] },
]);

// The label's cell of the atlas (0-3) for a gantry's label: by its number, else the start's.
export function gantryLabelIndex(label) {
  const found = GANTRY_LABELS.findIndex((l) => l.key === String(label ?? '').trim().split(/\s/)[0]);
  return found < 0 ? 0 : found;
}

// The gantry label atlas, 512 × 512 in four cells, on a canvas when there is one.
export function paintLabelAtlas(canvas) {
  const ctx = canvas?.getContext?.('2d');
  if (!ctx) {
    const bytes = new Bytes(512, 512, '#000000');
    GANTRY_LABELS.forEach((l, i) => bytes.rect((i % 2) * 256 + 24, Math.floor(i / 2) * 256 + 100, 208, 56, l.colour));
    return bytes;
  }
  canvas.width = 512;
  canvas.height = 512;
  ctx.fillStyle = '#000000';
  ctx.fillRect(0, 0, 512, 512);
  ctx.font = 'bold 87px sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  GANTRY_LABELS.forEach((l, i) => {
    ctx.fillStyle = l.colour;
    const words = l.text.split(' · ');
    const x = (i % 2) * 256 + 128;
    const y = Math.floor(i / 2) * 256 + 128;
    if (words.length === 2) {
      ctx.fillText(`${words[0]} ·`, x, y - 48);
      ctx.fillText(words[1], x, y + 48);
    } else ctx.fillText(l.text, x, y);
  });
  return canvas;
}
