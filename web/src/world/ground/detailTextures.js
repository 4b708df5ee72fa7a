// The ground's textures: the close-up detail array (seven ground kinds and the road aggregate,
// colour around mid-grey and height in alpha), the road gravel, and the noise texture shared with
// the ground cover builder. Painted on the CPU from seeded streams and hashed noise, so the bytes
// are the same on every machine and every load.

import * as THREE from 'three';
import { DETAIL_SALTS, cover_noise_texture, NOISE_SIZE, tileable_noise } from '../build/cover.js';

export const DETAIL_SIZE = 256;
// Layer order of the array; the aggregate last.
export const DETAIL_KINDS = Object.freeze(['meadow', 'soil', 'gravel', 'sand', 'litter', 'rock', 'schist', 'aggregate']);
export const DETAIL_RECIPES = Object.freeze({
  meadow: { repeatM: 3.1, soften: 3, contrast: 0.55, seed: 3 },
  soil: { repeatM: 4, soften: 2, contrast: 0.6, seed: 5 },
  gravel: { repeatM: 1.7, soften: 1, contrast: 0.55, seed: 31 },
  sand: { repeatM: 3, soften: 3, contrast: 0.4, seed: 61 },
  litter: { repeatM: 2.9, soften: 2, contrast: 0.6, seed: 41 },
  rock: { repeatM: 6, soften: 2, contrast: 0.5, seed: 71 },
  schist: { repeatM: 4, soften: 3, contrast: 0.6, seed: 83 },
  aggregate: { repeatM: 1.3, soften: 2, contrast: 0.5, seed: 97 },
});

const N = DETAIL_SIZE;
// The painters' colour and height changes are raised to these powers: the blur and the mean
// normalising would otherwise leave too little to see at the shader's 35 %.
const COLOUR_GAIN = 5;
const HEIGHT_GAIN = 2;

// A mulberry32 stream of fractions in [0, 1).
export function mulberry(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Noise repeating over the texture, with a period near `period` texels.
function noiseAt(x, y, salt, period, octaves = 3) {
  const wrap = Math.max(1, Math.round(N / period));
  return tileable_noise((x * wrap) / N, (y * wrap) / N, salt, octaves, wrap);
}

function canvas() {
  return { r: new Float64Array(N * N).fill(1), g: new Float64Array(N * N).fill(1), b: new Float64Array(N * N).fill(1), h: new Float64Array(N * N).fill(0.5) };
}

function paint(c, fn) {
  for (let y = 0; y < N; y++) {
    for (let x = 0; x < N; x++) {
      const i = y * N + x;
      const [r, g, b, h] = fn(x, y);
      c.r[i] *= r ** COLOUR_GAIN;
      c.g[i] *= g ** COLOUR_GAIN;
      c.b[i] *= b ** COLOUR_GAIN;
      c.h[i] += h * HEIGHT_GAIN;
    }
  }
}

// A disc that wraps round the texture: darker toward its edge, raised toward its middle.
function disc(c, cx, cy, radius, tint, bump) {
  const reach = Math.ceil(radius);
  for (let dy = -reach; dy <= reach; dy++) {
    for (let dx = -reach; dx <= reach; dx++) {
      const rr = Math.hypot(dx, dy) / radius;
      if (rr > 1) continue;
      const i = (((Math.round(cy) + dy) & (N - 1)) * N) + ((Math.round(cx) + dx) & (N - 1));
      const shade = 1 - 0.25 * rr;
      c.r[i] *= tint[0] * shade;
      c.g[i] *= tint[1] * shade;
      c.b[i] *= tint[2] * shade;
      c.h[i] = Math.max(c.h[i], 0.5 + bump * Math.sqrt(1 - rr * rr));
    }
  }
}

function scatter(c, rand, count, [rMin, rMax], tintOf, bump) {
  for (let k = 0; k < count; k++) {
    const x = rand() * N;
    const y = rand() * N;
    const radius = rMin + (rMax - rMin) * rand();
    disc(c, x, y, radius, tintOf(rand()), bump);
  }
}

function gravelPaint(rand) {
  const c = canvas();
  paint(c, () => [0.42, 0.41, 0.39, 0]);
  scatter(c, rand, 700, [3, 8], (v) => [0.85 + 0.3 * v, 0.85 + 0.3 * v, 0.82 + 0.3 * v], 0.35);
  return c;
}

const PAINTERS = {
  meadow(rand) {
    const c = canvas();
    paint(c, (x, y) => {
      const a = noiseAt(x, y, DETAIL_SALTS.meadowBroad, 22);
      const b = noiseAt(x, y, DETAIL_SALTS.meadowFine, 7);
      return [0.85 + 0.3 * a, 0.8 + 0.4 * a * b, 0.9 + 0.2 * b, (a - 0.5) * 0.3 + (b - 0.5) * 0.25];
    });
    scatter(c, rand, 14, [5, 12], () => [1.15, 0.9, 0.7], 0.1);
    return c;
  },
  soil() {
    const c = canvas();
    paint(c, (x, y) => {
      const a = noiseAt(x, y, DETAIL_SALTS.soilBroad, 32, 4);
      const b = noiseAt(x, y, DETAIL_SALTS.soilFine, 6);
      const v = 0.7 + 0.45 * a + 0.15 * b;
      return [v, v * 0.97, v * 0.9, (a - 0.5) * 0.4 + (b - 0.5) * 0.3];
    });
    return c;
  },
  gravel: gravelPaint,
  sand() {
    const c = canvas();
    paint(c, (x, y) => {
      const warp = noiseAt(x, y, DETAIL_SALTS.sandRipple, 64) - 0.5;
      const ripple = 0.5 + 0.5 * Math.sin(((x + warp * 40) / N) * 10 * 2 * Math.PI);
      const n = noiseAt(x, y, DETAIL_SALTS.sandNoise, 8);
      return [0.9 + 0.1 * ripple + 0.1 * n, 0.9 + 0.1 * ripple + 0.08 * n, 0.92 + 0.08 * ripple, (ripple - 0.5) * 0.35 + (n - 0.5) * 0.15];
    });
    return c;
  },
  litter() {
    const c = canvas();
    paint(c, (x, y) => {
      const a = noiseAt(x, y, DETAIL_SALTS.litterBroad, 18);
      const b = noiseAt(x, y, DETAIL_SALTS.litterFine, 5);
      return [0.75 + 0.5 * a, 0.7 + 0.45 * a * (0.6 + 0.8 * b), 0.75 + 0.3 * b, (a - 0.5) * 0.3 + (b - 0.5) * 0.35];
    });
    return c;
  },
  rock() {
    const c = canvas();
    paint(c, (x, y) => {
      const body = noiseAt(x, y, DETAIL_SALTS.rockBody, 40, 4);
      const crack = Math.abs(noiseAt(x, y, DETAIL_SALTS.rockCrack, 48, 2) - 0.5) < 0.035 ? 0.55 : 1;
      const v = (0.75 + 0.5 * body) * crack;
      return [v, v, v * 0.97, (body - 0.5) * 0.5 - (1 - crack) * 0.5];
    });
    return c;
  },
  schist() {
    const c = canvas();
    paint(c, (x, y) => {
      const warp = noiseAt(x, y, DETAIL_SALTS.schistWarp, 48) - 0.5;
      const band = Math.abs(Math.sin(((y + warp * 36) / N) * 13 * Math.PI)) ** 3;
      const v = 0.75 + 0.5 * band;
      return [v, v * 0.98, v * 0.95, (band - 0.5) * 0.45];
    });
    return c;
  },
  aggregate(rand) {
    const c = canvas();
    paint(c, (x, y) => {
      const v = 0.46 + 0.07 * (2 * noiseAt(x, y, DETAIL_SALTS.aggregate, 4, 2) - 1);
      return [v, v, v, 0];
    });
    scatter(c, rand, 1500, [0.6, 1.8], (v) => [1.25 + 0.2 * v, 1.25 + 0.2 * v, 1.22 + 0.2 * v], 0.3);
    scatter(c, rand, 500, [0.5, 1.3], () => [0.6, 0.6, 0.62], -0.3);
    return c;
  },
};

// A box blur of `radius` texels across then down, wrapping round the edges.
function soften(channel, radius) {
  if (radius <= 0) return channel;
  const tmp = new Float64Array(N * N);
  const out = new Float64Array(N * N);
  const width = 2 * radius + 1;
  for (let y = 0; y < N; y++) {
    for (let x = 0; x < N; x++) {
      let sum = 0;
      for (let d = -radius; d <= radius; d++) sum += channel[y * N + ((x + d) & (N - 1))];
      tmp[y * N + x] = sum / width;
    }
  }
  for (let y = 0; y < N; y++) {
    for (let x = 0; x < N; x++) {
      let sum = 0;
      for (let d = -radius; d <= radius; d++) sum += tmp[((y + d) & (N - 1)) * N + x];
      out[y * N + x] = sum / width;
    }
  }
  return out;
}

const clamp01 = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

// One kind's RGBA bytes: painted, softened, each colour normalised about its mean.
function layerBytes(c, { soften: radius, contrast }) {
  const channels = ['r', 'g', 'b', 'h'].map((k) => soften(c[k], radius));
  const out = new Uint8Array(N * N * 4);
  for (let ch = 0; ch < 3; ch++) {
    const values = channels[ch];
    let mean = 0;
    for (const v of values) mean += v;
    mean /= values.length;
    for (let i = 0; i < N * N; i++) out[i * 4 + ch] = Math.round(clamp01(0.5 + (values[i] / mean - 1) * 0.5 * contrast) * 255);
  }
  for (let i = 0; i < N * N; i++) out[i * 4 + 3] = Math.round(clamp01(channels[3][i]) * 255);
  return out;
}

// The eight layers, one after the other.
export function detail_bytes() {
  const out = new Uint8Array(N * N * 4 * DETAIL_KINDS.length);
  DETAIL_KINDS.forEach((kind, layer) => {
    const recipe = DETAIL_RECIPES[kind];
    out.set(layerBytes(PAINTERS[kind](mulberry(recipe.seed)), recipe), layer * N * N * 4);
  });
  return out;
}

// The road's gravel: the gravel recipe on its own texture.
export function road_gravel_bytes() {
  return layerBytes(gravelPaint(mulberry(31)), { soften: 1, contrast: 0.55 });
}

// ---- the textures, each made once

let detailArray = null;
let detailBuilds = 0;
let detailMs = 0;
let gravel = null;
let noise = null;

export function detailArrayTexture() {
  if (detailArray) return detailArray;
  const started = performance.now();
  detailArray = new THREE.DataArrayTexture(detail_bytes(), N, N, DETAIL_KINDS.length);
  detailArray.name = 'ground-detail';
  detailArray.wrapS = detailArray.wrapT = THREE.RepeatWrapping;
  detailArray.magFilter = THREE.LinearFilter;
  detailArray.minFilter = THREE.LinearMipmapLinearFilter;
  detailArray.generateMipmaps = true;
  detailArray.needsUpdate = true;
  detailBuilds += 1;
  detailMs = performance.now() - started;
  return detailArray;
}

export const detailArrayState = () => ({ made: detailArray !== null, builds: detailBuilds, ms: detailMs, anisotropy: detailArray?.anisotropy ?? null });

export function roadGravelTexture() {
  if (gravel) return gravel;
  gravel = new THREE.DataTexture(road_gravel_bytes(), N, N);
  gravel.name = 'road-gravel';
  gravel.wrapS = gravel.wrapT = THREE.RepeatWrapping;
  gravel.minFilter = THREE.LinearMipmapLinearFilter;
  gravel.generateMipmaps = true;
  gravel.needsUpdate = true;
  return gravel;
}

// The cover builder's own noise, on the GPU.
export function groundNoiseTexture() {
  if (noise) return noise;
  noise = new THREE.DataTexture(cover_noise_texture(), NOISE_SIZE, NOISE_SIZE);
  noise.name = 'ground-noise';
  noise.wrapS = noise.wrapT = THREE.RepeatWrapping;
  noise.minFilter = THREE.LinearMipmapLinearFilter;
  noise.generateMipmaps = true;
  noise.anisotropy = 8;
  noise.needsUpdate = true;
  return noise;
}
