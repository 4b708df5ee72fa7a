// The sun's shadow and its aim: the shadow box follows the rider in whole shadow-map texels, so
// the shadows do not shimmer as the rider moves.

import * as THREE from 'three';

export const SUN_SHADOW = Object.freeze({ mapSize: 2048, halfBoxM: 260, reachM: 600, depthM: 390, intensity: 0.85, bias: -0.00015, normalBias: 0.06 });
export const SHADOW_TEXEL_M = (2 * SUN_SHADOW.halfBoxM) / SUN_SHADOW.mapSize;

export function configureSunShadow(sun) {
  sun.castShadow = true;
  const s = sun.shadow;
  s.mapSize.set(SUN_SHADOW.mapSize, SUN_SHADOW.mapSize);
  const cam = s.camera;
  cam.left = -SUN_SHADOW.halfBoxM;
  cam.right = SUN_SHADOW.halfBoxM;
  cam.top = SUN_SHADOW.halfBoxM;
  cam.bottom = -SUN_SHADOW.halfBoxM;
  cam.near = SUN_SHADOW.reachM - SUN_SHADOW.depthM;
  cam.far = SUN_SHADOW.reachM + SUN_SHADOW.depthM;
  cam.updateProjectionMatrix();
  s.intensity = SUN_SHADOW.intensity;
  s.bias = SUN_SHADOW.bias;
  s.normalBias = SUN_SHADOW.normalBias;
}

// The light's axes for a sun direction (unit, pointing at the sun): w away from the sun, u and v across.
export function lightAxes(direction) {
  const w = direction.clone().negate();
  const u = new THREE.Vector3(0, 1, 0).cross(w);
  if (u.lengthSq() < 1e-12) u.set(1, 0, 0);
  else u.normalize();
  const v = w.clone().cross(u).normalize();
  return { u, v, w };
}

// The shadow target for a point: its u and v rounded to whole texels, its w kept.
export function snappedTarget(direction, at, texel = SHADOW_TEXEL_M) {
  const { u, v, w } = lightAxes(direction);
  const p = new THREE.Vector3(at.x, at.y, at.z);
  const cu = Math.round(p.dot(u) / texel) * texel;
  const cv = Math.round(p.dot(v) / texel) * texel;
  return u.multiplyScalar(cu).addScaledVector(v, cv).addScaledVector(w, p.dot(w));
}

// Sets the sun on its target for a point and a direction.
export function aimSun(sun, direction, at) {
  const target = snappedTarget(direction, at);
  sun.target.position.copy(target);
  sun.position.copy(target).addScaledVector(direction, SUN_SHADOW.reachM);
  sun.target.updateMatrixWorld();
  sun.updateMatrixWorld();
  return target;
}
