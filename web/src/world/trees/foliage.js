// The grown trees' programs: "foliage-leaf" and "foliage-bark" (three's standard material with
// wind, per-tree bark offset and tone, and back light through the leaves) and "foliage-depth" (the
// leaves' and bark's shadow, swaying with them).

import * as THREE from 'three';
import { BARK_SIZE, LEAF_SIZE, paintBark, paintLeaf } from './paint.js';

export const FOLIAGE_KEYS = Object.freeze({ leaf: 'foliage-leaf', bark: 'foliage-bark', depth: 'foliage-depth' });
export const LEAF_ROUGHNESS = 0.85;
export const BARK_ROUGHNESS = 0.95;
export const ALPHA_TEST = 0.5;

// The uniforms every foliage program shares: the tree clock, the look's wind and translucency, and
// the sun in view space with its colour for the back light.
export function makeFoliageUniforms() {
  return {
    treeTime: { value: 0 },
    treeWind: { value: 0.4 },
    treeTranslucency: { value: 0.5 },
    treeSunView: { value: new THREE.Vector3(0, 1, 0) },
    treeSunColour: { value: new THREE.Color(1, 1, 1) },
  };
}

const windPars = /* glsl */ `
uniform float treeTime;
uniform float treeWind;
#ifdef FOLIAGE_LEAF
attribute float weight;
#endif
`;

// The sway grows with the square of the height above 1.5 m; leaves flutter along their normal.
const windBody = /* glsl */ `
#include <begin_vertex>
{
  vec2 base = vec2(0.0);
  #ifdef USE_INSTANCING
  base = instanceMatrix[3].xz;
  #endif
  float phase = treeTime * 1.1 + base.x * 0.23 + base.y * 0.31;
  float high = max(transformed.y - 1.5, 0.0);
  transformed.xz += vec2(sin(phase), sin(phase * 0.83 + 1.7)) * treeWind * 0.0016 * high * high;
  #ifdef FOLIAGE_LEAF
  transformed += objectNormal * weight * treeWind * 0.04 * sin(treeTime * 7.0 + dot(position, vec3(3.1, 2.3, 4.7)));
  #endif
}
`;

function patchWind(shader) {
  shader.vertexShader = windPars + shader.vertexShader.replace('#include <begin_vertex>', windBody);
}

function leafPatch(uniforms) {
  return (shader) => {
    Object.assign(shader.uniforms, uniforms);
    shader.defines = { ...(shader.defines ?? {}), FOLIAGE_LEAF: '' };
    patchWind(shader);
    shader.fragmentShader =
      `uniform float treeTranslucency;\nuniform vec3 treeSunView;\nuniform vec3 treeSunColour;\n${shader.fragmentShader}`.replace(
        '#include <emissivemap_fragment>',
        `#include <emissivemap_fragment>
        {
          // Light through the leaf: strongest looking along the eye's ray toward the sun.
          float back = pow(max(dot(normalize(-vViewPosition), treeSunView), 0.0), 4.0);
          totalEmissiveRadiance += diffuseColor.rgb * treeSunColour * treeTranslucency * back * 0.7;
        }`,
      );
  };
}

function barkPatch(uniforms) {
  return (shader) => {
    Object.assign(shader.uniforms, uniforms);
    patchWind(shader);
    shader.vertexShader = `attribute vec4 barkOffset;\nvarying float vBarkTone;\n${shader.vertexShader}`.replace(
      '#include <uv_vertex>',
      `#include <uv_vertex>
      #ifdef USE_MAP
      vMapUv = vec2(vMapUv.x + barkOffset.x, vMapUv.y * (1.0 + barkOffset.z) + barkOffset.y);
      #endif
      vBarkTone = barkOffset.w;`,
    );
    shader.fragmentShader = `varying float vBarkTone;\n${shader.fragmentShader}`.replace(
      '#include <color_fragment>',
      `#include <color_fragment>
      {
        float w = (vBarkTone - 1.0) * 0.5;
        diffuseColor.rgb *= vBarkTone * vec3(1.0 + w, 1.0, 1.0 - w);
      }`,
    );
  };
}

// A material patched at compile time under a program key of its own.
export function keyed(material, key, patch) {
  material.onBeforeCompile = patch;
  material.customProgramCacheKey = () => key;
  return material;
}

function texture(bytes, width, height, repeat) {
  const t = new THREE.DataTexture(bytes, width, height, THREE.RGBAFormat);
  t.colorSpace = THREE.SRGBColorSpace;
  t.wrapS = repeat ? THREE.RepeatWrapping : THREE.ClampToEdgeWrapping;
  t.wrapT = repeat ? THREE.RepeatWrapping : THREE.ClampToEdgeWrapping;
  t.magFilter = THREE.LinearFilter;
  t.minFilter = THREE.LinearMipmapLinearFilter;
  t.generateMipmaps = true;
  t.needsUpdate = true;
  return t;
}

// The textures, painted on first need and kept while the field lives.
export class FoliageTextures {
  constructor() {
    this.leaves = new Map();
    this.barks = new Map();
  }

  leaf(kind) {
    if (!this.leaves.has(kind)) this.leaves.set(kind, texture(paintLeaf(kind), LEAF_SIZE, LEAF_SIZE, false));
    return this.leaves.get(kind);
  }

  bark(kind) {
    if (!this.barks.has(kind)) this.barks.set(kind, texture(paintBark(kind), BARK_SIZE[0], BARK_SIZE[1], true));
    return this.barks.get(kind);
  }

  dispose() {
    for (const t of [...this.leaves.values(), ...this.barks.values()]) t.dispose();
    this.leaves.clear();
    this.barks.clear();
  }
}

export function leafMaterial(map, uniforms) {
  const m = new THREE.MeshStandardMaterial({ name: FOLIAGE_KEYS.leaf, map, vertexColors: true, roughness: LEAF_ROUGHNESS, metalness: 0, side: THREE.DoubleSide, alphaTest: ALPHA_TEST, alphaToCoverage: true });
  return keyed(m, FOLIAGE_KEYS.leaf, leafPatch(uniforms));
}

export function barkMaterial(map, uniforms) {
  const m = new THREE.MeshStandardMaterial({ name: FOLIAGE_KEYS.bark, map, vertexColors: true, roughness: BARK_ROUGHNESS, metalness: 0 });
  return keyed(m, FOLIAGE_KEYS.bark, barkPatch(uniforms));
}

// The shadow of leaves (cut out by their texture) and of bark, swaying as they do.
export function depthMaterial(map, uniforms) {
  const m = new THREE.MeshDepthMaterial({ name: FOLIAGE_KEYS.depth, depthPacking: THREE.RGBADepthPacking, map, alphaTest: map ? ALPHA_TEST : 0, side: THREE.DoubleSide });
  return keyed(m, FOLIAGE_KEYS.depth, (shader) => {
    Object.assign(shader.uniforms, uniforms);
    patchWind(shader);
  });
}
