// The tree pits' textures, 128 px square, each painted from its own seeded generator so that every
// run paints the same bytes.

import * as THREE from 'three';
import { generator } from '../../build/paving.js';

export const PIT_TEXTURE_PX = 128;
export const PIT_SEEDS = Object.freeze({ soil: 5247358, resin: 8278384, setts: 6190928, grate_square: 6793189, grate_round: 6793184 });
const SLOT_RINGS = [[0.32, 18, 0.16], [0.48, 28, 0.12]];
const SQUARE_ONLY_RING = [0.6, 36, 0.06];

const channels = (hex) => [(hex >> 16) & 255, (hex >> 8) & 255, hex & 255];

function put(data, i, rgb, k) {
  data[4 * i] = Math.min(255, Math.round(rgb[0] * k));
  data[4 * i + 1] = Math.min(255, Math.round(rgb[1] * k));
  data[4 * i + 2] = Math.min(255, Math.round(rgb[2] * k));
  data[4 * i + 3] = 255;
}

function scale(data, i, k) {
  for (let c = 0; c < 3; c++) data[4 * i + c] = Math.min(255, Math.round(data[4 * i + c] * k));
}

function speckles(data, rng, count, sizeOf, brightness) {
  const n = PIT_TEXTURE_PX;
  for (let s = 0; s < count; s++) {
    const x = Math.floor(rng() * n);
    const y = Math.floor(rng() * n);
    const [w, h] = sizeOf(rng);
    const k = brightness(rng());
    for (let dy = 0; dy < h; dy++) for (let dx = 0; dx < w; dx++) scale(data, ((y + dy) % n) * n + ((x + dx) % n), k);
  }
}

// The RGBA bytes of a tile: "setts", "soil", "resin", "grate_square" or "grate_round".
export function pitTextureBytes(tile, colours) {
  const n = PIT_TEXTURE_PX;
  const data = new Uint8Array(4 * n * n);
  const rng = generator(PIT_SEEDS[tile]);
  if (tile === 'setts') {
    const base = channels(colours.setts);
    const bright = Array.from({ length: 16 }, () => 0.82 + 0.36 * rng());
    const side = n / 4;
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        const joint = x % side < 2 || y % side < 2;
        put(data, y * n + x, base, (joint ? 0.45 : bright[Math.floor(y / side) * 4 + Math.floor(x / side)]) * (0.96 + 0.08 * rng()));
      }
    }
  } else if (tile === 'soil') {
    const base = channels(colours.soil);
    for (let i = 0; i < n * n; i++) put(data, i, base, 1);
    speckles(data, rng, Math.round(0.15 * n * n), (r) => [1 + Math.floor(r() * 3), 1 + Math.floor(r() * 2)], (r) => (r > 0.6 ? 1.6 : 0.6));
  } else if (tile === 'resin') {
    const base = channels(colours.resin);
    for (let i = 0; i < n * n; i++) put(data, i, base, 1);
    speckles(data, rng, Math.round(0.55 * n * n), (r) => {
      const s = 1 + Math.floor(r() * 2);
      return [s, s];
    }, (r) => (r > 0.5 ? 1.25 : 0.72));
  } else if (tile === 'grate_square' || tile === 'grate_round') {
    const square = tile === 'grate_square';
    const rings = square ? [...SLOT_RINGS, SQUARE_ONLY_RING] : SLOT_RINGS;
    const paint = { soil: channels(colours.soil), rim: channels(colours.rim), slots: channels(colours.slots), iron: channels(colours.iron) };
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        // Texel centres over −0.6 … 0.6 m.
        const px = ((x + 0.5) / n) * 1.2 - 0.6;
        const pz = ((y + 0.5) / n) * 1.2 - 0.6;
        const r = Math.hypot(px, pz);
        let colour = paint.iron;
        if (r <= 0.24) colour = paint.soil;
        else if (square ? Math.max(Math.abs(px), Math.abs(pz)) > 0.58 : Math.abs(r - 0.6) <= 0.016) colour = paint.rim;
        else if (onSlot(px, pz, r, rings)) colour = paint.slots;
        put(data, y * n + x, colour, 0.96 + 0.08 * rng());
      }
    }
  } else throw new Error(`there is no tree pit tile ${tile}`);
  return data;
}

function onSlot(x, z, r, rings) {
  const angle = Math.atan2(z, x);
  for (const [radius, count, length] of rings) {
    if (Math.abs(r - radius) > length / 2) continue;
    const step = (2 * Math.PI) / count;
    const nearest = Math.round(angle / step) * step;
    if (r * Math.abs(Math.sin(angle - nearest)) <= 0.011) return true;
  }
  return false;
}

// The tile as a mipmapped, trilinear texture; grates are clamped, the others repeat.
export function pitTexture(tile, colours) {
  const texture = new THREE.DataTexture(pitTextureBytes(tile, colours), PIT_TEXTURE_PX, PIT_TEXTURE_PX, THREE.RGBAFormat);
  const wrap = tile.startsWith('grate') ? THREE.ClampToEdgeWrapping : THREE.RepeatWrapping;
  texture.wrapS = wrap;
  texture.wrapT = wrap;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  texture.colorSpace = THREE.SRGBColorSpace;
  texture.needsUpdate = true;
  return texture;
}
