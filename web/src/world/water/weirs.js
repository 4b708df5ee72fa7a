// The weirs: stone steps from the upper level down to the lower, across the weir's line, with a
// sheet of white water over them.

import * as THREE from 'three';
import { world_streams, world_weirs } from '../build/layout.js';
import { streamFrame } from './mesh.js';

export const STEP_DROP_M = 0.6;
export const STEP_LENGTH_M = 1;
export const WHITE_WATER = Object.freeze({ colour: [0.9, 0.94, 0.96], opacity: 0.8, roughness: 0.55, liftM: 0.04 });
// Our own stone where the vernacular's city features give none.
export const WEIR_GREY = Object.freeze([0.52, 0.51, 0.49]);
// How far the steps reach into the bed below the lower level.
const FOOTING_M = 0.5;

// One step per whole 0.6 m of drop, and always one.
export function weirStepCount(upper, lower) {
  return Math.max(1, Math.floor((upper - lower) / STEP_DROP_M + 1e-9));
}

// The stone colour of the vernacular's city features, or our grey.
export function weirStoneColour(provider, vernacular) {
  const pack = vernacular ? provider?.vernacular_pack?.(vernacular) : null;
  const stone = pack?.city_features?.stone_colour;
  return Array.isArray(stone) && stone.length === 3 && stone.every(Number.isFinite) ? stone : WEIR_GREY;
}

// The way the water falls over a weir: the nearest stream's flow at the weir's middle, else the
// line's left hand. A unit (x, z).
function downstreamOf(world, a, b) {
  const mx = (a.x + b.x) / 2;
  const mz = (a.z + b.z) / 2;
  let best = null;
  for (const stream of world_streams(world)) {
    const { dirs, down } = streamFrame(stream);
    stream.points.forEach((p, i) => {
      const d = Math.hypot(p.x - mx, p.z - mz);
      if (!best || d < best.d) best = { d, x: dirs[i].x * down, z: dirs[i].z * down };
    });
  }
  const len = Math.hypot(b.x - a.x, b.z - a.z) || 1;
  const left = { x: -(b.z - a.z) / len, z: (b.x - a.x) / len };
  if (!best) return left;
  // Across the line, on the side the stream runs to.
  return left.x * best.x + left.z * best.z >= 0 ? left : { x: -left.x, z: -left.z };
}

// A weir's steps: [{ top, from, to }] with from/to metres downstream of the line.
export function weirSteps(weir) {
  const n = weirStepCount(weir.upper, weir.lower);
  const drop = (weir.upper - weir.lower) / n;
  return Array.from({ length: n }, (_, k) => ({ top: weir.upper - k * drop, from: k * STEP_LENGTH_M, to: (k + 1) * STEP_LENGTH_M }));
}

// The stones and the white water of every weir: { stones, white, steps } geometries and the
// count of steps.
export function weirGeometry(world) {
  const boxes = [];
  const white = [];
  let steps = 0;
  for (const weir of world_weirs(world)) {
    const [a, b] = weir.line;
    const down = downstreamOf(world, a, b);
    const len = Math.hypot(b.x - a.x, b.z - a.z);
    const angle = Math.atan2(b.z - a.z, b.x - a.x);
    const plan = weirSteps(weir);
    steps += plan.length;
    for (const step of plan) {
      const height = step.top - (weir.lower - FOOTING_M);
      const box = new THREE.BoxGeometry(len, height, step.to - step.from).toNonIndexed();
      const mid = (step.from + step.to) / 2;
      const m = new THREE.Matrix4().makeRotationY(-angle);
      m.setPosition((a.x + b.x) / 2 + down.x * mid, step.top - height / 2, (a.z + b.z) / 2 + down.z * mid);
      box.applyMatrix4(m);
      boxes.push(box);
    }
    // The sheet: over each step's top, then down its downstream face.
    const lift = WHITE_WATER.liftM;
    const along = { x: (b.x - a.x) / (len || 1), z: (b.z - a.z) / (len || 1) };
    const at = (s, o, y) => [a.x + along.x * s + down.x * o, y, a.z + along.z * s + down.z * o];
    const quad = (p, q, r, t) => white.push(...p, ...q, ...r, ...p, ...r, ...t);
    plan.forEach((step, k) => {
      const next = k + 1 < plan.length ? plan[k + 1].top : weir.lower;
      quad(at(0, step.from, step.top + lift), at(len, step.from, step.top + lift), at(len, step.to + lift, step.top + lift), at(0, step.to + lift, step.top + lift));
      quad(at(0, step.to + lift, step.top + lift), at(len, step.to + lift, step.top + lift), at(len, step.to + lift, next + lift), at(0, step.to + lift, next + lift));
    });
  }
  const stones = boxes.length > 0 ? mergeNonIndexed(boxes) : null;
  let sheet = null;
  if (white.length > 0) {
    sheet = new THREE.BufferGeometry();
    sheet.setAttribute('position', new THREE.Float32BufferAttribute(white, 3));
    sheet.computeVertexNormals();
  }
  return { stones, white: sheet, steps };
}

function mergeNonIndexed(list) {
  const names = ['position', 'normal'];
  const out = new THREE.BufferGeometry();
  for (const name of names) {
    const total = list.reduce((n, g) => n + g.getAttribute(name).array.length, 0);
    const array = new Float32Array(total);
    let at = 0;
    for (const g of list) {
      array.set(g.getAttribute(name).array, at);
      at += g.getAttribute(name).array.length;
    }
    out.setAttribute(name, new THREE.BufferAttribute(array, 3));
  }
  for (const g of list) g.dispose();
  out.computeBoundingSphere();
  return out;
}

// The weirs' two meshes (either null when there are no weirs): stone, and white water.
export function weirMeshes(world, stone) {
  const { stones, white, steps } = weirGeometry(world);
  const meshes = [];
  if (stones) {
    const material = new THREE.MeshStandardMaterial({ name: 'weir-stone', color: new THREE.Color().setRGB(...stone), roughness: 0.92, metalness: 0, flatShading: true });
    const mesh = new THREE.Mesh(stones, material);
    mesh.name = 'weir-stones';
    mesh.castShadow = true;
    mesh.receiveShadow = true;
    meshes.push(mesh);
  }
  if (white) {
    const material = new THREE.MeshStandardMaterial({ name: 'weir-white-water', color: new THREE.Color().setRGB(...WHITE_WATER.colour), roughness: WHITE_WATER.roughness, metalness: 0, transparent: true, opacity: WHITE_WATER.opacity, depthWrite: false, side: THREE.DoubleSide });
    const mesh = new THREE.Mesh(white, material);
    mesh.name = 'weir-white-water';
    mesh.renderOrder = 1.5;
    mesh.receiveShadow = true;
    meshes.push(mesh);
  }
  return { meshes, steps };
}
