// The shared element library: the shapes a facade template puts on a wall (surrounds, brackets,
// caps, bands, cornices, pediments, pilasters, balustrades, balconettes, bow windows, corner
// bays, shutters, arches, fascias, stoops, fire escapes), each built in a wall's own frame from
// boxes and slabs into the bucket of its slot. Elements of one city carry its prefix and come
// with its pack.

import { face } from '../dress/geometry.js';

// A wall's frame: points by distance along it, height and distance out from its face.
export function wallFrame(wall) {
  const along = [(wall.b[0] - wall.a[0]) / wall.length, (wall.b[1] - wall.a[1]) / wall.length];
  const n = [along[1], 0, -along[0]];
  const at = (p, y, out) => [wall.a[0] + along[0] * p + n[0] * out, y, wall.a[1] + along[1] * p + n[2] * out];
  return { wall, along, n, at };
}

const shade = (colour, k) => colour.map((c) => Math.min(1, c * k));

// A block standing out from the wall: p0…p1 along, y0…y1 up, d0…d1 out; its front, top, bottom
// and ends (the back lies on the wall and is not drawn).
export function block(bucket, frame, p0, p1, y0, y1, d0, d1, colour) {
  const { at, along, n } = frame;
  if (!(p1 > p0) || !(y1 > y0) || !(d1 > d0)) return;
  face(bucket, [at(p0, y0, d1), at(p1, y0, d1), at(p1, y1, d1), at(p0, y1, d1)], colour, n);
  face(bucket, [at(p0, y1, d0), at(p0, y1, d1), at(p1, y1, d1), at(p1, y1, d0)], shade(colour, 1.05), [0, 1, 0]);
  face(bucket, [at(p0, y0, d0), at(p1, y0, d0), at(p1, y0, d1), at(p0, y0, d1)], shade(colour, 0.7), [0, -1, 0]);
  face(bucket, [at(p0, y0, d0), at(p0, y0, d1), at(p0, y1, d1), at(p0, y1, d0)], shade(colour, 0.85), [-along[0], 0, -along[1]]);
  face(bucket, [at(p1, y0, d0), at(p1, y1, d0), at(p1, y1, d1), at(p1, y0, d1)], shade(colour, 0.85), [along[0], 0, along[1]]);
}

// A block standing free (a chimney stack, a pier): the block with its back face too.
export function freeBlock(bucket, frame, p0, p1, y0, y1, d0, d1, colour) {
  const { at, n } = frame;
  if (!(p1 > p0) || !(y1 > y0) || !(d1 > d0)) return;
  block(bucket, frame, p0, p1, y0, y1, d0, d1, colour);
  face(bucket, [at(p1, y0, d0), at(p0, y0, d0), at(p0, y1, d0), at(p1, y1, d0)], shade(colour, 0.8), n.map((v) => -v));
}

// A triangular or segmental gable standing out from the wall over p0…p1 from y up by `rise`.
function gable(bucket, frame, p0, p1, y, rise, depth, colour, segment) {
  const { at, n } = frame;
  const steps = segment ? 6 : 1;
  const mid = (p0 + p1) / 2;
  const half = (p1 - p0) / 2;
  const top = (t) => (segment ? y + rise * Math.sin(Math.PI * t) : y + rise * (1 - Math.abs(2 * t - 1)));
  const points = segment ? Array.from({ length: steps + 1 }, (_, k) => k / steps) : [0, 0.5, 1];
  for (let k = 0; k + 1 < points.length; k++) {
    const [t0, t1] = [points[k], points[k + 1]];
    const [q0, q1] = [mid - half + 2 * half * t0, mid - half + 2 * half * t1];
    face(bucket, [at(q0, y, depth), at(q1, y, depth), at(q1, top(t1), depth), at(q0, top(t0), depth)], colour, n);
    // The raking top, sloped towards the sky.
    face(bucket, [at(q0, top(t0), 0), at(q0, top(t0), depth), at(q1, top(t1), depth), at(q1, top(t1), 0)], shade(colour, 1.05), [0, 1, 0]);
  }
}

// Railing bars and a top rail over p0…p1 from y, `out` m from the wall.
function railing(bucket, frame, p0, p1, y, height, out, colour) {
  block(bucket, frame, p0, p1, y + height - 0.05, y + height, out - 0.03, out + 0.03, colour);
  const count = Math.max(2, Math.round((p1 - p0) / 0.14));
  for (let k = 0; k <= count; k++) {
    const p = p0 + ((p1 - p0) * k) / count;
    block(bucket, frame, p - 0.012, p + 0.012, y, y + height, out - 0.012, out + 0.012, colour);
  }
}

// Each element kind: (bucket, frame, box, element, colour) with box { p0, p1, y0, y1 } the
// opening, run or span it dresses.
export const ELEMENTS = Object.freeze({
  surround(b, f, { p0, p1, y0, y1 }, e, c) {
    const w = e.widthM ?? 0.12;
    const d = e.depthM ?? 0.05;
    block(b, f, p0 - w, p0, y0, y1, 0, d, c);
    block(b, f, p1, p1 + w, y0, y1, 0, d, c);
    block(b, f, p0 - w, p1 + w, y1, y1 + w, 0, d, c);
  },
  bracket(b, f, { p0, p1, y0 }, e, c) {
    for (const p of [p0, p1]) block(b, f, p - 0.08, p + 0.08, y0 - 0.35, y0, 0, e.depthM ?? 0.18, c);
  },
  cap(b, f, { p0, p1, y1 }, e, c) {
    block(b, f, p0 - 0.15, p1 + 0.15, y1 + 0.05, y1 + 0.2, 0, e.depthM ?? 0.14, c);
  },
  band(b, f, { p0, p1, y0 }, e, c) {
    block(b, f, p0, p1, y0 - (e.heightM ?? 0.25), y0, 0, e.depthM ?? 0.06, c);
  },
  cornice(b, f, { p0, p1, y0 }, e, c) {
    const h = e.heightM ?? 0.6;
    const d = e.depthM ?? 0.45;
    // Stepped out in three courses, the widest on top.
    block(b, f, p0, p1, y0 - h, y0 - h * 0.6, 0, d * 0.35, c);
    block(b, f, p0, p1, y0 - h * 0.6, y0 - h * 0.25, 0, d * 0.7, shade(c, 0.95));
    block(b, f, p0, p1, y0 - h * 0.25, y0, 0, d, c);
  },
  'pediment-triangle'(b, f, { p0, p1, y1 }, e, c) {
    block(b, f, p0 - 0.15, p1 + 0.15, y1 + 0.05, y1 + 0.15, 0, 0.12, c);
    gable(b, f, p0 - 0.15, p1 + 0.15, y1 + 0.15, e.riseM ?? 0.45, 0.1, c, false);
  },
  'pediment-segment'(b, f, { p0, p1, y1 }, e, c) {
    block(b, f, p0 - 0.15, p1 + 0.15, y1 + 0.05, y1 + 0.15, 0, 0.12, c);
    gable(b, f, p0 - 0.15, p1 + 0.15, y1 + 0.15, e.riseM ?? 0.3, 0.1, c, true);
  },
  pilaster(b, f, { p0, y0, y1 }, e, c) {
    const w = (e.widthM ?? 0.5) / 2;
    block(b, f, p0 - w, p0 + w, y0, y1, 0, e.depthM ?? 0.12, c);
    block(b, f, p0 - w - 0.06, p0 + w + 0.06, y1 - 0.25, y1, 0, (e.depthM ?? 0.12) + 0.05, shade(c, 1.05));
  },
  balustrade(b, f, { p0, p1, y0 }, e, c) {
    block(b, f, p0, p1, y0, y0 + 0.12, 0, 0.3, c);
    const count = Math.max(2, Math.round((p1 - p0) / 0.3));
    for (let k = 0; k < count; k++) {
      const p = p0 + ((p1 - p0) * (k + 0.5)) / count;
      block(b, f, p - 0.06, p + 0.06, y0 + 0.12, y0 + 0.85, 0.1, 0.22, c);
    }
    block(b, f, p0, p1, y0 + 0.85, y0 + 0.97, 0, 0.3, c);
  },
  balconette(b, f, { p0, p1, y0 }, e, c) {
    railing(b, f, p0 - 0.1, p1 + 0.1, y0, e.heightM ?? 0.9, e.outM ?? 0.2, c);
  },
  balcony(b, f, { p0, p1, y0 }, e, c) {
    railing(b, f, p0 - 0.2, p1 + 0.2, y0, e.heightM ?? 1, e.outM ?? 1.2, c);
  },
  'bow-window'(b, f, { p0, p1, y0, y1 }, e, c) {
    const d = e.depthM ?? 0.6;
    block(b, f, p0 - 0.2, p1 + 0.2, y0 - 0.3, y0, 0, d + 0.1, c);
    block(b, f, p0 - 0.2, p1 + 0.2, y1, y1 + 0.3, 0, d + 0.1, c);
    for (const p of [p0 - 0.2, p1 + 0.05]) block(b, f, p, p + 0.15, y0, y1, 0, d, c);
  },
  'corner-bay'(b, f, { p0, p1, y0, y1 }, e, c) {
    block(b, f, p0, p1, y0, y1, 0, e.depthM ?? 0.9, c);
  },
  shutters(b, f, { p0, p1, y0, y1 }, e, c) {
    const w = (p1 - p0) / 2;
    block(b, f, p0 - w, p0, y0, y1, 0, 0.04, c);
    block(b, f, p1, p1 + w, y0, y1, 0, 0.04, c);
  },
  arch(b, f, { p0, p1, y1 }, e, c) {
    gable(b, f, p0 - 0.1, p1 + 0.1, y1, (p1 - p0) / 2, e.depthM ?? 0.08, c, true);
  },
  fascia(b, f, { p0, p1, y1 }, e, c) {
    block(b, f, p0, p1, y1 + 0.05, y1 + (e.heightM ?? 0.55), 0, e.depthM ?? 0.1, c);
  },
  stoop(b, f, { p0, p1, y0 }, e, c) {
    const steps = e.steps ?? 3;
    for (let k = 0; k < steps; k++) block(b, f, p0 - 0.3, p1 + 0.3, y0 - 0.18 * (k + 1), y0 - 0.18 * k, 0, 0.35 * (steps - k), c);
  },
  'fire-escape'(b, f, { p0, p1, y0 }, e, c) {
    block(b, f, p0 - 0.3, p1 + 0.3, y0 - 0.05, y0, 0, 1, c);
    railing(b, f, p0 - 0.3, p1 + 0.3, y0, 0.9, 1, c);
  },
});

export const ELEMENT_KINDS = Object.freeze(Object.keys(ELEMENTS));

// Builds one element; false for a kind the library does not hold.
export function buildElement(bucket, frame, box, element, colour) {
  const build = ELEMENTS[element?.kind];
  if (!build) return false;
  build(bucket, frame, box, element, element.colour ?? colour);
  return true;
}
