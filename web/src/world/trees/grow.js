// Grown trees: bark tubes from the trunk toward each lobe, and leaf cards in the lobes, from a
// species' shape, its look and the tree look, in plain arrays (the same in a worker as here).
// Every random number comes from a generator seeded by the species and the version.

import { generator } from '../build/paving.js';
import { growthSeed, SCAR_SALT, VARIATION_BASE_SEED, VARIATION_SEED_STEP } from './seeds.js';
import { crownReach, crownTop, lobeSpan, trunkHeight } from './species.js';

const WHITE = [1, 1, 1];
const CLIPPED_GREEN = [0.28, 0.5, 0.3];
const SCAR_LIGHT = [1.45, 1.25, 0.95];
const SCAR_DARK = [0.55, 0.5, 0.42];
const BURL = [0.82, 0.8, 0.72];
export const BARK_REPEAT_M = Object.freeze({ plain: [0.4, 1.6], plane: [1.2, 3.2] });

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const frac = (v) => v - Math.floor(v);
const e = (k, a, b) => frac(k * a + b) * 2 - 1;
const add = (a, b) => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const scale = (a, s) => [a[0] * s, a[1] * s, a[2] * s];
const mul = (a, b) => [a[0] * b[0], a[1] * b[1], a[2] * b[2]];
const lerp = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
const length = (a) => Math.hypot(a[0], a[1], a[2]);
const normalise = (a) => {
  const l = length(a);
  return l > 1e-9 ? scale(a, 1 / l) : [0, 1, 0];
};

// A uniform point on the unit sphere.
function direction(random) {
  const y = random() * 2 - 1;
  const a = random() * Math.PI * 2;
  const r = Math.sqrt(Math.max(0, 1 - y * y));
  return [r * Math.cos(a), y, r * Math.sin(a)];
}

// Two unit vectors across `axis`.
function across(axis) {
  const helper = Math.abs(axis[1]) < 0.95 ? [0, 1, 0] : [1, 0, 0];
  const u = normalise(cross(axis, helper));
  return [u, cross(axis, u)];
}

// Triangles with a position, normal, uv and colour per vertex; leaves add a flutter weight.
class Part {
  constructor(leaves = false) {
    this.leaves = leaves;
    this.position = [];
    this.normal = [];
    this.uv = [];
    this.colour = [];
    this.weight = [];
    this.index = [];
  }

  get count() {
    return this.position.length / 3;
  }

  vertex(p, n, u, v, c, w = 0) {
    this.position.push(p[0], p[1], p[2]);
    this.normal.push(n[0], n[1], n[2]);
    this.uv.push(u, v);
    this.colour.push(c[0], c[1], c[2]);
    if (this.leaves) this.weight.push(w);
    return this.count - 1;
  }

  arrays() {
    const out = { position: new Float32Array(this.position), normal: new Float32Array(this.normal), uv: new Float32Array(this.uv), colour: new Float32Array(this.colour), index: new Uint32Array(this.index) };
    if (this.leaves) out.weight = new Float32Array(this.weight);
    return out;
  }
}

// An open tube from radius r0 at a to r1 at b, its texture repeating every around × along metres.
export function tube(part, a, b, r0, r1, sides, repeat, colour = WHITE) {
  const axis = sub(b, a);
  const len = length(axis);
  if (len < 1e-6) return;
  const [u, w] = across(scale(axis, 1 / len));
  const [aroundM, alongM] = repeat;
  const slope = (r0 - r1) / len;
  const base = part.count;
  for (let i = 0; i <= sides; i++) {
    const t = (i / sides) * Math.PI * 2;
    const out = add(scale(u, Math.cos(t)), scale(w, Math.sin(t)));
    const n = normalise(add(out, scale(axis, slope / len)));
    const u0 = (t * (r0 + r1)) / 2 / aroundM;
    part.vertex(add(a, scale(out, r0)), n, u0, a[1] / alongM, colour);
    part.vertex(add(b, scale(out, r1)), n, u0, (a[1] + len) / alongM, colour);
  }
  for (let i = 0; i < sides; i++) {
    const k = base + i * 2;
    part.index.push(k, k + 2, k + 1, k + 1, k + 2, k + 3);
  }
}

// A flat n-gon facing `n` at p.
function cap(part, p, n, r, sides, colour) {
  const [u, w] = across(n);
  const centre = part.vertex(p, n, 0.5, 0.5, colour);
  for (let i = 0; i <= sides; i++) {
    const t = (i / sides) * Math.PI * 2;
    part.vertex(add(p, add(scale(u, Math.cos(t) * r), scale(w, Math.sin(t) * r))), n, 0.5 + Math.cos(t) * 0.5, 0.5 + Math.sin(t) * 0.5, colour);
  }
  for (let i = 0; i < sides; i++) part.index.push(centre, centre + 2 + i, centre + 1 + i);
}

// A solid cone (radius r, height h, centred at y), its side only.
function solidCone(part, y, r, h, sides, colour) {
  const base = part.count;
  const slant = Math.hypot(r, h);
  for (let i = 0; i <= sides; i++) {
    const t = (i / sides) * Math.PI * 2;
    const c = Math.cos(t);
    const s = Math.sin(t);
    const n = [(c * h) / slant, r / slant, (s * h) / slant];
    part.vertex([c * r, y - h / 2, s * r], n, i / sides, 0, colour);
    part.vertex([0, y + h / 2, 0], n, i / sides, 1, colour);
  }
  for (let i = 0; i < sides; i++) {
    const k = base + i * 2;
    part.index.push(k, k + 1, k + 2);
  }
}

// Subdivided icosahedron on the unit sphere, built once.
let sphere = null;
function icosphere() {
  if (sphere) return sphere;
  const t = (1 + Math.sqrt(5)) / 2;
  const v = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t], [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]].map(normalise);
  let f = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4], [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8], [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]];
  const mid = new Map();
  const middle = (a, b) => {
    const key = a < b ? `${a}:${b}` : `${b}:${a}`;
    if (!mid.has(key)) {
      v.push(normalise(scale(add(v[a], v[b]), 0.5)));
      mid.set(key, v.length - 1);
    }
    return mid.get(key);
  };
  f = f.flatMap(([a, b, c]) => {
    const ab = middle(a, b);
    const bc = middle(b, c);
    const ca = middle(c, a);
    return [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]];
  });
  sphere = { vertices: v, faces: f };
  return sphere;
}

// An ellipsoid of radii along (out, up, side) at p.
function blob(part, p, out, radii, colour) {
  const { vertices, faces } = icosphere();
  const up = [0, 1, 0];
  const side = normalise(cross(out, up));
  const base = part.count;
  for (const q of vertices) {
    const local = add(add(scale(out, q[0] * radii[0]), scale(up, q[1] * radii[1])), scale(side, q[2] * radii[2]));
    const n = normalise(add(add(scale(out, q[0] / radii[0]), scale(up, q[1] / radii[1])), scale(side, q[2] / radii[2])));
    part.vertex(add(p, local), n, q[0] * 0.5 + 0.5, q[1] * 0.5 + 0.5, colour);
  }
  for (const [a, b, c] of faces) part.index.push(base + a, base + c, base + b);
}

// One leaf card: a quad of side `size` at p facing `facing`, showing quarter `quad` of the texture,
// its normal bent toward `lobeNormal` by `bend`, its grey the card's brightness.
function card(part, p, facing, lobeNormal, size, quad, brightness, bend, random) {
  const n = normalise(facing);
  const [u0, w0] = across(n);
  const spin = random() * Math.PI * 2;
  const u = add(scale(u0, Math.cos(spin)), scale(w0, Math.sin(spin)));
  const w = cross(n, u);
  const shaded = normalise(lerp(n, normalise(add(lobeNormal, [0, 0.2, 0])), bend));
  const h = size / 2;
  const qu = (quad % 2) * 0.5;
  const qv = Math.floor(quad / 2) * 0.5;
  const grey = [brightness, brightness, brightness];
  const base = part.count;
  for (const [a, b] of [[-1, -1], [1, -1], [1, 1], [-1, 1]]) {
    part.vertex(add(p, add(scale(u, a * h), scale(w, b * h))), shaded, qu + (a + 1) * 0.25, qv + (b + 1) * 0.25, grey, (b + 1) * 0.5 + 0.25);
  }
  part.index.push(base, base + 1, base + 2, base, base + 2, base + 3);
}

const leafBrightness = (ao, occlusion, random) => (1 - ao * occlusion) * (1 + (random() - 0.5) * 0.14);

// ---- Variation between versions ----

// The shape of version k: trunk and lobes varied, and for the broadleaf form the crown squeezed
// so that the trunk's share of the height spreads too. Version 0 and the clipped cone are as drawn.
export function varyShape(species, global, k) {
  const shape = { lobes: species.lobes.map((l) => ({ ...l })), trunk: { ...species.trunk } };
  if (k === 0 || species.form === 'clipped') return shape;
  const random = generator(VARIATION_BASE_SEED + VARIATION_SEED_STEP * k);
  const j = () => 2 * random() - 1;
  const thick = 1 + e(k, 0.754878, 0.3) * global.thickSpread;
  shape.trunk.base *= thick;
  shape.trunk.top *= thick;
  for (const l of shape.lobes) {
    l.radius *= 1 + 0.15 * j() * global.lobeJitter;
    l.x += 0.9 * j() * global.lobeJitter;
    l.z += 0.9 * j() * global.lobeJitter;
    l.y += 0.35 * j() * global.lobeJitter;
  }
  if (species.form !== 'broadleaf') return shape;
  const share = (lobes) => trunkHeight(lobes) / crownTop(lobes);
  const target = share(species.lobes) * (1 + e(k, 0.618034, 0) * global.forkSpread);
  const varied = shape.lobes.map((l) => ({ ...l }));
  const top = crownTop(varied);
  let f = 1;
  for (let round = 0; round < 6; round++) {
    const squeezed = varied.map((l) => ({ ...l, y: top - (top - l.y) * f, squash: l.squash * f }));
    f *= (1 - target) / (1 - share(squeezed));
  }
  shape.lobes = varied.map((l) => ({ ...l, y: top - (top - l.y) * f, squash: l.squash * f }));
  return shape;
}

// ---- The forms ----

const lobeRadii = (l) => {
  const r = l.radius * (l.solid === 'dodec' ? 0.95 : 0.92);
  return [r, r * l.squash, r];
};

function trunkRadiusAt(shape, h, y) {
  return shape.trunk.base + (shape.trunk.top - shape.trunk.base) * clamp(y / h, 0, 1);
}

function growBroadleaf(shape, look, species, random, bark, leaves, counts, repeat) {
  const g = look.global;
  const { base, top: topR } = shape.trunk;
  const h = trunkHeight(shape.lobes);
  const top = crownTop(shape.lobes);
  tube(bark, [0, 0, 0], [0, 0.45, 0], 1.35 * base, base, 8, repeat);
  tube(bark, [0, 0.45, 0], [0, h, 0], base, topR, 8, repeat);
  tube(bark, [0, h, 0], [0, h + (top - h) * 0.55, 0], topR, 0.35 * topR, 6, repeat);
  const cardsPerTwig = Math.max(2, Math.round(4 * (1 - species.open)));
  for (const l of shape.lobes) {
    const c = [l.x, l.y, l.z];
    const radii = lobeRadii(l);
    const limbs = Math.max(1, Math.round(1.1 * l.radius));
    counts.limbs.push(limbs);
    for (let i = 0; i < limbs; i++) {
      const start = [0, h - 0.2 + random() * clamp(l.y - h, 0.3, 1.6), 0];
      const d = direction(random);
      d[1] = Math.abs(d[1]) * 0.6 + 0.2;
      const end = add(c, mul(d, scale(radii, 0.55)));
      const mid = add(lerp(start, end, 0.5), scale(direction(random), 0.35));
      const b = topR * (0.28 + (0.2 * l.radius) / 2.5);
      tube(bark, start, mid, b, 0.7 * b, 5, repeat);
      tube(bark, mid, end, 0.7 * b, 0.4 * b, 5, repeat);
      const twigs = Math.max(1, Math.round(g.density * species.density * (3 + 1.4 * l.radius)));
      for (let t = 0; t < twigs; t++) {
        const from = lerp(mid, end, 0.3 + 0.7 * random());
        const out = normalise(add(scale(normalise(sub(from, c)), 0.9), direction(random)));
        const to = add(c, scale(mul(out, radii), 0.78 + 0.18 * random()));
        tube(bark, from, to, 0.35 * b, 0.015, 3, repeat);
        counts.cardsPerTwig.push(cardsPerTwig);
        for (let n = 0; n < cardsPerTwig; n++) {
          let p = add(lerp(from, to, 0.55 + 0.45 * random()), scale(direction(random), 0.35 * g.cardSize));
          p[1] -= species.hang * 0.35 * random();
          const rel = [(p[0] - c[0]) / radii[0], (p[1] - c[1]) / radii[1], (p[2] - c[2]) / radii[2]];
          let r = length(rel);
          if (r > 1) {
            p = add(c, mul(scale(rel, 1 / r), radii));
            r = 1;
          }
          const lobeNormal = normalise([(p[0] - c[0]) / radii[0] ** 2, (p[1] - c[1]) / radii[1] ** 2, (p[2] - c[2]) / radii[2] ** 2]);
          const facing = add(lobeNormal, scale(direction(random), 0.7));
          facing[1] *= 1 - species.hang;
          const size = 1.5 * g.cardSize * species.card * (0.75 + 0.5 * random());
          const within = clamp((p[1] - (c[1] - radii[1])) / (2 * radii[1]), 0, 1);
          const occlusion = 0.55 * (1 - clamp((r - 0.35) / 0.65, 0, 1)) + 0.25 * (1 - within);
          card(leaves, p, facing, lobeNormal, size, Math.floor(random() * 4), leafBrightness(g.ao, occlusion, random), g.bend, random);
        }
      }
    }
  }
}

// The widest cone radius at height y.
function crownRadiusAt(lobes, y) {
  let r = 0;
  for (const l of lobes) {
    const { bottom, top } = lobeSpan(l);
    if (y >= bottom && y <= top) r = Math.max(r, (l.radius * (top - y)) / (top - bottom));
  }
  return r;
}

function growCone(shape, look, species, random, bark, leaves, repeat) {
  const g = look.global;
  const { base } = shape.trunk;
  const bottom = Math.min(...shape.lobes.map((l) => lobeSpan(l).bottom));
  const top = crownTop(shape.lobes);
  tube(bark, [0, 0, 0], [0, 0.4, 0], 1.3 * base, base, 8, repeat);
  tube(bark, [0, 0.4, 0], [0, bottom + 0.6, 0], base, 0.8 * base, 8, repeat);
  tube(bark, [0, bottom + 0.6, 0], [0, top - 0.1, 0], 0.8 * base, 0.03, 6, repeat);
  const step = 0.55 / Math.sqrt(g.density * species.density);
  for (let y = bottom + 0.15; y <= top - 0.3; y += step) {
    const radius = crownRadiusAt(shape.lobes, y) * 0.97;
    if (radius < 0.25) continue;
    const rel = (y - bottom) / (top - bottom);
    const branches = 5 + Math.floor(random() * 2);
    const start = random() * Math.PI * 2;
    for (let i = 0; i < branches; i++) {
      const a = start + (i / branches) * Math.PI * 2 + (random() * 2 - 1) * 0.25;
      const out = [Math.cos(a), 0, Math.sin(a)];
      const from = [0, y, 0];
      const to = [out[0] * radius, y - (0.18 + 0.22 * (1 - rel)) * radius, out[2] * radius];
      tube(bark, from, to, 0.02 + 0.025 * radius, 0.012, 3, repeat);
      const along = normalise(sub(to, from));
      for (const t of [0.3, 0.5, 0.7, 0.85, 1]) {
        const p = add(lerp(from, to, t), scale(direction(random), 0.12));
        const reach = crownRadiusAt(shape.lobes, p[1]);
        const off = Math.hypot(p[0], p[2]);
        if (off > reach && off > 0) {
          p[0] *= reach / off;
          p[2] *= reach / off;
        }
        const facing = add(add([0, 0.9, 0], scale(along, 0.4)), scale(direction(random), 0.35));
        const size = clamp(0.7 * radius * g.cardSize, 0.55, 1.9);
        const occlusion = 0.6 * (1 - t) + 0.25 * (1 - rel);
        card(leaves, p, facing, normalise([p[0], 0, p[2]]), size, Math.floor(random() * 4), leafBrightness(g.ao, occlusion, random), g.bend, random);
      }
    }
  }
  for (let i = 0; i < 4; i++) {
    const p = [0, top - 0.15 - 0.1 * i, 0];
    card(leaves, p, add([0, 0.3, 0], direction(random)), [0, 1, 0], 0.6 * g.cardSize, Math.floor(random() * 4), leafBrightness(g.ao, 0, random), g.bend, random);
  }
}

function growClipped(shape, look, species, random, bark, leaves, repeat) {
  const g = look.global;
  const l = shape.lobes[0];
  tube(bark, [0, 0, 0], [0, trunkHeight(shape.lobes), 0], shape.trunk.base, shape.trunk.top, 6, repeat);
  solidCone(bark, l.y, l.radius * 0.94, l.height * 0.94, 16, CLIPPED_GREEN);
  const s = 0.9 * g.cardSize * species.card;
  const slant = Math.hypot(l.radius, l.height);
  const cards = Math.round((2 * Math.PI * l.radius * slant * g.density * species.density) / (s * s));
  const apex = l.y + l.height / 2;
  for (let i = 0; i < cards; i++) {
    const b = Math.sqrt(random());
    const a = random() * Math.PI * 2;
    const n = normalise([(Math.cos(a) * l.height) / slant, l.radius / slant, (Math.sin(a) * l.height) / slant]);
    const onSurface = [Math.cos(a) * l.radius * b, apex - l.height * b, Math.sin(a) * l.radius * b];
    const p = sub(onSurface, scale(n, 0.3 * s));
    const size = s * (0.8 + 0.4 * random()) * Math.min(1, 0.35 + b);
    card(leaves, p, add(n, scale(direction(random), 0.25)), n, size, Math.floor(random() * 4), leafBrightness(g.ao, 0.15 * (1 - b), random), g.bend, random);
  }
}

// Scars (stubs of lost limbs) and burls on a broadleaf trunk, from their own generator.
function scarsAndBurls(shape, look, seed, bark, repeat) {
  const g = look.global;
  const random = generator((seed ^ SCAR_SALT) >>> 0);
  const h = trunkHeight(shape.lobes);
  const scars = Math.floor(random() * (Math.round(g.scars) + 1));
  for (let i = 0; i < scars; i++) {
    const y = h * (0.3 + 0.62 * random());
    const a = random() * Math.PI * 2;
    const out = normalise([Math.cos(a), 0.2 + 0.4 * random(), Math.sin(a)]);
    const r = shape.trunk.top * (0.12 + 0.16 * random());
    const len = r * (0.5 + 1.1 * random());
    const at = trunkRadiusAt(shape, h, y);
    const from = [Math.cos(a) * at * 0.8, y, Math.sin(a) * at * 0.8];
    const mid = add(from, scale(out, at * 0.2 + len / 2));
    const end = add(from, scale(out, at * 0.2 + len));
    tube(bark, from, mid, 1.5 * r, 1.12 * r, 7, repeat);
    tube(bark, mid, end, 1.12 * r, r, 7, repeat);
    cap(bark, end, out, r, 7, random() < 0.25 ? SCAR_LIGHT : SCAR_DARK);
  }
  const burls = Math.round(g.burls);
  for (let i = 0; i < burls; i++) {
    const y = 0.5 + random() * Math.max(0.2, 0.6 * h);
    const a = random() * Math.PI * 2;
    const r = shape.trunk.base * (0.14 + 0.16 * random());
    const out = [Math.cos(a), 0, Math.sin(a)];
    const at = trunkRadiusAt(shape, h, y);
    blob(bark, scale(out, at).map((v, k) => (k === 1 ? y : v)), out, [r * 0.55, r * 1.3, r], BURL);
  }
}

function topOf(part) {
  let top = -Infinity;
  for (let i = 1; i < part.position.length; i += 3) top = Math.max(top, part.position[i]);
  return top;
}

function rescale(part, f) {
  for (let i = 0; i < part.position.length; i++) part.position[i] *= f;
}

// Grows version k of a species under a tree look: { bark, leaves, top, reach, counts }, where bark
// and leaves are typed arrays ready for a geometry, and version k > 0 is rescaled to `firstTop`
// (the first version's top) when given.
export function growTree(species, look, k, firstTop = null) {
  const speciesLook = look.species[species.name];
  const seed = growthSeed(species, k);
  const random = generator(seed);
  const shape = varyShape(species, look.global, k);
  const bark = new Part();
  const leaves = new Part(true);
  const counts = { limbs: [], cardsPerTwig: [] };
  const kind = speciesLook.bark;
  const repeat = BARK_REPEAT_M[kind === 'plane' ? 'plane' : 'plain'];
  if (species.form === 'broadleaf') {
    growBroadleaf(shape, look, speciesLook, random, bark, leaves, counts, repeat);
    scarsAndBurls(shape, look, seed, bark, repeat);
  } else if (species.form === 'cone') {
    growCone(shape, look, speciesLook, random, bark, leaves, repeat);
  } else {
    growClipped(shape, look, speciesLook, random, bark, leaves, repeat);
  }
  let top = Math.max(topOf(bark), topOf(leaves));
  let reach = crownReach(shape.lobes);
  if (k > 0 && firstTop !== null && top > 0) {
    const f = firstTop / top;
    rescale(bark, f);
    rescale(leaves, f);
    top = firstTop;
    reach *= f;
  }
  return { bark: bark.arrays(), leaves: leaves.arrays(), top, reach, counts, trunkHeight: trunkHeight(shape.lobes) };
}

// Every version of a species: the first grown, the rest rescaled to its top.
export function growVersions(species, look) {
  const first = growTree(species, look, 0);
  const out = [first];
  for (let k = 1; k < look.global.versions; k++) out.push(growTree(species, look, k, first.top));
  return out;
}
