// The rooms behind the panes: eight 32 × 32 cells side by side (five back walls, the side wall,
// the floor, the ceiling), painted texel for texel; y counts from the bottom row.

export const CELL = 32;
export const CELLS = 8;
export const ATLAS_WIDTH = CELL * CELLS;
export const ATLAS_HEIGHT = CELL;
export const BACK_WALLS = Object.freeze(['shelves', 'doorway', 'picture', 'sofa', 'kitchen']);
export const SIDE_CELL = 5;
export const FLOOR_CELL = 6;
export const CEILING_CELL = 7;

export const WOOD = Object.freeze([0.3, 0.2, 0.12]);
export const LAMP = Object.freeze([0.95, 0.92, 0.82]);
export const BOOKS = Object.freeze([[0.5, 0.15, 0.12], [0.15, 0.25, 0.45], [0.55, 0.5, 0.35], [0.2, 0.35, 0.2]]);
const BASES = Object.freeze({ shelves: [0.7, 0.66, 0.58], doorway: [0.6, 0.65, 0.6], picture: [0.74, 0.7, 0.64], sofa: [0.66, 0.6, 0.64], kitchen: [0.72, 0.72, 0.69] });

const within = (v, lo, hi) => v >= lo && v <= hi;
const times = (c, k) => [c[0] * k, c[1] * k, c[2] * k];

function shelves(x, y) {
  if (!within(x, 4, 27) || !within(y, 3, 28)) return BASES.shelves;
  if ((y - 3) % 7 === 0) return WOOD;
  const c = Math.floor((x - 4) / 2);
  const s = Math.floor((y - 3) / 7);
  const above = y - (3 + 7 * s);
  return above <= 3 + ((5 * c + 3 * s) % 4) ? BOOKS[(c + s) % 4] : BASES.shelves;
}

function doorway(x, y) {
  if (!within(x, 9, 20) || y >= 25) return BASES.doorway;
  return x === 9 || x === 20 || y === 24 ? WOOD : [0.12, 0.1, 0.09];
}

function picture(x, y) {
  if (within(x, 8, 23) && within(y, 13, 23)) {
    if (x === 8 || x === 23 || y === 13 || y === 23) return WOOD;
    return y < 18 ? [0.3, 0.45, 0.25] : [0.45, 0.6, 0.75];
  }
  if (within(x, 6, 25) && y < 6) return WOOD;
  return BASES.picture;
}

function sofa(x, y) {
  if (within(x, 4, 27) && y < 7) return [0.35, 0.22, 0.18];
  if (within(x, 5, 26) && y < 12) return y < 9 && (x - 5) % 7 < 5 ? [0.55, 0.42, 0.3] : [0.32, 0.2, 0.16];
  if (x === 29 && y < 20) return [0.15, 0.15, 0.15];
  if (within(x, 27, 30) && within(y, 20, 22)) return [0.85, 0.8, 0.65];
  return BASES.sofa;
}

function kitchen(x, y) {
  const seventh = (x - 2) % 7 === 0;
  if (within(y, 20, 27) && within(x, 2, 29)) return seventh ? [0.55, 0.53, 0.5] : [0.82, 0.8, 0.75];
  if (within(y, 10, 11)) return [0.2, 0.18, 0.17];
  if (y < 10 && within(x, 2, 29)) return seventh ? [0.45, 0.4, 0.36] : [0.6, 0.55, 0.5];
  return BASES.kitchen;
}

const side = (x, y) => (y < 2 ? WOOD : times([0.66, 0.62, 0.56], 0.9 + (0.1 * y) / 32));
const floor = (x) => times([0.42, 0.3, 0.2], x % 4 === 0 ? 0.75 : 1 - 0.06 * (Math.floor(x / 4) % 3));
// The ceiling's centre lies between texels 15 and 16.
const ceiling = (x, y) => (Math.hypot(x + 0.5 - CELL / 2, y + 0.5 - CELL / 2) <= 3 ? LAMP : [0.8, 0.79, 0.76]);

const PAINTERS = [shelves, doorway, picture, sofa, kitchen, side, floor, ceiling];

// The colour of atlas texel (x, y), y from the bottom.
export function roomTexel(x, y) {
  return PAINTERS[Math.floor(x / CELL)](x % CELL, y);
}

// Every texel as RGBA bytes, rows from the bottom (as a data texture reads them).
export function paintRoomAtlas() {
  const data = new Uint8Array(ATLAS_WIDTH * ATLAS_HEIGHT * 4);
  for (let y = 0; y < ATLAS_HEIGHT; y++) {
    for (let x = 0; x < ATLAS_WIDTH; x++) {
      const c = roomTexel(x, y);
      const at = 4 * (y * ATLAS_WIDTH + x);
      for (let k = 0; k < 3; k++) data[at + k] = Math.round(Math.min(1, Math.max(0, c[k])) * 255);
      data[at + 3] = 255;
    }
  }
  return data;
}

// The average of all texels.
export function roomAtlasMean() {
  const sum = [0, 0, 0];
  for (let y = 0; y < ATLAS_HEIGHT; y++) for (let x = 0; x < ATLAS_WIDTH; x++) roomTexel(x, y).forEach((c, k) => (sum[k] += c));
  return sum.map((s) => s / (ATLAS_WIDTH * ATLAS_HEIGHT));
}
