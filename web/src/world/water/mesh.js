// The water's geometry: every body triangulated with its holes, every stream as a ribbon, in one
// mesh whose vertices carry the surface level, how far inside the water they lie (edge) and the
// way the water flows; the streams' bank shadow bands; and the boxes the mirror looks for.

import * as THREE from 'three';
import { world_streams, world_water } from '../build/layout.js';

// The surface stands this far over its level (the scene's water lift).
export const WATER_LIFT_M = 0.05;
// A stream's edge falls from 1 to 0 over its outer this much (at most half its half width).
export const STREAM_FADE_M = 0.3;
// The bank band across a stream, left to right: [side, metres beyond the half width] (side 0 is
// the centre line), and the shade at each.
export const BANK_ACROSS = Object.freeze([[1, 1], [1, 0.5], [1, 0], [0, 0], [-1, 0], [-1, 0.5], [-1, 1]]);
export const BANK_SHADES = Object.freeze([1, 0.4, 0.15, 0.15, 0.15, 0.4, 1]);
export const BANK_LIFT_M = 0.04;
export const RENDER_ORDER = Object.freeze({ basic: 0, bank: 0.5, surface: 1, whiteWater: 1.5 });

const toV2 = (ring) => ring.map((p) => new THREE.Vector2(p.x, p.z));

// A ring's signed area (positive anticlockwise in x, z).
const area = (ring) => THREE.ShapeUtils.area(toV2(ring));

// The stream's points with their unit direction along it (mean of the legs each side) and the
// direction the water runs: along the points when the levels fall along them, else back.
export function streamFrame(stream) {
  const { points: pts, levels } = stream;
  const n = pts.length;
  const dirs = pts.map((p, i) => {
    const a = pts[Math.max(0, i - 1)];
    const b = pts[Math.min(n - 1, i + 1)];
    const len = Math.hypot(b.x - a.x, b.z - a.z) || 1;
    return { x: (b.x - a.x) / len, z: (b.z - a.z) / len };
  });
  const down = levels[n - 1] <= levels[0] ? 1 : -1;
  return { dirs, down };
}

// The streams' outlines as shapes, for the ground map: one quad each leg.
export function streamShapes(world) {
  const shapes = [];
  for (const stream of world_streams(world)) {
    const { dirs } = streamFrame(stream);
    const h = stream.width / 2 + BANK_ACROSS[0][1];
    const side = (i, s) => ({ x: stream.points[i].x - dirs[i].z * h * s, z: stream.points[i].z + dirs[i].x * h * s });
    for (let i = 1; i < stream.points.length; i++) shapes.push([[side(i - 1, 1), side(i, 1), side(i, -1), side(i - 1, -1)]]);
  }
  return shapes;
}

// Every shape the ground map must cover: the bodies' rings and the streams' outlines.
export function waterShapes(world) {
  const bodies = world_water(world).filter((b) => b.box !== null).map((b) => b.rings);
  return [...bodies, ...streamShapes(world)];
}

// The reflecting bodies: { body, level, box } with the box from the polygon at its level up to
// the lifted surface.
export function reflectingBodies(world) {
  return world_water(world)
    .filter((b) => b.box !== null)
    .map((b) => ({ body: b.index, level: b.level, box: new THREE.Box3(new THREE.Vector3(b.box.x0, b.level, b.box.z0), new THREE.Vector3(b.box.x1, b.level + WATER_LIFT_M, b.box.z1)) }));
}

class Writer {
  constructor() {
    this.position = [];
    this.level = [];
    this.edge = [];
    this.flow = [];
    this.index = [];
  }

  vertex(x, level, z, edge, fx, fz) {
    this.position.push(x, level + WATER_LIFT_M, z);
    this.level.push(level);
    this.edge.push(edge);
    this.flow.push(fx, fz);
    return this.level.length - 1;
  }

  geometry() {
    const g = new THREE.BufferGeometry();
    g.setAttribute('position', new THREE.Float32BufferAttribute(this.position, 3));
    g.setAttribute('normal', new THREE.Float32BufferAttribute(this.level.flatMap(() => [0, 1, 0]), 3));
    g.setAttribute('level', new THREE.Float32BufferAttribute(this.level, 1));
    g.setAttribute('edge', new THREE.Float32BufferAttribute(this.edge, 1));
    g.setAttribute('flow', new THREE.Float32BufferAttribute(this.flow, 2));
    g.setIndex(this.level.length > 65535 ? new THREE.Uint32BufferAttribute(this.index, 1) : new THREE.Uint16BufferAttribute(this.index, 1));
    g.computeBoundingBox();
    g.computeBoundingSphere();
    return g;
  }
}

// One body's triangles at its level, faces turned up.
function addBody(w, body) {
  const [outline, ...holes] = body.rings;
  if (outline.length < 3) return;
  const outer = area(outline) < 0 ? [...outline].reverse() : outline;
  const inner = holes.filter((h) => h.length >= 3).map((h) => (area(h) > 0 ? [...h].reverse() : h));
  const faces = THREE.ShapeUtils.triangulateShape(toV2(outer), inner.map(toV2));
  const first = w.level.length;
  for (const p of [outer, ...inner].flat()) w.vertex(p.x, body.level, p.z, 1, 0, 0);
  // Anticlockwise in (x, z) faces down in three's y-up space: each triangle is turned.
  for (const [a, b, c] of faces) w.index.push(first + a, first + c, first + b);
}

// One stream's ribbon: four vertices a point, at ± the half width (edge 0) and ± the half width
// less the fade (edge 1), at the point's level.
function addStream(w, stream) {
  const { dirs, down } = streamFrame(stream);
  const half = stream.width / 2;
  const inner = half - Math.min(STREAM_FADE_M, half / 2);
  const across = [[-half, 0], [-inner, 1], [inner, 1], [half, 0]];
  const first = w.level.length;
  stream.points.forEach((p, i) => {
    const d = dirs[i];
    for (const [o, edge] of across) w.vertex(p.x - d.z * o, stream.levels[i], p.z + d.x * o, edge, d.x * down, d.z * down);
  });
  for (let i = 1; i < stream.points.length; i++) {
    const a = first + (i - 1) * 4;
    const b = first + i * 4;
    for (let k = 0; k < 3; k++) w.index.push(a + k, a + k + 1, b + k, a + k + 1, b + k + 1, b + k);
  }
}

// The water's one geometry: bodies then streams. Answers { geometry, triangles }.
export function waterGeometry(world) {
  const w = new Writer();
  for (const body of world_water(world)) addBody(w, body);
  for (const stream of world_streams(world)) addStream(w, stream);
  return { geometry: w.geometry(), triangles: w.index.length / 3 };
}

// The streams' bank shadow bands on the ground beside and under them: seven vertices a point at
// the band's offsets, each on the ground (heightAt) or, where it is unknown, half a metre under the
// stream, with its shade as the vertex colour.
export function bankGeometry(world, heightAt) {
  const position = [];
  const colour = [];
  const index = [];
  for (const stream of world_streams(world)) {
    const { dirs } = streamFrame(stream);
    const half = stream.width / 2;
    const first = position.length / 3;
    stream.points.forEach((p, i) => {
      const d = dirs[i];
      BANK_ACROSS.forEach(([sign, extra], k) => {
        const o = sign * (half + extra);
        const x = p.x - d.z * o;
        const z = p.z + d.x * o;
        const ground = heightAt(x, z);
        position.push(x, (ground ?? stream.levels[i] - 0.5) + BANK_LIFT_M, z);
        colour.push(BANK_SHADES[k], BANK_SHADES[k], BANK_SHADES[k]);
      });
    });
    const n = BANK_ACROSS.length;
    for (let i = 1; i < stream.points.length; i++) {
      const a = first + (i - 1) * n;
      const b = first + i * n;
      for (let k = 0; k < n - 1; k++) index.push(a + k, b + k, a + k + 1, a + k + 1, b + k, b + k + 1);
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(position, 3));
  g.setAttribute('color', new THREE.Float32BufferAttribute(colour, 3));
  g.setIndex(index);
  g.computeBoundingSphere();
  return g;
}

// The band's material: multiplied onto what is drawn, before the water, unfogged and untoned.
export function bankMaterial() {
  return new THREE.MeshBasicMaterial({
    name: 'water-bank',
    vertexColors: true,
    transparent: true,
    blending: THREE.MultiplyBlending,
    premultipliedAlpha: true,
    depthWrite: false,
    fog: false,
    toneMapped: false,
    side: THREE.DoubleSide,
    polygonOffset: true,
    polygonOffsetFactor: -2,
    polygonOffsetUnits: -2,
  });
}
