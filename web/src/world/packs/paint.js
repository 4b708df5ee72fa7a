// The textures a pack's buildings are drawn with, painted once per pack as RGBA pictures
// ({ width, height, data }): a wall tile per window style's surface, the roof tile, zinc, the
// glazing atlas with its emissive mask, and the doors. No canvas: the worker paints them too.

export const TILE_PX = 128;
export const SHINGLE_PX = 256;
export const DOOR_W_PX = 64;

const clamp255 = (v) => Math.min(255, Math.max(0, v));

// Pixel noise N(x, y, k) in [0, 1).
export function N(x, y, k) {
  let s = (Math.imul(x, 374761393) + Math.imul(y, 668265263) + Math.imul(k, 1274126177)) | 0;
  s = Math.imul(s, 1274126177) >>> 0;
  s = (s ^ (s >>> 13)) >>> 0;
  return ((Math.imul(s, 1274126177) >>> 0) % 1024) / 1024;
}

// A shade t applied to a base value b.
export const shade = (b, t) => clamp255(Math.round(b * (1 + t)));

function picture(width, height) {
  return { width, height, data: new Uint8Array(width * height * 4) };
}

function put(pic, x, y, rgb, a = 255) {
  const i = 4 * (y * pic.width + x);
  pic.data[i] = rgb[0];
  pic.data[i + 1] = rgb[1];
  pic.data[i + 2] = rgb[2];
  pic.data[i + 3] = a;
}

const bytesOf = (colour, fallback = [1, 1, 1]) => (Array.isArray(colour) && colour.length === 3 ? colour : fallback).map((c) => clamp255(Math.round(c * 255)));

// Whether pixel i starts a new one of `count` equal parts of `size` pixels, shifted by `offset`.
const startsPart = (i, count, size, offset = 0) => Math.floor(((i + offset) * count) / size) > Math.floor(((i - 1 + offset) * count) / size);

const evenRound = (v) => Math.max(2, 2 * Math.round(v / 2));

const BONDS = Object.freeze({
  brick: { courses: 16, units: 6, bed: -0.16, head: -0.16, unitVary: 0.065 },
  ashlar: { courses: 6, units: 2, bed: -0.12, head: -0.12, unitVary: 0.065 },
  rustication: { courses: 6, units: 4, bed: -0.34, head: -0.2, unitVary: 0.03 },
});

// Courses and units of a bonded surface per tile: the pack's masonry sizes when it gives them.
export function bondOf(pack, surface) {
  const bond = BONDS[surface];
  if (!bond) return null;
  const m = pack.masonry?.[surface];
  if (!m) return { ...bond, heads: true };
  return {
    ...bond,
    units: evenRound(pack.bayWidthM / m.unitWidthM),
    courses: evenRound(pack.storeyHeightM / m.courseHeightM),
    heads: m.headJoints !== false,
  };
}

// The relief of a surface at a pixel, before the pack's strength.
function reliefOf(pack, surface) {
  const n = TILE_PX;
  const bond = bondOf(pack, surface);
  if (bond) {
    const courseOf = (y) => Math.floor((y * bond.courses) / n);
    return (x, y) => {
      const course = courseOf(y);
      const offset = course % 2 === 1 ? n / bond.units / 2 : 0;
      if (startsPart(y, bond.courses, n)) return bond.bed;
      if (bond.heads && startsPart(x, bond.units, n, offset)) return bond.head;
      const unit = Math.floor(((x + offset) * bond.units) / n);
      return (N(unit, course, 1) * 2 - 1) * bond.unitVary + (N(x, y, 2) * 2 - 1) * 0.025;
    };
  }
  switch (surface) {
    case 'smooth':
      return () => 0;
    case 'render':
      return (x, y) => (N(x, y, 0) - 0.5) * 0.16;
    case 'panel':
      return (x, y) => (x === 0 || y === 0 || x === n - 1 || y === n - 1 ? -0.22 : (N(x, y, 0) - 0.5) * 0.03);
    case 'lime':
      // Smooth noise: a coarse field, softly blended, over a faint grain.
      return (x, y) => (N(x >> 4, y >> 4, 3) - 0.5) * 0.06 + (N(x >> 2, y >> 2, 4) - 0.5) * 0.04 + (N(x, y, 5) - 0.5) * 0.02;
    case 'lime-rubble':
      // Rubble stones show through the lime in the lower part of the tile.
      return (x, y) => {
        const lime = (N(x >> 4, y >> 4, 3) - 0.5) * 0.06 + (N(x, y, 5) - 0.5) * 0.02;
        if (y < n * 0.6) return lime;
        const row = Math.floor(y / 10);
        const shift = N(row, 0, 6) * 16;
        const col = Math.floor((x + shift) / 16);
        const edge = (x + shift) % 16 < 1.5 || y % 10 === 0;
        return edge ? -0.2 : (N(col, row, 7) - 0.5) * 0.16;
      };
    case 'boards':
    case 'timber-boards':
      return (x, y) => {
        const board = Math.floor((x * 16) / n);
        if (startsPart(x, 16, n)) return -0.22;
        return (N(board, 0, 8) - 0.5) * 0.12 + (N(x, y >> 3, 9) - 0.5) * 0.05;
      };
    case 'logs':
    case 'timber-logs':
      return (x, y) => {
        const log = Math.floor((y * 14) / n);
        if (startsPart(y, 14, n)) return -0.35;
        const within = (y * 14) / n - log;
        return -0.18 * Math.abs(within - 0.5) * 2 + (N(x >> 3, log, 10) - 0.5) * 0.08;
      };
    default:
      return (x, y) => (N(x, y, 0) - 0.5) * 0.08;
  }
}

export function paintWall(pack, surface) {
  const pic = picture(TILE_PX, TILE_PX);
  const base = bytesOf(pack.frameColour);
  const strength = pack.surfaceStrength ?? 0;
  const relief = reliefOf(pack, surface);
  for (let y = 0; y < TILE_PX; y++) {
    for (let x = 0; x < TILE_PX; x++) {
      const t = relief(x, y) * strength;
      put(pic, x, y, base.map((b) => shade(b, t)));
    }
  }
  return pic;
}

export function paintRoof(pack) {
  const tile = pack.roofTile;
  if (tile?.kind === 'shingle') return paintShingle(tile);
  const pic = picture(TILE_PX, TILE_PX);
  for (let y = 0; y < TILE_PX; y++) {
    for (let x = 0; x < TILE_PX; x++) {
      let t = 0;
      if (tile) {
        const course = Math.floor((y * 16) / TILE_PX);
        const offset = course % 2 === 1 ? TILE_PX / 32 : 0;
        const unit = Math.floor(((x + offset) * 16) / TILE_PX);
        const joint = startsPart(y, 16, TILE_PX) || startsPart(x, 16, TILE_PX, offset);
        t = joint ? -0.22 * tile.strength : (N(unit, course, 11) * 2 - 1) * 0.15 * tile.strength;
      }
      const v = shade(200, t);
      put(pic, x, y, [v, v, v]);
    }
  }
  return pic;
}

// Ten rows of shingles of random widths, each darker towards its lower edge.
function paintShingle(tile) {
  const n = SHINGLE_PX;
  const pic = picture(n, n);
  const rowH = n / 10;
  for (let row = 0; row < 10; row++) {
    const edges = [0];
    for (let k = 0; edges[edges.length - 1] < n; k++) edges.push(edges[edges.length - 1] + Math.round(n * (0.08 + 0.07 * N(k, row, 12))));
    for (let y = Math.round(row * rowH); y < Math.round((row + 1) * rowH); y++) {
      const down = (y - row * rowH) / rowH;
      let s = 0;
      for (let x = 0; x < n; x++) {
        while (edges[s + 1] <= x) s++;
        const gap = x === edges[s];
        const t = gap ? -0.4 : ((N(s, row, 13) * 2 - 1) * 0.12 - 0.25 * down * down) * tile.strength;
        const v = shade(200, t);
        put(pic, x, y, [v, v, v]);
      }
    }
  }
  return pic;
}

const SEAM_EDGE = [-0.24, -0.24, -0.14, -0.06];
const SEAM_FIELDS = [0, -0.03, -0.01, -0.02];

export function paintZinc(pack) {
  const pic = picture(TILE_PX, TILE_PX);
  const period = TILE_PX / 4;
  for (let y = 0; y < TILE_PX; y++) {
    for (let x = 0; x < TILE_PX; x++) {
      let t = 0;
      if (pack.zincSeams) {
        const seam = Math.floor(x / period);
        const at = x % period;
        t = at < 4 ? SEAM_EDGE[at] : at === period - 1 ? -0.1 : SEAM_FIELDS[seam];
      }
      const v = shade(250, t);
      put(pic, x, y, [v, v, v]);
    }
  }
  return pic;
}

export const SASH_GLAZINGS = Object.freeze(['six-over-six', 'two-over-two', 'casement']);

// The glazings of a pack's atlas, one cell each: its window styles in order (or "plain"), then
// the shopfront's.
export function atlasGlazings(pack) {
  const out = (pack.windowStyles ?? []).map((s) => s.glazing);
  if (out.length === 0) out.push('plain');
  if (typeof pack.shopfrontGlazing === 'string') out.push('shop');
  return out;
}

const near = (v, line) => Math.abs(v + 0.5 - line) < 2;

// Whether pixel (x, y) of a cell is bar or frame rather than glass.
function onBar(glazing, x, y) {
  const n = TILE_PX;
  const sash = SASH_GLAZINGS.includes(glazing);
  if (sash && (x < 8 || y < 8 || x >= n - 8 || y >= n - 8)) return true;
  switch (glazing) {
    case 'transom':
      return near(y, (2 * n) / 3);
    case 'mullion':
      return near(x, n / 2);
    case 'four-light':
      return near(x, n / 2) || near(y, (2 * n) / 3);
    case 'ribbon':
      return near(y, (7 * n) / 25) || near(x, n / 2);
    case 'grid':
      return near(x, n / 3) || near(x, (2 * n) / 3) || near(y, n / 3) || near(y, (2 * n) / 3);
    case 'lancet': {
      if (y + 0.5 >= n / 3) return false;
      return Math.hypot(x + 0.5 - n / 2, y + 0.5 - n / 3) > n / 2;
    }
    case 'six-over-six':
      return near(x, n / 3) || near(x, (2 * n) / 3) || near(y, n / 4) || near(y, (3 * n) / 4) || near(y, n / 2);
    case 'two-over-two':
      return near(x, n / 2) || near(y, n / 2);
    case 'casement':
      return near(x, n / 2) || near(y, (18 * n) / 25);
    default:
      return false;
  }
}

const SHOP_FRAME = [28, 28, 28];
const SIGN = [200, 185, 143];
const SHOP_GLASS = [[86, 101, 108], [43, 51, 57], [75, 74, 64]];

// The shop cell at (x, y): [rgb, glass?].
function shopPixel(x, y) {
  const n = TILE_PX;
  const band = y >= 0.17 * n && y < 0.22 * n;
  if (band) {
    const k = Math.floor((x - 10) / 12);
    const letter = k >= 0 && k < 9 && (x - 10) % 12 < 8 && y >= 0.17 * n + 1 && y < 0.22 * n - 1;
    return [letter ? SIGN : SHOP_FRAME, false];
  }
  if (x < 4 || x >= n - 4 || y < 4 || y >= n - 10 || near(x, n / 2) || y < 0.17 * n) return [SHOP_FRAME, false];
  const f = x / (n - 1);
  const [a, b] = f < 0.5 ? [SHOP_GLASS[0], SHOP_GLASS[1]] : [SHOP_GLASS[1], SHOP_GLASS[2]];
  const g = f < 0.5 ? f * 2 : f * 2 - 1;
  return [a.map((c, i) => Math.round(c + (b[i] - c) * g)), true];
}

export function paintGlazing(pack) {
  const glazings = atlasGlazings(pack);
  const n = TILE_PX;
  const atlas = picture(n * glazings.length, n);
  const mask = picture(n * glazings.length, n);
  const painted = glazings.some((g) => g === 'shop' || SASH_GLAZINGS.includes(g));
  const windowColour = painted ? (Array.isArray(pack.windowColour) ? pack.windowColour : [1, 1, 1]) : [1, 1, 1];
  const barColour = bytesOf(pack.glazingBarColour, [0.85, 0.85, 0.82]);
  const full = bytesOf(windowColour);
  glazings.forEach((glazing, cell) => {
    for (let y = 0; y < n; y++) {
      const lower = Math.max(0, (y - n / 2) / (n / 2));
      const glass = windowColour.map((c, i) => clamp255(Math.round(c * 96 + [48, 64, 80][i] * lower)));
      for (let x = 0; x < n; x++) {
        let rgb;
        let lit;
        if (glazing === 'shop') [rgb, lit] = shopPixel(x, y);
        else {
          const bar = onBar(glazing, x, y);
          rgb = bar ? (SASH_GLAZINGS.includes(glazing) ? barColour : full) : glass;
          lit = !bar;
        }
        put(atlas, cell * n + x, y, rgb);
        const m = lit ? 255 : 0;
        put(mask, cell * n + x, y, [m, m, m]);
      }
    }
  });
  return { glazing: atlas, glazingMask: mask, glazingCells: glazings.length };
}

const BRASS = [196, 164, 90];
const DOOR_GLASS = [123, 143, 150];
const RAILS = Object.freeze({ 'four-panel': [5 / 16, 7 / 16, 3 / 4], 'six-panel': [9 / 32, 11 / 32, 7 / 16, 3 / 4, 27 / 32] });

// A door cell's shade at (x, y), or an rgb that replaces the leaf.
function doorPixel(style, x, y) {
  const w = DOOR_W_PX;
  const h = TILE_PX;
  const leaves = style.leaves ?? 1;
  if (leaves === 2 && (x === w / 2 - 1 || x === w / 2)) return -0.35;
  const knobX = leaves === 2 ? w / 2 - 6 : w - 10;
  const knobY = h * 0.55;
  if (style.knob === 'bar' ? Math.abs(x + 0.5 - knobX) < 1.5 && Math.abs(y + 0.5 - knobY) < 14 : style.knob === 'lever' ? Math.abs(y + 0.5 - knobY) < 1.5 && x + 0.5 > knobX - 6 && x + 0.5 < knobX + 2 : Math.hypot(x + 0.5 - knobX, y + 0.5 - knobY) < 3) return BRASS;
  if (y < h / 16) return -0.25;
  if (x < 3 || x >= w - 3 || y >= h - 3) return -0.22;
  if (style.panel === 'half-glazed' && y < (11 * h) / 16) return y >= (11 * h) / 16 - 2 || x < 6 || x >= w - 6 || y < h / 16 + 3 ? -0.22 : DOOR_GLASS;
  for (const r of RAILS[style.panel] ?? []) if (y === Math.round(r * h) - 1 || y === Math.round(r * h)) return -0.22;
  if ((style.panel === 'four-panel' || style.panel === 'six-panel') && leaves === 1 && (x === w / 2 - 1 || x === w / 2)) return -0.22;
  return 0;
}

export function paintDoors(pack) {
  const styles = pack.doorStyles?.length ? pack.doorStyles : [{ leafColour: [0.4, 0.3, 0.2], panel: 'flush' }];
  const pic = picture(DOOR_W_PX * styles.length, TILE_PX);
  styles.forEach((style, cell) => {
    const leaf = bytesOf(style.leafColour, [0.4, 0.3, 0.2]);
    for (let y = 0; y < TILE_PX; y++) {
      for (let x = 0; x < DOOR_W_PX; x++) {
        const p = doorPixel(style, x, y);
        put(pic, cell * DOOR_W_PX + x, y, Array.isArray(p) ? p : leaf.map((b) => shade(b, p)));
      }
    }
  });
  return { door: pic, doorCells: styles.length };
}

const painted = new WeakMap();

// Every texture of a pack, painted on first ask and kept; wall tiles by surface.
export function packTextures(pack) {
  if (!pack) return null;
  if (painted.has(pack)) return painted.get(pack);
  const walls = new Map();
  const textures = {
    facade: (style) => {
      const surface = typeof style?.surface === 'string' ? style.surface : 'smooth';
      if (!walls.has(surface)) walls.set(surface, paintWall(pack, surface));
      return walls.get(surface);
    },
    roof: paintRoof(pack),
    zinc: paintZinc(pack),
    ...paintGlazing(pack),
    ...paintDoors(pack),
  };
  painted.set(pack, textures);
  return textures;
}
