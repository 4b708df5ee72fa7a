// The tree pits drawn: one instanced mesh per style lying on the paving, fences near the camera
// and a strip standing in for them farther off. The setts' soil shows below the paving through
// its opening without the paving being cut: it draws only where the view ray crosses the paving
// plane inside the opening, at the depth of that crossing.

import * as THREE from 'three';
import { fenceGeometry, fenceStripGeometry, pitParts, SETTS_OPENING_M } from './geometry.js';
import { pitStyle, pitStyleLookup, TREE_PIT_COLOURS } from './styles.js';
import { pitTexture } from './textures.js';

export const FENCE_FULL_M = 40;
export const FENCE_STRIP_M = 150;
export const FOLLOW_STEP_M = 2;
export const POLYGON_OFFSET = Object.freeze({ factor: -1, units: -4 });

// A placed pit of a placed tree prop, or null without ground: { x, y, z, style, row, scale,
// angle, slopeX, slopeZ }. `groundAt` is the walking-level paving, else the terrain.
export function placePit(prop, groundAt, lookup = pitStyleLookup()) {
  const pit = prop.pit;
  const row = pitStyle(lookup, pit.style);
  const y = groundAt(prop.x, prop.z);
  if (y === null || !Number.isFinite(y)) return null;
  const slope = (dx, dz) => {
    const a = groundAt(prop.x + dx, prop.z + dz);
    const b = groundAt(prop.x - dx, prop.z - dz);
    return a === null || b === null ? 0 : a - b;
  };
  const size = Number.isFinite(pit.size_m) ? pit.size_m : row.size;
  return { x: prop.x, y, z: prop.z, style: pit.style, row, scale: size / row.size, angle: pit.angle ?? 0, slopeX: slope(0.5, 0), slopeZ: slope(0, 0.5) };
}

const UP = new THREE.Vector3(0, 1, 0);

// Up onto the slope's normal, turned by −angle about it, scaled (scale, 1, scale).
export function pitMatrix(pit, out = new THREE.Matrix4()) {
  const normal = new THREE.Vector3(-pit.slopeX, 1, -pit.slopeZ).normalize();
  const q = new THREE.Quaternion().setFromUnitVectors(UP, normal);
  q.multiply(new THREE.Quaternion().setFromAxisAngle(UP, -pit.angle));
  return out.compose(new THREE.Vector3(pit.x, pit.y, pit.z), q, new THREE.Vector3(pit.scale, 1, pit.scale));
}

// The sunken soil's program: the fragment is kept only where the ray from the camera (in the
// pit's frame) crosses y = 0 in front of it inside the opening, with the camera above the paving,
// and takes the crossing's depth.
function sinkSoil(material) {
  material.onBeforeCompile = (shader) => {
    shader.vertexShader = shader.vertexShader
      .replace('void main() {', 'varying vec3 vPitLocal;\nvarying vec3 vPitCamera;\nvarying vec3 vPitWorld;\nvoid main() {')
      .replace(
        '#include <project_vertex>',
        `#include <project_vertex>
  mat4 pitFrame = modelMatrix;
#ifdef USE_INSTANCING
  pitFrame = modelMatrix * instanceMatrix;
#endif
  vPitLocal = transformed;
  vPitCamera = (inverse(pitFrame) * vec4(cameraPosition, 1.0)).xyz;
  vPitWorld = (pitFrame * vec4(transformed, 1.0)).xyz;`,
      );
    shader.fragmentShader = shader.fragmentShader.replace(
      'void main() {',
      `varying vec3 vPitLocal;
varying vec3 vPitCamera;
varying vec3 vPitWorld;
uniform mat4 projectionMatrix;
void main() {
  if (vPitCamera.y <= 0.0) discard;
  float pitRun = vPitCamera.y - vPitLocal.y;
  float pitT = pitRun > 0.0 ? vPitCamera.y / pitRun : -1.0;
  if (pitT <= 0.0 || pitT > 1.0) discard;
  vec3 pitCross = vPitCamera + pitT * (vPitLocal - vPitCamera);
  if (abs(pitCross.x) > ${SETTS_OPENING_M.toFixed(3)} || abs(pitCross.z) > ${SETTS_OPENING_M.toFixed(3)}) discard;
  // A written depth takes no polygon offset: the crossing is drawn 2 cm toward the camera instead,
  // so that it wins over the paving it lies in.
  vec3 pitAt = cameraPosition + pitT * (vPitWorld - cameraPosition);
  pitAt += normalize(cameraPosition - pitAt) * 0.02;
  vec4 pitClip = projectionMatrix * viewMatrix * vec4(pitAt, 1.0);
  gl_FragDepth = 0.5 * (pitClip.z / pitClip.w) + 0.5;`,
    );
  };
  material.customProgramCacheKey = () => 'tree-pit-sunken-soil';
}

export class TreePits {
  // placed: placed pits; colours: the pit colours (a pack's treePits over the defaults).
  constructor(placed, colours = TREE_PIT_COLOURS) {
    this.placed = placed;
    this.colours = colours;
    this.materials = new Map();
    this.textures = new Map();
    this.meshes = [];
    this.fenced = [];
    this.lastAt = null;
    this.passes = 0;
    const byStyle = new Map();
    for (const pit of placed) {
      if (!byStyle.has(pit.style)) byStyle.set(pit.style, []);
      byStyle.get(pit.style).push(pit);
    }
    const matrix = new THREE.Matrix4();
    for (const [style, pits] of byStyle) {
      const row = pits[0].row;
      const parts = pitParts(style, row);
      const geometry = parts.length === 1 ? parts[0].geometry : this.merged(parts.map((p) => p.geometry));
      const mesh = new THREE.InstancedMesh(geometry, parts.map((p) => this.material(p.paint, { settsFill: p.settsFill === true })), pits.length);
      mesh.name = `pit:${style}`;
      pits.forEach((pit, i) => mesh.setMatrixAt(i, pitMatrix(pit, matrix)));
      this.dress(mesh, { casts: false });
      if (!row.fenced) continue;
      const fence = new THREE.InstancedMesh(fenceGeometry(row), this.material('colour:steel', { fence: true }), pits.length);
      fence.name = `pit:${style}:fence`;
      this.dress(fence, { casts: true });
      const strip = new THREE.InstancedMesh(fenceStripGeometry(row), this.material('colour:steel', { strip: true }), pits.length);
      strip.name = `pit:${style}:fence_strip`;
      this.dress(strip, { casts: false });
      fence.count = 0;
      strip.count = 0;
      this.fenced.push({ pits, fence, strip, matrices: pits.map((pit) => pitMatrix(pit)) });
    }
  }

  merged(geometries) {
    const positions = [];
    const normals = [];
    const uvs = [];
    const g = new THREE.BufferGeometry();
    let start = 0;
    geometries.forEach((part, i) => {
      const plain = part.index ? part.toNonIndexed() : part;
      positions.push(...plain.attributes.position.array);
      normals.push(...plain.attributes.normal.array);
      uvs.push(...plain.attributes.uv.array);
      const count = plain.attributes.position.count;
      g.addGroup(start, count, i);
      start += count;
      if (plain !== part) plain.dispose();
      part.dispose();
    });
    g.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
    g.setAttribute('normal', new THREE.Float32BufferAttribute(normals, 3));
    g.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
    return g;
  }

  dress(mesh, { casts }) {
    mesh.frustumCulled = false;
    mesh.castShadow = casts;
    mesh.receiveShadow = true;
    mesh.userData.hiddenInReflection = true;
    mesh.instanceMatrix.needsUpdate = true;
    this.meshes.push(mesh);
  }

  texture(tile) {
    if (!this.textures.has(tile)) this.textures.set(tile, pitTexture(tile, this.colours));
    return this.textures.get(tile);
  }

  // One material per paint, sunken soil or not, strip or not.
  material(paint, { settsFill = false, strip = false, fence = false } = {}) {
    const key = `${paint}:${settsFill}:${strip}:${fence}`;
    if (this.materials.has(key)) return this.materials.get(key).material;
    const [kind, name] = paint.split(':');
    const options = { roughness: 0.85, metalness: 0, name: `pit-${name}` };
    if (kind === 'colour' && name === 'steel') Object.assign(options, { roughness: 0.45, metalness: 0.6 });
    if (kind === 'tile') Object.assign(options, name.startsWith('grate') ? { roughness: 0.78, metalness: 0.25 } : { roughness: 1 }, { map: this.texture(name) });
    const material = new THREE.MeshStandardMaterial(options);
    if (!fence) Object.assign(material, { polygonOffset: true, polygonOffsetFactor: POLYGON_OFFSET.factor, polygonOffsetUnits: POLYGON_OFFSET.units });
    if (strip || settsFill) material.side = THREE.DoubleSide;
    if (settsFill) sinkSoil(material);
    const base = kind === 'colour' ? new THREE.Color(this.colours[name] ?? this.colours.rim) : new THREE.Color(0xffffff);
    material.color.copy(base);
    this.materials.set(key, { material, base });
    return material;
  }

  // tint: the look's palette tint × exposure, [r, g, b].
  setLook(tint) {
    for (const { material, base } of this.materials.values()) material.color.setRGB(base.r * tint[0], base.g * tint[1], base.b * tint[2]);
  }

  // The fences' instance counts for the camera at `at` (a Vector3), after 2 m of movement.
  follow(at) {
    if (this.fenced.length === 0) return false;
    if (this.lastAt && this.lastAt.distanceTo(at) < FOLLOW_STEP_M) return false;
    this.lastAt = (this.lastAt ?? new THREE.Vector3()).copy(at);
    this.passes += 1;
    for (const { pits, fence, strip, matrices } of this.fenced) {
      let full = 0;
      let band = 0;
      pits.forEach((pit, i) => {
        const d = Math.hypot(pit.x - at.x, pit.y - at.y, pit.z - at.z);
        if (d <= FENCE_FULL_M) fence.setMatrixAt(full++, matrices[i]);
        else if (d <= FENCE_STRIP_M) strip.setMatrixAt(band++, matrices[i]);
      });
      fence.count = full;
      strip.count = band;
      fence.instanceMatrix.needsUpdate = true;
      strip.instanceMatrix.needsUpdate = true;
    }
    return true;
  }

  dispose() {
    for (const mesh of this.meshes) {
      mesh.removeFromParent();
      mesh.geometry.dispose();
      mesh.dispose?.();
    }
    for (const { material } of this.materials.values()) material.dispose();
    for (const texture of this.textures.values()) texture.dispose();
    this.meshes = [];
    this.materials.clear();
    this.textures.clear();
  }
}
