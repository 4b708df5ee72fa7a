// The district in few draw calls: every plain mesh baked into world space and merged per
// material, instanced meshes of one material and shape merged into one (their colours kept);
// what is marked to be kept (lights, sprites, points, moving parts) stays as it is.

import * as THREE from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';

const ATTRIBUTES = ['position', 'normal', 'uv'];

// A copy of the geometry in world space with position, normal and uv only, indexed.
function baked(geometry, matrix) {
  const g = new THREE.BufferGeometry();
  const count = geometry.attributes.position.count;
  for (const name of ATTRIBUTES) {
    const source = geometry.attributes[name];
    g.setAttribute(name, source ? source.clone() : new THREE.BufferAttribute(new Float32Array(count * (name === 'uv' ? 2 : 3)), name === 'uv' ? 2 : 3));
  }
  g.setIndex(geometry.index ? Array.from(geometry.index.array) : Array.from({ length: count }, (_, i) => i));
  g.applyMatrix4(matrix);
  return g;
}

// The key of a geometry's shape: the shared ones carry it, others by type and parameters.
const shapeKey = (geometry) => geometry.userData.shape ?? `${geometry.type}:${JSON.stringify(geometry.parameters ?? geometry.uuid)}`;

// Takes every child of `root` (which must have its matrices current) and answers the objects
// that replace them: merged meshes first, then the kept ones, each in world space.
export function mergeDistrict(root) {
  root.updateMatrixWorld(true);
  const plain = new Map();
  const instanced = new Map();
  const kept = [];
  root.traverse((o) => {
    if (o === root) return;
    if (o.userData.keep) {
      kept.push(o);
      return;
    }
    if (ancestorKept(o, root)) return;
    if (o.isInstancedMesh) {
      const key = `${o.material.uuid}|${shapeKey(o.geometry)}`;
      if (!instanced.has(key)) instanced.set(key, []);
      instanced.get(key).push(o);
    } else if (o.isMesh) {
      const key = o.material.uuid;
      if (!plain.has(key)) plain.set(key, { material: o.material, parts: [] });
      plain.get(key).parts.push(baked(o.geometry, o.matrixWorld));
    }
  });
  const out = [];
  for (const { material, parts } of plain.values()) {
    const geometry = parts.length === 1 ? parts[0] : mergeGeometries(parts, false);
    for (const p of parts) if (p !== geometry) p.dispose();
    const mesh = new THREE.Mesh(geometry, material);
    mesh.name = `merged:${material.name}`;
    out.push(mesh);
  }
  for (const list of instanced.values()) out.push(mergeInstances(list));
  for (const o of kept) {
    // Kept objects move into the district in world space.
    o.matrixWorld.decompose(o.position, o.quaternion, o.scale);
    o.removeFromParent();
    out.push(o);
  }
  return out;
}

function ancestorKept(o, root) {
  for (let p = o.parent; p && p !== root; p = p.parent) if (p.userData.keep) return true;
  return false;
}

function mergeInstances(list) {
  const total = list.reduce((n, m) => n + m.count, 0);
  const first = list[0];
  const coloured = list.some((m) => m.instanceColor);
  const mesh = new THREE.InstancedMesh(first.geometry, first.material, total);
  mesh.name = `instanced:${first.material.name}`;
  const m = new THREE.Matrix4();
  const c = new THREE.Color();
  let at = 0;
  for (const source of list) {
    for (let i = 0; i < source.count; i++, at++) {
      source.getMatrixAt(i, m);
      mesh.setMatrixAt(at, m.premultiply(source.matrixWorld));
      if (coloured) mesh.setColorAt(at, source.instanceColor ? (source.getColorAt(i, c), c) : c.set(0xffffff));
    }
  }
  mesh.instanceMatrix.needsUpdate = true;
  if (mesh.instanceColor) mesh.instanceColor.needsUpdate = true;
  mesh.computeBoundingSphere();
  return mesh;
}
