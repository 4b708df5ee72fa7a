// The stadium track: eight lanes of 1.22 m round two straights and two half circles, drawn as
// ribbons at offsets measured outward from the middle of the lanes.

import * as THREE from 'three';

export const TRACK_WIDTH_M = 9.76;
export const LANE_M = 1.22;
export const TRACK_STEPS = 240;
// The track a circuit field assumes when the world has no track oval.
export const DEFAULT_OVAL = Object.freeze([167.75, 83.36]);

// Nine lane lines from the inner edge of lane 1 to the outer edge of lane 8; the outer two white.
export const LANE_LINES = Object.freeze(Array.from({ length: 9 }, (_, k) => ({ offset: -4.88 + k * LANE_M, white: k === 0 || k === 8 })));

export const RIBBONS = Object.freeze({
  surface: [-5.48, 5.23],
  apron: [5.23, 40],
  kerb: [-5.13, -4.93],
  band: [4.88, 5.08],
  lineWidth: 0.06,
});

export const CHEVRONS_PER_BEND = 10;
export const CHEVRON_SIZE = Object.freeze([1.2, 0.9]);
const CHEVRON_OFFSET = RIBBONS.surface[0] - 0.9;

// The stadium of a size [a, b]: radius r = (b − 9.76) ÷ 2, straight s = a − 2r − 9.76, length of
// its middle line 2s + 2πr.
export function stadium(size = DEFAULT_OVAL) {
  const a = Number(size?.[0]);
  const b = Number(size?.[1]);
  if (!Number.isFinite(a) || !Number.isFinite(b)) throw new Error(`a track oval's size must be two numbers, not ${JSON.stringify(size)}`);
  const r = (b - TRACK_WIDTH_M) / 2;
  const s = a - 2 * r - TRACK_WIDTH_M;
  if (!(r > 0) || s < 0) throw new Error(`a track oval of ${a} × ${b} m leaves no room for its lanes`);
  return { r, s, length: 2 * s + 2 * Math.PI * r };
}

// The length round the stadium at an offset from its middle line.
export const lengthAt = (shape, offset) => 2 * shape.s + 2 * Math.PI * (shape.r + offset);

// The point u metres along the middle line (from the start of the first straight, which runs
// along +x) moved `offset` outward, centred on the stadium's middle: { x, z, hx, hz } with the
// heading along the track.
export function pointAt(shape, u, offset = 0) {
  const { r, s, length } = shape;
  let d = ((u % length) + length) % length;
  const bend = Math.PI * r;
  const h = s / 2;
  if (d < s) return { x: -h + d, z: -r - offset, hx: 1, hz: 0 };
  d -= s;
  if (d < bend) {
    const a = -Math.PI / 2 + d / r;
    return { x: h + (r + offset) * Math.cos(a), z: (r + offset) * Math.sin(a), hx: -Math.sin(a), hz: Math.cos(a) };
  }
  d -= bend;
  if (d < s) return { x: h - d, z: r + offset, hx: -1, hz: 0 };
  d -= s;
  const a = Math.PI / 2 + d / r;
  return { x: -h + (r + offset) * Math.cos(a), z: (r + offset) * Math.sin(a), hx: -Math.sin(a), hz: Math.cos(a) };
}

// How far outward of the middle line a point of the stadium's own frame lies (negative inside).
export function offsetOf(shape, x, z) {
  const h = shape.s / 2;
  if (Math.abs(x) <= h) return Math.abs(z) - shape.r;
  return Math.hypot(Math.abs(x) - h, z) - shape.r;
}

// Where the 20 chevrons stand: 10 spread over each bend, 0.9 m inside the inner edge.
export function chevronPlaces(shape) {
  const out = [];
  const bend = Math.PI * shape.r;
  for (const start of [shape.s, 2 * shape.s + bend]) {
    for (let k = 0; k < CHEVRONS_PER_BEND; k++) out.push(pointAt(shape, start + ((k + 0.5) / CHEVRONS_PER_BEND) * bend, CHEVRON_OFFSET));
  }
  return out;
}

// A closed ribbon between two offsets, sampled at `steps` places round the track, at height y.
export function ribbonGeometry(shape, inner, outer, y, steps = TRACK_STEPS) {
  const positions = new Float32Array((steps + 1) * 2 * 3);
  const normals = new Float32Array((steps + 1) * 2 * 3);
  const uvs = new Float32Array((steps + 1) * 2 * 2);
  const index = [];
  for (let i = 0; i <= steps; i++) {
    const u = (i / steps) * shape.length;
    for (const [side, offset] of [[0, inner], [1, outer]]) {
      const p = pointAt(shape, u, offset);
      const at = i * 2 + side;
      positions.set([p.x, y, p.z], at * 3);
      normals.set([0, 1, 0], at * 3);
      uvs.set([u / 4, side], at * 2);
    }
    if (i < steps) {
      const a = i * 2;
      index.push(a, a + 2, a + 1, a + 1, a + 2, a + 3);
    }
  }
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.BufferAttribute(normals, 3));
  g.setAttribute('uv', new THREE.BufferAttribute(uvs, 2));
  g.setIndex(index);
  return g;
}

// The chevrons as one geometry of flat quads, pointing along the track.
function chevronGeometry(shape, y) {
  const [len, wid] = CHEVRON_SIZE;
  const places = chevronPlaces(shape);
  const positions = [];
  const uvs = [];
  const index = [];
  places.forEach((p, k) => {
    const ax = p.hx * (len / 2);
    const az = p.hz * (len / 2);
    const sx = -p.hz * (wid / 2);
    const sz = p.hx * (wid / 2);
    positions.push(p.x - ax - sx, y, p.z - az - sz, p.x + ax - sx, y, p.z + az - sz, p.x + ax + sx, y, p.z + az + sz, p.x - ax + sx, y, p.z - az + sz);
    uvs.push(0, 0, 1, 0, 1, 1, 0, 1);
    const b = k * 4;
    index.push(b, b + 2, b + 1, b, b + 3, b + 2);
  });
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
  g.setAttribute('normal', new THREE.Float32BufferAttribute(places.flatMap(() => [0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0]), 3));
  g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
  g.setIndex(index);
  return g;
}

// The track's meshes in the piece's own frame (its middle at the origin, y = 0 at the ground).
export function buildTrack(kit, size) {
  const shape = stadium(size);
  const surface = kit.concrete('track-surface', '#2a0f16', { roughness: 0.5, metalness: 0.2 });
  const infield = kit.keep('track-infield', () => {
    const m = new THREE.MeshStandardMaterial({ color: '#0b0d14', roughness: 0.3, metalness: 0.6, emissive: 0xffffff, emissiveMap: kit.infieldGridTexture, emissiveIntensity: 0.7 });
    m.userData.base = new THREE.Color('#0b0d14');
    kit.walls.push(m);
    return m;
  });
  // The infield grid repeats every 16 m.
  kit.infieldGridTexture.repeat.set(1, 1);
  const white = kit.concrete('lane-white', '#ffffff', { roughness: 0.6, metalness: 0 });
  const blue = kit.concrete('lane-blue', '#3a4a66', { roughness: 0.6, metalness: 0 });
  const meshes = [];
  const add = (geometry, material, name) => {
    const mesh = new THREE.Mesh(geometry, material);
    mesh.name = name;
    meshes.push(mesh);
  };
  add(ribbonGeometry(shape, ...RIBBONS.surface, 0.03), surface, 'track-surface');
  add(ribbonGeometry(shape, ...RIBBONS.apron, 0.02), surface, 'track-apron');
  const infieldGeometry = ribbonGeometry(shape, -(shape.r - 3), RIBBONS.surface[0], 0.03);
  // The grid over the infield in world metres (16 m a repeat).
  const pos = infieldGeometry.attributes.position;
  const uv = infieldGeometry.attributes.uv;
  for (let i = 0; i < pos.count; i++) uv.setXY(i, pos.getX(i) / 16, pos.getZ(i) / 16);
  add(infieldGeometry, infield, 'track-infield');
  const half = RIBBONS.lineWidth / 2;
  for (const line of LANE_LINES) add(ribbonGeometry(shape, line.offset - half, line.offset + half, 0.045), line.white ? white : blue, 'lane-line');
  add(ribbonGeometry(shape, ...RIBBONS.kerb, 0.05), kit.glow('track-kerb', '#19f0ff'), 'track-kerb');
  add(ribbonGeometry(shape, ...RIBBONS.band, 0.05), kit.glow('track-band', '#ff2bd6'), 'track-band');
  add(chevronGeometry(shape, 0.05), kit.glow('track-chevron', '#ffffff', { map: kit.chevronTexture, transparent: true, blending: THREE.AdditiveBlending, depthWrite: false }), 'track-chevrons');
  return { shape, meshes };
}
