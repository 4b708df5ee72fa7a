// The prop kinds' table and the shapes of the kinds drawn here: one instanced mesh per kind over
// the whole world, coloured with every look.

import * as THREE from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import { instanceScale } from './place.js';

// height, radius and colour of each kind; `drawn` says who draws it: this module ("here"), the
// tree field, the lamps or the street furniture.
export const PROP_KINDS = Object.freeze({
  conifer: Object.freeze({ height: 9.5, radius: 2.3, colour: 0x2f7d32, drawn: 'trees' }),
  broadleaf: Object.freeze({ height: 6, radius: 3, colour: 0x4a9e46, drawn: 'trees' }),
  wall: Object.freeze({ height: 0.95, radius: 0.24, colour: 0x9a9184, drawn: 'here' }),
  lamp: Object.freeze({ height: 8.4, radius: 0.36, colour: 0xffffff, drawn: 'lamps' }),
  shrub: Object.freeze({ height: 1.5, radius: 0.75, colour: 0x5b8438, drawn: 'here' }),
  rock: Object.freeze({ height: 1.1, radius: 0.8, colour: 0x8c8577, drawn: 'here' }),
  furniture: Object.freeze({ height: 2.7, radius: 0.5, colour: null, drawn: 'furniture' }),
  fence: Object.freeze({ height: 1.27, radius: 0.04, colour: 0x1d1f1e, drawn: 'here' }),
});

// Kinds lower than this stay out of the water's mirror picture, where they would only flicker.
export const REFLECTED_FROM_M = 2;

export const KINDS_DRAWN_HERE = Object.freeze(Object.keys(PROP_KINDS).filter((k) => PROP_KINDS[k].drawn === 'here'));

function box(w, h, d, x, y, z) {
  const g = new THREE.BoxGeometry(w, h, d);
  g.translate(x, y, z);
  return g;
}

// The garden wall piece: a body under a coping, 6.2 m along local z, centred on the prop's height.
export function wallGeometry() {
  const body = box(0.48, 0.75, 6.2, 0, -0.475 + 0.375, 0);
  const coping = box(0.58, 0.2, 6.2, 0, 0.275 + 0.1, 0);
  const merged = mergeGeometries([body, coping]);
  body.dispose();
  coping.dispose();
  return merged;
}

// The fence panel: a post, two rails and 13 pickets, 1.68 m along local z, centred on its height.
export function fencePanelGeometry() {
  const foot = -1.27 / 2;
  const parts = [box(0.08, 1.27, 0.08, 0, 0, -0.8)];
  for (const up of [0.18, 1.1]) parts.push(box(0.03, 0.045, 1.68, 0, foot + up, 0));
  for (let i = 0; i < 13; i++) parts.push(box(0.022, 1.27, 0.022, 0, 0, -0.68 + 0.12 * i));
  const merged = mergeGeometries(parts);
  for (const g of parts) g.dispose();
  return merged;
}

export function kindGeometry(kind) {
  switch (kind) {
    case 'wall':
      return wallGeometry();
    case 'fence':
      return fencePanelGeometry();
    case 'shrub':
      return new THREE.IcosahedronGeometry(0.75);
    case 'rock':
      return new THREE.DodecahedronGeometry(0.8);
    default:
      throw new Error(`props of kind ${kind} are not drawn as props`);
  }
}

// One material per kind drawn here, recoloured by recolourProps.
export function makePropMaterials() {
  const out = {};
  for (const kind of KINDS_DRAWN_HERE) out[kind] = new THREE.MeshStandardMaterial({ color: PROP_KINDS[kind].colour, roughness: 0.9, metalness: 0, flatShading: true, name: `prop:${kind}` });
  return out;
}

// The kind's colour × the look's palette tint × its exposure.
export function recolourProps(materials, look) {
  const tint = look?.paletteTint ?? [1, 1, 1];
  const exposure = look?.exposure ?? 1;
  for (const [kind, material] of Object.entries(materials)) {
    const base = new THREE.Color(PROP_KINDS[kind].colour);
    material.color.setRGB(base.r * tint[0] * exposure, base.g * tint[1] * exposure, base.b * tint[2] * exposure);
  }
}

const up = new THREE.Vector3(0, 1, 0);
const axis = new THREE.Vector3();
const turn = new THREE.Quaternion();
const tilt = new THREE.Quaternion();
const at = new THREE.Vector3();
const size = new THREE.Vector3();

// Turned by its rotation about the vertical, then tilted by its lean about (cos d, 0, sin d).
export function propMatrix(placed, out = new THREE.Matrix4()) {
  turn.setFromAxisAngle(up, placed.rotation);
  if (placed.lean) {
    axis.set(Math.cos(placed.leanDirection), 0, Math.sin(placed.leanDirection));
    tilt.setFromAxisAngle(axis, placed.lean);
    turn.premultiply(tilt);
  }
  size.set(...instanceScale(placed));
  return out.compose(at.set(placed.x, placed.y, placed.z), turn, size);
}

// The instanced mesh "prop:{kind}" of each kind drawn here that has props.
export function buildKindMeshes(placed, materials) {
  const byKind = new Map();
  for (const p of placed) {
    if (PROP_KINDS[p.kind]?.drawn !== 'here') continue;
    if (!byKind.has(p.kind)) byKind.set(p.kind, []);
    byKind.get(p.kind).push(p);
  }
  const meshes = [];
  const matrix = new THREE.Matrix4();
  for (const kind of KINDS_DRAWN_HERE) {
    const list = byKind.get(kind);
    if (!list) continue;
    const mesh = new THREE.InstancedMesh(kindGeometry(kind), materials[kind], list.length);
    mesh.name = `prop:${kind}`;
    mesh.frustumCulled = false;
    mesh.castShadow = true;
    if (PROP_KINDS[kind].height < REFLECTED_FROM_M) mesh.userData.hiddenInReflection = true;
    list.forEach((p, i) => mesh.setMatrixAt(i, propMatrix(p, matrix)));
    mesh.instanceMatrix.needsUpdate = true;
    meshes.push(mesh);
  }
  return meshes;
}
