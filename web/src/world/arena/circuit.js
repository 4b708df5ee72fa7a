// The circuit field: a plate round the track painted with a glowing circuit pattern, cut out
// inside the track and up to 42 m outside its middle line.

import * as THREE from 'three';
import { Bytes, mulberry32 } from './paint.js';
import { offsetOf, pointAt } from './track.js';

export const CIRCUIT_PX = 1024;
export const CIRCUIT_TRACES = 170;
export const FIELD_CUT_M = 42;
const TRACE_CLEAR_M = 55;

// The pattern's bytes for a field of w × d metres round the stadium `shape` (the field and the
// track share their middle), from the piece's variant.
export function paintCircuit(w, d, shape, variant) {
  const span = Math.max(w, d);
  const px = CIRCUIT_PX / span;
  const bytes = new Bytes(CIRCUIT_PX, CIRCUIT_PX, '#000000');
  // Pixel of a point in the field's frame (x right, z down the picture).
  const at = (x, z) => [(x + span / 2) * px, (z + span / 2) * px];
  for (let m = 0; m <= span; m += 10) {
    const k = Math.round(m * px);
    bytes.rect(k, 0, 1, CIRCUIT_PX, '#07303a');
    bytes.rect(0, k, CIRCUIT_PX, 1, '#07303a');
  }
  const random = mulberry32((Number(variant) || 0) + 1);
  const eighth = Math.PI / 4;
  for (let t = 0; t < CIRCUIT_TRACES; t++) {
    const start = pointAt(shape, random() * shape.length, TRACE_CLEAR_M);
    // Outward from the track: the heading turned a quarter to the right.
    let angle = Math.round(Math.atan2(-start.hx, start.hz) / eighth) * eighth;
    const orange = random() < 0.12;
    const width = random() < 0.2 ? 5 : 2.5;
    const colour = orange ? [255, 120, 20] : [25, 240, 255];
    const alpha = orange ? 0.85 : 0.7;
    let x = start.x;
    let z = start.z;
    const steps = 2 + Math.floor(random() * 5);
    for (let k = 0; k < steps; k++) {
      const length = 8 + random() * 30;
      if (random() < 0.6) angle += random() < 0.5 ? eighth : -eighth;
      const nx = x + Math.cos(angle) * length;
      const nz = z + Math.sin(angle) * length;
      if (offsetOf(shape, nx, nz) < TRACE_CLEAR_M) break;
      const [ax, ay] = at(x, z);
      const [bx, by] = at(nx, nz);
      bytes.line(ax, ay, bx, by, width, colour, alpha);
      x = nx;
      z = nz;
    }
    const [ex, ey] = at(x, z);
    bytes.circle(ex, ey, width * 1.6, 1.5, colour, alpha);
    bytes.circle(ex, ey, width * 0.7, 0, colour, alpha);
  }
  return bytes;
}

// The plate of w × d metres with the cut round the track, in the field's frame, y = lift.
export function fieldGeometry(w, d, shape, lift = 0.012) {
  const outline = new THREE.Shape([new THREE.Vector2(-w / 2, -d / 2), new THREE.Vector2(w / 2, -d / 2), new THREE.Vector2(w / 2, d / 2), new THREE.Vector2(-w / 2, d / 2)]);
  const hole = [];
  for (let i = 0; i < 240; i++) {
    const p = pointAt(shape, (i / 240) * shape.length, FIELD_CUT_M);
    hole.push(new THREE.Vector2(p.x, p.z));
  }
  outline.holes.push(new THREE.Path(hole));
  const flat = new THREE.ShapeGeometry(outline);
  // The shape lies in x, y: laid down so that its y becomes the world's z.
  const pos = flat.attributes.position;
  const span = Math.max(w, d);
  const uv = flat.attributes.uv;
  for (let i = 0; i < pos.count; i++) {
    const x = pos.getX(i);
    const z = pos.getY(i);
    pos.setXYZ(i, x, lift, z);
    uv.setXY(i, (x + span / 2) / span, 1 - (z + span / 2) / span);
  }
  const normals = new Float32Array(pos.count * 3);
  for (let i = 0; i < pos.count; i++) normals[i * 3 + 1] = 1;
  flat.setAttribute('normal', new THREE.BufferAttribute(normals, 3));
  // Laid down, the triangles face down: their winding is turned.
  const index = flat.index.array;
  for (let i = 0; i < index.length; i += 3) [index[i + 1], index[i + 2]] = [index[i + 2], index[i + 1]];
  return flat;
}
