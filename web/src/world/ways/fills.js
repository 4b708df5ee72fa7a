// Junction fills and paved squares: the world's polygons laid just above what they cover.

import * as THREE from 'three';
import { addZebra } from './markings.js';

export const FILL_LIFT_M = 0.01;
export const JUNCTION_SURFACE = 5;
const HEAD_ON_COS = -0.996;
const HEAD_ON_WIDTH_M = 0.05;
const SQUARE_SURFACES = { asphalt: 1, gravel: 2, cobbles: 3, setts: 3 };

// The direction a way leaves a point near (x, z), and its width there.
function leaving(way, x, z) {
  let best = 0;
  for (let k = 1; k < way.points.length; k++) if (Math.hypot(way.points[k].x - x, way.points[k].z - z) < Math.hypot(way.points[best].x - x, way.points[best].z - z)) best = k;
  const next = best === way.points.length - 1 ? best - 1 : best + 1;
  const dx = way.points[next].x - way.points[best].x;
  const dz = way.points[next].z - way.points[best].z;
  const len = Math.hypot(dx, dz) || 1;
  return { x: dx / len, z: dz / len, width: way.widths[best], k: best };
}

// Whether exactly two bus-lane ways meet head on at a junction: then its fill is left out.
export function headOnBusLanes(ways, centre) {
  if (ways.length !== 2 || ways.some((w) => w.busLanes.length === 0)) return false;
  const [a, b] = ways.map((w) => leaving(w, centre.x, centre.z));
  return a.x * b.x + a.z * b.z <= HEAD_ON_COS && Math.abs(a.width - b.width) <= HEAD_ON_WIDTH_M;
}

// The metres along a way of its point nearest (x, z).
export function alongNear(way, x, z) {
  return way.along[leaving(way, x, z).k];
}

// A junction polygon's triangles into `out`, 1 cm up, tinted.
export function addJunctionFill(out, junction, tint) {
  const p = junction.positions;
  const ids = [];
  for (let k = 0; k < p.length / 3; k++) ids.push(out.vertex(p[3 * k], p[3 * k + 1] + FILL_LIFT_M, p[3 * k + 2], 0, 0, 0, tint, JUNCTION_SURFACE));
  const i = junction.indices;
  for (let t = 0; t + 2 < i.length; t += 3) {
    if (i[t] >= ids.length || i[t + 1] >= ids.length || i[t + 2] >= ids.length) continue;
    out.triangle(ids[i[t]], ids[i[t + 1]], ids[i[t + 2]]);
  }
}

function pairs(value, what) {
  if (!Array.isArray(value)) throw new Error(`${what} is not a list of [x, z] points`);
  return value.map((p, k) => {
    if (!Array.isArray(p) || p.length < 2 || !Number.isFinite(p[0]) || !Number.isFinite(p[1])) throw new Error(`${what} point ${k} is not an [x, z] pair`);
    return [p[0], p[1]];
  });
}

// The paved squares: { polygon: [[x, z], ...], surface, zebras: [{ from: [x, z], to: [x, z] }] }.
export function readSquares(world) {
  return (world.squares ?? []).map((raw, i) => {
    const what = `square ${i}`;
    if (raw === null || typeof raw !== 'object') throw new Error(`${what} is not an object`);
    const polygon = pairs(raw.polygon, `${what} polygon`);
    const zebras = (raw.zebras ?? []).map((z, k) => {
      const [from, to] = pairs([z?.from, z?.to], `${what} zebra ${k}`);
      return { from, to };
    });
    return { polygon, surface: typeof raw.surface === 'string' ? raw.surface : null, zebras };
  });
}

// A square's surface into `squares` 1 cm over the terrain, its zebras into `zebras` 3 cm over it.
export function addSquare(squares, zebras, square, heightAt) {
  const ring = square.polygon;
  if (ring.length < 3) return;
  const code = SQUARE_SURFACES[square.surface] ?? 1;
  const triangles = THREE.ShapeUtils.triangulateShape(ring.map(([x, z]) => new THREE.Vector2(x, z)), []);
  const ids = ring.map(([x, z]) => {
    const h = heightAt(x, z);
    return h === null ? null : squares.vertex(x, h + FILL_LIFT_M, z, 0, 0, 0, undefined, code);
  });
  for (const [a, b, c] of triangles) if (ids[a] !== null && ids[b] !== null && ids[c] !== null) squares.triangle(ids[a], ids[b], ids[c]);
  for (const zebra of square.zebras) addZebra(zebras, zebra.from, zebra.to, { heightAt, surface: code });
}
