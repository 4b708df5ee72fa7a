// The clouds' noise texture: red a value-noise fBm, blue a Worley sum, both repeating over
// 256 × 256 texels. Made once for the page's life, on the first frame that draws clouds.

import * as THREE from 'three';

export const NOISE_SIZE = 256;
const FBM = { periods: [4, 8, 16, 32, 64], seed: (i) => 11 + i * 977, contrast: 2.2 };
const WORLEY = { periods: [6, 12, 24], weights: [0.625, 0.25, 0.125], seed: (i) => 77 + i * 131, contrast: 1.6 };

// The generator every lattice and feature point comes from.
export function lcg(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

const fade = (t) => t * t * (3 - 2 * t);
const contrast = (v, k) => Math.min(1, Math.max(0, (v - 0.5) * k + 0.5));

function valueOctave(out, period, amplitude, seed) {
  const next = lcg(seed);
  const lattice = Float64Array.from({ length: period * period }, next);
  const cell = NOISE_SIZE / period;
  for (let y = 0; y < NOISE_SIZE; y++) {
    const gy = y / cell;
    const y0 = Math.floor(gy);
    const ty = fade(gy - y0);
    const r0 = (y0 % period) * period;
    const r1 = ((y0 + 1) % period) * period;
    for (let x = 0; x < NOISE_SIZE; x++) {
      const gx = x / cell;
      const x0 = Math.floor(gx);
      const tx = fade(gx - x0);
      const c0 = x0 % period;
      const c1 = (x0 + 1) % period;
      const top = lattice[r0 + c0] + (lattice[r0 + c1] - lattice[r0 + c0]) * tx;
      const bottom = lattice[r1 + c0] + (lattice[r1 + c1] - lattice[r1 + c0]) * tx;
      out[y * NOISE_SIZE + x] += (top + (bottom - top) * ty) * amplitude;
    }
  }
}

function worleyOctave(out, period, weight, seed) {
  const next = lcg(seed);
  const points = Float64Array.from({ length: period * period * 2 }, next);
  const cell = NOISE_SIZE / period;
  for (let y = 0; y < NOISE_SIZE; y++) {
    const gy = y / cell;
    const cy = Math.floor(gy);
    for (let x = 0; x < NOISE_SIZE; x++) {
      const gx = x / cell;
      const cx = Math.floor(gx);
      let nearest = Infinity;
      for (let dy = -1; dy <= 1; dy++) {
        for (let dx = -1; dx <= 1; dx++) {
          const px = (((cx + dx) % period) + period) % period;
          const py = (((cy + dy) % period) + period) % period;
          const i = (py * period + px) * 2;
          const fx = cx + dx + points[i] - gx;
          const fy = cy + dy + points[i + 1] - gy;
          nearest = Math.min(nearest, fx * fx + fy * fy);
        }
      }
      out[y * NOISE_SIZE + x] += (1 - Math.min(1, Math.sqrt(nearest))) * weight;
    }
  }
}

// The texture's RGBA bytes.
export function cloudNoiseBytes() {
  const n = NOISE_SIZE * NOISE_SIZE;
  const red = new Float64Array(n);
  FBM.periods.forEach((p, i) => valueOctave(red, p, 1 / 2 ** i, FBM.seed(i)));
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of red) {
    lo = Math.min(lo, v);
    hi = Math.max(hi, v);
  }
  const blue = new Float64Array(n);
  WORLEY.periods.forEach((p, i) => worleyOctave(blue, p, WORLEY.weights[i], WORLEY.seed(i)));
  const bytes = new Uint8Array(n * 4);
  for (let i = 0; i < n; i++) {
    bytes[i * 4] = Math.round(contrast((red[i] - lo) / (hi - lo || 1), FBM.contrast) * 255);
    bytes[i * 4 + 2] = Math.round(contrast(blue[i], WORLEY.contrast) * 255);
    bytes[i * 4 + 3] = 255;
  }
  return bytes;
}

let made = null;
let builds = 0;

// The one texture of the page, made on first call.
export function cloudNoiseTexture() {
  if (made) return made;
  builds += 1;
  const texture = new THREE.DataTexture(cloudNoiseBytes(), NOISE_SIZE, NOISE_SIZE, THREE.RGBAFormat);
  texture.wrapS = THREE.RepeatWrapping;
  texture.wrapT = THREE.RepeatWrapping;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  texture.name = 'cloud-noise';
  texture.needsUpdate = true;
  made = texture;
  return made;
}

// How often the texture was made, and whether it is, for the read-outs.
export const cloudNoiseState = () => ({ builds, made: made !== null });
