// The lamps drawn: one instanced mesh per model and 1024 m cell, metal and the shared glass in
// two material groups, the unseen lamps last so that leaving them out only shortens the count.

import * as THREE from 'three';
import { lampModelOf } from './models.js';

export const LAMP_CELL_M = 1024;
export const GLOW_PER_WINDOW = 1.6;

export function lampGlass() {
  return new THREE.MeshStandardMaterial({ color: 0xe9e2cf, roughness: 0.35, metalness: 0, emissive: 0xffc98a, emissiveIntensity: 0, flatShading: true, name: 'lamp-glass' });
}

export function lampMetal() {
  return new THREE.MeshStandardMaterial({ color: 0xffffff, vertexColors: true, roughness: 0.7, metalness: 0.3, flatShading: true, name: 'lamp-metal' });
}

// A model's geometry: metal triangles (group 0) then glass (group 1).
export function lampGeometry(model) {
  const metalCount = model.metal.length / 3;
  const glassCount = model.glass.length / 3;
  const positions = new Float32Array(3 * (metalCount + glassCount));
  positions.set(model.metal, 0);
  positions.set(model.glass, model.metal.length);
  const colours = new Float32Array(positions.length);
  colours.set(model.colours, 0);
  colours.fill(1, model.colours.length);
  const g = new THREE.BufferGeometry();
  g.setAttribute('position', new THREE.BufferAttribute(positions, 3));
  g.setAttribute('color', new THREE.BufferAttribute(colours, 3));
  g.computeVertexNormals();
  g.addGroup(0, metalCount, 0);
  g.addGroup(metalCount, glassCount, 1);
  g.computeBoundingSphere();
  return g;
}

const up = new THREE.Vector3(0, 1, 0);

// The lamps' meshes from the placed lamp props, each standing on footAt(x, z) where that has a
// height (on a deck, over water) and on its placed y otherwise. Answers { meshes, geometries }:
// each mesh with userData { seen, all } (its instance counts).
export function buildLampMeshes(placed, { footAt, metal, glass }) {
  const groups = new Map();
  for (const lamp of placed) {
    if (lamp.kind !== 'lamp') continue;
    const model = lampModelOf(lamp.variant);
    if (!model) continue;
    const key = `${model.name}:${Math.floor(lamp.x / LAMP_CELL_M)},${Math.floor(lamp.z / LAMP_CELL_M)}`;
    if (!groups.has(key)) groups.set(key, { model, lamps: [] });
    groups.get(key).lamps.push(lamp);
  }
  const geometries = new Map();
  const meshes = [];
  const matrix = new THREE.Matrix4();
  const turn = new THREE.Quaternion();
  const at = new THREE.Vector3();
  const size = new THREE.Vector3();
  for (const [key, { model, lamps }] of groups) {
    if (!geometries.has(model.name)) geometries.set(model.name, lampGeometry(model));
    const ordered = [...lamps.filter((l) => !l.unseen), ...lamps.filter((l) => l.unseen)];
    const mesh = new THREE.InstancedMesh(geometries.get(model.name), [metal, glass], ordered.length);
    mesh.name = `prop:lamp:${key}`;
    mesh.frustumCulled = false;
    mesh.castShadow = true;
    ordered.forEach((lamp, i) => {
      const foot = footAt(lamp.x, lamp.z);
      turn.setFromAxisAngle(up, lamp.rotation);
      size.setScalar(lamp.scale);
      mesh.setMatrixAt(i, matrix.compose(at.set(lamp.x, foot ?? lamp.y, lamp.z), turn, size));
    });
    mesh.instanceMatrix.needsUpdate = true;
    mesh.userData.all = ordered.length;
    mesh.userData.seen = ordered.filter((l) => !l.unseen).length;
    mesh.userData.feet = ordered.map((lamp) => footAt(lamp.x, lamp.z) ?? lamp.y);
    meshes.push(mesh);
  }
  return { meshes, geometries: [...geometries.values()] };
}

// Unseen lamps are counted out while unseen objects are left out.
export function cutToSeen(meshes, drawUnseen) {
  for (const mesh of meshes) mesh.count = drawUnseen ? mesh.userData.all : mesh.userData.seen;
}
