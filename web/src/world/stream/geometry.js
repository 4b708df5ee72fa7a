// Geometries on the main thread's own buffers, from delivered meshes.

import * as THREE from 'three';

const arrayBytes = (value) => (ArrayBuffer.isView(value) ? value.byteLength : 0);
export const meshBytes = (meshes) => (meshes ?? []).reduce((sum, m) => sum + Object.values(m).reduce((s, v) => s + arrayBytes(v), 0), 0);

export function geometryOf(mesh, sphere) {
  const geometry = new THREE.BufferGeometry();
  geometry.setAttribute('position', new THREE.BufferAttribute(mesh.positions, 3));
  if (mesh.colors) geometry.setAttribute('color', new THREE.BufferAttribute(mesh.colors, 3, mesh.colors instanceof Uint8Array));
  if (mesh.uvs) geometry.setAttribute('uv', new THREE.BufferAttribute(mesh.uvs, 2));
  if (mesh.normals) geometry.setAttribute('normal', new THREE.BufferAttribute(mesh.normals, 3, mesh.normals instanceof Int16Array));
  if (mesh.windowKeys) geometry.setAttribute('windowKey', new THREE.BufferAttribute(mesh.windowKeys, 3));
  if (mesh.paneSizes) geometry.setAttribute('paneSize', new THREE.BufferAttribute(mesh.paneSizes, 2));
  if (mesh.laid) geometry.setAttribute('laid', new THREE.BufferAttribute(mesh.laid, 2));
  if (mesh.indices) geometry.setIndex(new THREE.BufferAttribute(mesh.indices, 1));
  if (sphere) geometry.boundingSphere = new THREE.Sphere(new THREE.Vector3(sphere[0], sphere[1], sphere[2]), sphere[3]);
  else geometry.computeBoundingSphere();
  return geometry;
}
