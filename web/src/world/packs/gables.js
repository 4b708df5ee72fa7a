// Pitched roofs with gables: the pack's gable rules, or vinschgau's for a building that asks for a
// gabled roof in a pack without rules of its own (in its own pack's roof colours). A barn (openings
// "none" or a barn window style) gets boarded trims and no roof windows; a house gets roof windows
// lit as panes. Both get shingle covers on the shingle tile, trims along eaves and verges, gable
// walls and loose stones on the slopes.

import { groupByte, lightingGroupOf } from '../buildings/windowLook.js';
import { draw } from './hash.js';
import { SALTS } from './salts.js';
import { face, normalOf } from './dress/geometry.js';

// Vinschgau's shingle roofs: its gable rules, shingle colours and tile.
export const VINSCHGAU_GABLES = Object.freeze({
  gableRoofs: Object.freeze({
    pitch: Object.freeze([0.5, 0.75]),
    eaveM: Object.freeze([0.5, 0.9]),
    vergeM: Object.freeze([0.3, 0.5]),
    barnSurfaces: Object.freeze(['barn-framing', 'timber-boards', 'timber-logs', 'boards', 'logs']),
    roofWindows: Object.freeze({ share: 0.6, max: 2, widthM: 0.8, heightM: 1 }),
    stones: Object.freeze({ max: 6 }),
    trimColour: Object.freeze([0.36, 0.26, 0.18]),
  }),
  shingleColours: Object.freeze([Object.freeze([0.42, 0.38, 0.34]), Object.freeze([0.36, 0.33, 0.3]), Object.freeze([0.5, 0.45, 0.4])]),
  roofTile: Object.freeze({ widthM: 1, heightM: 1.1, strength: 0.8, kind: 'shingle' }),
});

// The gable rules a building's pitched roof follows: the pack's own, vinschgau's for a gabled
// roof, else none (the plain roof-shape rules).
export function gableRulesOf(pack, shape) {
  if (pack.gableRoofs) return { rules: pack.gableRoofs, tile: pack.roofTile ?? VINSCHGAU_GABLES.roofTile };
  if (shape === 'gabled') return { rules: VINSCHGAU_GABLES.gableRoofs, tile: VINSCHGAU_GABLES.roofTile };
  return null;
}

const across = (range, seed, salt) => (Array.isArray(range) ? range[0] + (draw(seed, salt, 6) / 5) * (range[1] - range[0]) : 0);

// Whether a building is a barn: no openings, or a window style of barn surface.
export const isBarn = (rules, d) => d.style.openings === 'none' || (rules.barnSurfaces ?? []).includes(d.windowStyle?.surface);

const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const cross = (u, v) => [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]];
const unit = (v) => {
  const l = Math.hypot(...v) || 1;
  return v.map((x) => x / l);
};
const lerp = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const dot = (u, v) => u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
// A point of a slope's quad by its fractions across (u) and up (v).
const onSlope = ([q0, q1, q2, q3], u, v) => lerp(lerp(q0, q1, u), lerp(q3, q2, u), v);

// A gabled roof over a four-cornered ring at `top`; false when the ring has another shape.
export function gableRoof(ctx, ring, top, { rules, tile }) {
  if (ring.length !== 4) return false;
  const { sink, slots, d } = ctx;
  const seed = d.seed;
  const l01 = Math.hypot(ring[1][0] - ring[0][0], ring[1][1] - ring[0][1]);
  const l12 = Math.hypot(ring[2][0] - ring[1][0], ring[2][1] - ring[1][1]);
  // The ridge runs along the longer sides: r[0]→r[1] and r[2]→r[3] are eaves.
  const r = l01 >= l12 ? ring : [ring[1], ring[2], ring[3], ring[0]];
  const span = Math.min(l01, l12);
  const rise = (span / 2) * across(rules.pitch, seed, SALTS.gablePitch) * 2;
  const eave = across(rules.eaveM, seed, SALTS.eave);
  const verge = across(rules.vergeM, seed, SALTS.verge);
  const barn = isBarn(rules, d);
  const up = (p, y) => [p[0], y, p[1]];
  const mid = (p, q) => [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
  const m0 = mid(r[1], r[2]);
  const m1 = mid(r[3], r[0]);
  const ridge0 = up(m1, top + rise);
  const ridge1 = up(m0, top + rise);
  const along = unit(sub(ridge1, ridge0));
  const roofBucket = sink.bucket(slots.roof ?? slots.wall);
  const colour = d.roofColour;
  const walls = sink.bucket(slots.wall);
  const trim = rules.trimColour ?? [0.36, 0.26, 0.18];
  const slopes = [];
  // Each slope from its eave (pushed out and down by the overhang) to the ridge, wider by the verge.
  for (const [e0, e1] of [[r[0], r[1]], [r[2], r[3]]]) {
    const a = up(e0, top);
    const b = up(e1, top);
    const [ra, rb] = e0 === r[0] ? [ridge0, ridge1] : [ridge1, ridge0];
    const down = unit(sub(a, ra));
    const out = (p, k) => p.map((v, i) => v + down[i] * eave * k);
    const wide = (p, s) => p.map((v, i) => v + along[i] * verge * s * (e0 === r[0] ? 1 : -1));
    const quad = [wide(out(a, 1), -1), wide(out(b, 1), 1), wide(rb, 1), wide(ra, -1)];
    let n = unit(cross(sub(quad[1], quad[0]), sub(quad[3], quad[0])));
    const pts = n[1] < 0 ? quad : [...quad].reverse();
    if (n[1] < 0) n = n.map((v) => -v);
    // Shingle rows along the slope, the tile's height apart.
    const slopeLen = Math.hypot(...sub(quad[3], quad[0]));
    const width = Math.hypot(...sub(quad[1], quad[0]));
    const uvs = (n[1] < 0 ? [[0, 0], [width / tile.widthM, 0], [width / tile.widthM, slopeLen / tile.heightM], [0, slopeLen / tile.heightM]] : [[0, slopeLen / tile.heightM], [width / tile.widthM, slopeLen / tile.heightM], [width / tile.widthM, 0], [0, 0]]);
    face(roofBucket, pts, colour, n, uvs);
    // The underside of the overhang.
    face(roofBucket, [...pts].reverse(), colour.map((c) => c * 0.6), n.map((v) => -v), [...uvs].reverse());
    slopes.push({ quad, n, slopeLen, width });
    // The eave's fascia board.
    const f0 = quad[0];
    const f1 = quad[1];
    const drop = [0, -0.18, 0];
    face(walls, [f0.map((v, i) => v + drop[i]), f1.map((v, i) => v + drop[i]), f1, f0], trim, normalOf(e0[0], e0[1], e1[0], e1[1]));
  }
  // The gable walls in the wall material, and the verge boards over them.
  for (const [p, q, m] of [[r[1], r[2], m0], [r[3], r[0], m1]]) {
    const n = normalOf(p[0], p[1], q[0], q[1]);
    const ids = [up(p, top), up(q, top), up(m, top + rise)].map((pt) => walls.vertex(pt[0], pt[1], pt[2], ctx.colour, [pt[0] / ctx.bayW, pt[1] / ctx.storeyH], n));
    walls.triangle(ids[0], ids[2], ids[1]);
    if (barn) {
      // A barn's gable is boarded: a darker skin a little out from the wall.
      const boards = [up(p, top), up(q, top), up(m, top + rise)].map((pt) => walls.vertex(pt[0] + n[0] * 0.03, pt[1], pt[2] + n[2] * 0.03, trim, [pt[0] / 0.2, pt[1]], n));
      walls.triangle(boards[0], boards[2], boards[1]);
    }
  }
  // Roof windows on a house: up to `max` a slope, each on the share its draw gives.
  const rw = rules.roofWindows;
  if (!barn && rw && !ctx.plain) {
    const glass = sink.bucket(slots.glass);
    const group = lightingGroupOf(d.style.chain);
    slopes.forEach((slope, s) => {
      const count = draw(seed ^ (s + 1), SALTS.roofWindow, 100) < Math.round((rw.share ?? 0) * 100) ? Math.max(1, Math.min(rw.max ?? 1, Math.floor(slope.width / 4))) : 0;
      for (let k = 0; k < count; k++) {
        const t = (k + 1) / (count + 1);
        const w = (rw.widthM ?? 0.8) / slope.width;
        const h = (rw.heightM ?? 1) / slope.slopeLen;
        const at = (u, v) => onSlope(slope.quad, u, v).map((x, i) => x + slope.n[i] * 0.03);
        const [u0, u1, v0, v1] = [t - w / 2, t + w / 2, 0.35, 0.35 + h];
        const points = [at(u0, v0), at(u1, v0), at(u1, v1), at(u0, v1)];
        const ids = points.map((p, i) => glass.vertex(p[0], p[1], p[2], [1, 1, 1], [[0, 0], [1, 0], [1, 1], [0, 1]][i], slope.n));
        // Wound to face the sky.
        const upward = dot(cross(sub(points[2], points[0]), sub(points[1], points[0])), slope.n) > 0;
        if (upward) {
          glass.triangle(ids[0], ids[2], ids[1]);
          glass.triangle(ids[0], ids[3], ids[2]);
        } else {
          glass.triangle(ids[0], ids[1], ids[2]);
          glass.triangle(ids[0], ids[2], ids[3]);
        }
        const [seedByte, tint] = ctx.paneBytes(seed, ctx.part, 1, s, ctx.storeys.length, k);
        for (let i = 0; i < 4; i++) {
          glass.windowKey(seedByte, groupByte(group), tint);
          glass.paneSize(Math.min(255, Math.round((rw.widthM ?? 0.8) * 10)), Math.min(255, Math.round((rw.heightM ?? 1) * 10)));
        }
      }
    });
  }
  // Loose stones weighing the shingles down.
  if (!ctx.plain && rules.stones) {
    const count = draw(seed, SALTS.stones, (rules.stones.max ?? 4) + 1);
    for (let k = 0; k < count; k++) {
      const slope = slopes[k % slopes.length];
      const h = draw(seed ^ Math.imul(k + 1, 7919), SALTS.scatter, 1 << 20);
      const [u, v] = [0.1 + ((h & 255) / 255) * 0.8, 0.15 + (((h >>> 8) & 255) / 255) * 0.7];
      const p = onSlope(slope.quad, u, v);
      const s = 0.25 + ((h >>> 16) & 15) / 60;
      sink.roofStone(k % 7, [s, 0, 0, 0, 0, s * 0.6, 0, 0, 0, 0, s, 0, p[0], p[1] + 0.05, p[2], 1], [0.62, 0.6, 0.56]);
    }
  }
  return true;
}
