// The water's ripple texture: 48 plane waves summed over a repeating 256 × 256 square. RGB is the
// surface normal of the waves' slope, alpha their height. Made once for the page's life.

import * as THREE from 'three';

export const RIPPLE_SIZE = 256;
export const RIPPLE_WAVES = 48;
export const RIPPLE_ANISOTROPY = 4;
const SEED = 7;
const REACH = 9;
const FALL = 1.6;
const SLOPE = 0.09;

// The Park–Miller minimal standard generator: each call the next value in (0, 1).
export function parkMiller(seed) {
  let state = seed % 2147483647;
  if (state <= 0) state += 2147483646;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

// The waves: integer wave vectors in −9..9 (never both zero), amplitude 1 ÷ |k|^1.6, a phase.
export function rippleWaves() {
  const next = parkMiller(SEED);
  const draw = () => Math.floor(next() * (2 * REACH + 1)) - REACH;
  const waves = [];
  while (waves.length < RIPPLE_WAVES) {
    const kx = draw();
    const ky = draw();
    const phase = next() * 2 * Math.PI;
    if (kx === 0 && ky === 0) continue;
    waves.push({ kx, ky, phase, amplitude: 1 / Math.hypot(kx, ky) ** FALL });
  }
  return waves;
}

// The texels, RGBA bytes row by row.
export function rippleBytes() {
  const waves = rippleWaves();
  const n = RIPPLE_SIZE;
  const height = new Float64Array(n * n);
  const dx = new Float64Array(n * n);
  const dy = new Float64Array(n * n);
  for (const { kx, ky, phase, amplitude } of waves) {
    const w = 2 * Math.PI;
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        const a = w * (kx * x + ky * y) / n + phase;
        const i = y * n + x;
        height[i] += amplitude * Math.sin(a);
        const c = amplitude * w * Math.cos(a);
        dx[i] += c * kx;
        dy[i] += c * ky;
      }
    }
  }
  let lo = Infinity;
  let hi = -Infinity;
  for (const h of height) {
    lo = Math.min(lo, h);
    hi = Math.max(hi, h);
  }
  const bytes = new Uint8Array(n * n * 4);
  const byte = (v) => Math.round(Math.min(1, Math.max(0, v)) * 255);
  for (let i = 0; i < n * n; i++) {
    const nx = -dx[i] * SLOPE;
    const ny = -dy[i] * SLOPE;
    const len = Math.hypot(nx, ny, 1);
    bytes[i * 4] = byte((nx / len) * 0.5 + 0.5);
    bytes[i * 4 + 1] = byte((ny / len) * 0.5 + 0.5);
    bytes[i * 4 + 2] = byte((1 / len) * 0.5 + 0.5);
    bytes[i * 4 + 3] = byte((height[i] - lo) / (hi - lo));
  }
  return bytes;
}

let made = null;

// The one texture of the page, made on first call.
export function rippleTexture() {
  if (made) return made;
  const texture = new THREE.DataTexture(rippleBytes(), RIPPLE_SIZE, RIPPLE_SIZE, THREE.RGBAFormat);
  texture.wrapS = THREE.RepeatWrapping;
  texture.wrapT = THREE.RepeatWrapping;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  texture.anisotropy = RIPPLE_ANISOTROPY;
  texture.name = 'water-ripples';
  texture.needsUpdate = true;
  // The bytes stay for the page; a scene's dispose only frees the GPU copy.
  texture.userData.pageLong = true;
  made = texture;
  return made;
}
