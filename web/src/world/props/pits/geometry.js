// The tree pits' parts in the pit's own frame: y up from the paving, the pit centred at the origin,
// each part lifted just above the paving (the setts' soil sunk below it).

import * as THREE from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';

// Triangles [[x, y, z] × 3, ...] into a geometry with normals and uv = uvOf(x, y, z).
function fromTriangles(triangles, uvOf) {
  const positions = [];
  const uvs = [];
  for (const tri of triangles) {
    for (const p of tri) {
      positions.push(...p);
      uvs.push(...uvOf(...p));
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
  g.computeVertexNormals();
  return g;
}

const byRepeat = (repeat) => (x, _y, z) => [x / repeat, z / repeat];
const GRATE_UV = (x, _y, z) => [x / 1.2 + 0.5, z / 1.2 + 0.5];

// Counter-clockwise from above, so that the faces look up.
const quadUp = (a, b, c, d) => [[a, c, b], [a, d, c]];

function square(half, y) {
  return quadUp([-half, y, -half], [half, y, -half], [half, y, half], [-half, y, half]);
}

function disc(r, y, segments) {
  const out = [];
  for (let i = 0; i < segments; i++) {
    const a0 = (i / segments) * 2 * Math.PI;
    const a1 = ((i + 1) / segments) * 2 * Math.PI;
    out.push([[0, y, 0], [r * Math.cos(a1), y, r * Math.sin(a1)], [r * Math.cos(a0), y, r * Math.sin(a0)]]);
  }
  return out;
}

function annulus(r0, r1, y, segments) {
  const out = [];
  for (let i = 0; i < segments; i++) {
    const a0 = (i / segments) * 2 * Math.PI;
    const a1 = ((i + 1) / segments) * 2 * Math.PI;
    const p = (r, a) => [r * Math.cos(a), y, r * Math.sin(a)];
    out.push(...quadUp(p(r0, a0), p(r1, a0), p(r1, a1), p(r0, a1)));
  }
  return out;
}

// A square border between half sizes `inner` and `outer`.
function frame(outer, inner, y) {
  return [
    ...quadUp([-outer, y, -outer], [outer, y, -outer], [outer, y, -inner], [-outer, y, -inner]),
    ...quadUp([-outer, y, inner], [outer, y, inner], [outer, y, outer], [-outer, y, outer]),
    ...quadUp([-outer, y, -inner], [-inner, y, -inner], [-inner, y, inner], [-outer, y, inner]),
    ...quadUp([inner, y, -inner], [outer, y, -inner], [outer, y, inner], [inner, y, inner]),
  ];
}

export const SETTS_OPENING_M = 0.45;
export const SETTS_SINK_M = 0.04;

// The sunken floor and the four walls up to the paving, facing in.
function settsFill() {
  const h = SETTS_OPENING_M;
  const y0 = -SETTS_SINK_M;
  const floor = fromTriangles(square(h, y0), byRepeat(0.6));
  const walls = [
    [[-h, y0, -h], [h, y0, -h], [h, 0, -h], [-h, 0, -h]],
    [[h, y0, h], [-h, y0, h], [-h, 0, h], [h, 0, h]],
    [[-h, y0, h], [-h, y0, -h], [-h, 0, -h], [-h, 0, h]],
    [[h, y0, -h], [h, y0, h], [h, 0, h], [h, 0, -h]],
  ].flatMap(([a, b, c, d]) => [[a, b, c], [a, c, d]]);
  const wallGeometry = fromTriangles(walls, (x, y, z) => [(Math.abs(x) === h ? z : x) / 0.6, y / 0.6]);
  const merged = mergeGeometries([floor, wallGeometry]);
  floor.dispose();
  wallGeometry.dispose();
  return merged;
}

// Each style's flat parts: [{ part, paint, geometry, settsFill }], in drawing order.
export function pitParts(style, row) {
  const round = row.shape === 'round';
  switch (style) {
    case 'grate_square':
    case 'grate_round':
      return [{ paint: `tile:${style}`, geometry: fromTriangles(round ? disc(0.6, 0.004, 24) : square(0.6, 0.004), GRATE_UV) }];
    case 'setts':
      return [
        { paint: 'tile:setts', geometry: fromTriangles(frame(0.6, 0.45, 0.002), byRepeat(0.4)) },
        { paint: 'tile:soil', geometry: settsFill(), settsFill: true },
      ];
    case 'resin':
      return [
        { paint: 'tile:resin', geometry: fromTriangles(disc(0.635, 0.003, 32), byRepeat(0.4)) },
        { paint: 'colour:stone', geometry: fromTriangles(annulus(0.635, 0.665, 0.005, 32), byRepeat(0.4)) },
      ];
    default:
      // A soil pit of either shape (the fenced styles, or a catalogue's own).
      return [{ paint: 'tile:soil', geometry: fromTriangles(round ? disc(0.65, 0.002, 24) : square(0.6, 0.002), byRepeat(0.6)) }];
  }
}

function post(radius, x, z) {
  const g = new THREE.CylinderGeometry(radius, radius, 0.3, 6);
  g.translate(x, 0.15, z);
  return g;
}

// Along a side from a to b (in x, z): a half sine from 0.03 m to 0.3 m, a tube of 0.007 m.
function hoop(a, b) {
  const points = [];
  for (let i = 0; i <= 8; i++) {
    const t = i / 8;
    points.push(new THREE.Vector3(a[0] + (b[0] - a[0]) * t, 0.03 + 0.27 * Math.sin(Math.PI * t), a[1] + (b[1] - a[1]) * t));
  }
  return new THREE.TubeGeometry(new THREE.CatmullRomCurve3(points), 8, 0.007, 4, false);
}

function hoopFence() {
  const parts = [];
  const corners = [[-0.6, -0.6], [0.6, -0.6], [0.6, 0.6], [-0.6, 0.6]];
  for (const [x, z] of corners) parts.push(post(0.012, x, z));
  for (let side = 0; side < 4; side++) {
    const a = corners[side];
    const b = corners[(side + 1) % 4];
    const at = (t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];
    for (let k = 0; k < 4; k++) parts.push(hoop(at(k / 4), at((k + 1) / 4)));
    for (let k = 0; k < 3; k++) parts.push(hoop(at((k + 0.5) / 4), at((k + 1.5) / 4)));
    const rail = new THREE.BoxGeometry(Math.abs(b[0] - a[0]) + 0.012, 0.012, Math.abs(b[1] - a[1]) + 0.012);
    rail.translate((a[0] + b[0]) / 2, 0.03, (a[1] + b[1]) / 2);
    parts.push(rail);
  }
  return parts;
}

function railFence() {
  const parts = [];
  for (let i = 0; i < 6; i++) {
    const a = (i / 6) * 2 * Math.PI;
    parts.push(post(0.018, 0.65 * Math.cos(a), 0.65 * Math.sin(a)));
  }
  for (const y of [0.14, 0.28]) {
    const ring = new THREE.TorusGeometry(0.65, 0.01, 4, 36);
    ring.rotateX(Math.PI / 2);
    ring.translate(0, y, 0);
    parts.push(ring);
  }
  return parts;
}

function mergedOf(parts) {
  const plain = parts.map((g) => (g.index ? g.toNonIndexed() : g));
  const merged = mergeGeometries(plain.map((g) => {
    for (const name of Object.keys(g.attributes)) if (!['position', 'normal', 'uv'].includes(name)) g.deleteAttribute(name);
    return g;
  }));
  for (const g of new Set([...parts, ...plain])) g.dispose();
  return merged;
}

// The full fence of a fenced style.
export function fenceGeometry(row) {
  return mergedOf(row.shape === 'round' ? railFence() : hoopFence());
}

// The band from 0.24 to 0.3 m that stands in for the fence at a distance.
export function fenceStripGeometry(row) {
  if (row.shape === 'round') {
    const g = new THREE.CylinderGeometry(0.65, 0.65, 0.06, 12, 1, true);
    g.translate(0, 0.27, 0);
    return mergedOf([g]);
  }
  const panels = [];
  for (let side = 0; side < 4; side++) {
    const p = new THREE.PlaneGeometry(1.2, 0.06);
    p.translate(0, 0.27, 0.6);
    p.rotateY((side * Math.PI) / 2);
    panels.push(p);
  }
  return mergedOf(panels);
}
