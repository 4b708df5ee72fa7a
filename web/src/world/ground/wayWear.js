// The wear of road surfaces: aggregate, wheel tracks, repair patches, cracks and edge dust on
// asphalt, the gravel texture on gravel ways, and worn paint on markings. Read from a ribbon's
// per-vertex along, across, half width and surface code; each level compiles its own program.

import * as THREE from 'three';
import { DETAIL_KINDS, detailArrayTexture, groundNoiseTexture, roadGravelTexture } from './detailTextures.js';
import { BUMP_GLSL } from './groundPatch.js';
import { DETAIL_FROM, EDGES_FROM, groundLevelOf } from './levels.js';

export const WEAR_KINDS = Object.freeze(['traffic', 'path']);
export const SURFACES = Object.freeze({ none: 0, asphalt: 1, gravel: 2, cobbles: 3, tunnel: 4, junction: 5, kerbed: 6 });
export const WEAR = Object.freeze({ strength: 0.35, repairCellM: 17, repairFrom: 0.55, trackOffsetM: 0.72, trackWidthM: 0.27, twoLanesFromM: 5, dustReachM: 0.36 });
// The row of the noise texture the repair cells read.
export const REPAIR_ROW = 17;

export const wearUniforms = {
  wearCarriage: { value: new THREE.Color(0.23, 0.24, 0.27) },
  wearBare: { value: new THREE.Color(0.46, 0.44, 0.38) },
  wearRelief: { value: 0.6 * 0.35 },
  groundNoise: { value: null },
  wearGravel: { value: null },
  groundDetail: { value: null },
};

const vertexPars = /* glsl */ `
varying vec3 vWearWorld;
#ifdef WEAR_RIBBON
attribute float along;
attribute float across;
attribute float halfWidth;
attribute float surface;
varying float vAlong;
varying float vAcross;
varying float vHalfWidth;
varying float vSurface;
#endif
`;

const vertexMain = /* glsl */ `
vWearWorld = (modelMatrix * vec4(transformed, 1.0)).xyz;
#ifdef WEAR_RIBBON
vAlong = along;
vAcross = across;
vHalfWidth = halfWidth;
vSurface = surface;
#endif
`;

const fragmentPars = /* glsl */ `
varying vec3 vWearWorld;
#ifdef WEAR_RIBBON
varying float vAlong;
varying float vAcross;
varying float vHalfWidth;
varying float vSurface;
#endif
uniform vec3 wearCarriage;
uniform vec3 wearBare;
uniform float wearRelief;
uniform sampler2D groundNoise;
uniform sampler2D wearGravel;
#if WEAR_LEVEL >= ${DETAIL_FROM}
uniform highp sampler2DArray groundDetail;
#endif
${BUMP_GLSL}
`;

const S = WEAR.strength.toFixed(2);

const wearColour = /* glsl */ `
#include <color_fragment>
float wearBump = 0.0;
{
  vec2 p = vWearWorld.xz;
#ifdef WEAR_PAINT
  float worn = smoothstep(0.35, 0.75, texture2D(groundNoise, p / 3.0).g) * 0.7 * ${S};
  diffuseColor.rgb = mix(diffuseColor.rgb, wearCarriage, worn);
#else
#ifdef WEAR_RIBBON
  int code = int(vSurface + 0.5);
  float hw = max(vHalfWidth, 0.01);
  float edge = hw - abs(vAcross);
#else
  int code = ${SURFACES.junction};
  float hw = 1.0;
  float edge = 1.0e3;
#endif
  bool laid = code == ${SURFACES.asphalt} || code == ${SURFACES.kerbed};
#if WEAR_LEVEL >= ${DETAIL_FROM}
  if (laid || code == ${SURFACES.junction}) {
    vec4 agg = mix(texture(groundDetail, vec3(p / 1.3, ${DETAIL_KINDS.indexOf('aggregate')}.0)), texture(groundDetail, vec3(mat2(cos(0.83), sin(0.83), -sin(0.83), cos(0.83)) * p / (1.3 * 2.63) + 0.37, ${DETAIL_KINDS.indexOf('aggregate')}.0)), 0.42);
    diffuseColor.rgb *= mix(vec3(1.0), agg.rgb * 2.0, 0.9 * ${S});
    wearBump = agg.a * wearRelief;
  }
#endif
#ifdef WEAR_RIBBON
  if (laid) {
#ifdef WEAR_TRAFFIC
    float tracks = 0.0;
    float lanes = hw * 2.0 >= ${WEAR.twoLanesFromM.toFixed(2)} ? 2.0 : 1.0;
    for (int l = 0; l < 2; l++) {
      if (float(l) >= lanes) break;
      float lane = lanes > 1.5 ? (l == 0 ? -hw * 0.5 : hw * 0.5) : 0.0;
      for (int t = -1; t <= 1; t += 2) {
        float d = (vAcross - (lane + float(t) * ${WEAR.trackOffsetM.toFixed(2)})) / ${WEAR.trackWidthM.toFixed(2)};
        tracks += exp(-d * d);
      }
    }
    diffuseColor.rgb *= 1.0 - 0.13 * tracks * ${S};
#endif
    float cell = floor(vAlong / ${WEAR.repairCellM.toFixed(1)});
    vec4 rn = texelFetch(groundNoise, ivec2(int(mod(cell, 256.0)), ${REPAIR_ROW}), 0);
    float u = (vAcross + hw) / (2.0 * hw);
    float v = vAlong / ${WEAR.repairCellM.toFixed(1)} - cell;
    bool patched = rn.b >= ${WEAR.repairFrom.toFixed(2)} && u >= rn.r * 0.6 && u <= rn.r * 0.6 + 0.15 + rn.g * 0.3 && v >= 0.2 && v <= 0.45 + rn.a * 0.4;
    if (patched) diffuseColor.rgb *= mix(vec3(1.0), vec3(0.72, 0.72, 0.76), ${S});
    else {
      float n = texture2D(groundNoise, vec2(vAcross * 0.15, vAlong / 41.0)).r;
      float crack = 1.0 - smoothstep(0.003, 0.006, abs(n - 0.5));
      float edgeness = smoothstep(2.1, 0.12, edge);
      diffuseColor.rgb *= 1.0 - crack * mix(0.25, 0.55, edgeness) * ${S};
    }
#ifndef WEAR_NO_DUST
    if (code == ${SURFACES.asphalt}) diffuseColor.rgb = mix(diffuseColor.rgb, wearBare * 1.05, smoothstep(${WEAR.dustReachM.toFixed(2)}, 0.0, edge) * 0.55 * ${S});
#endif
  }
#endif
  if (code == ${SURFACES.gravel}) {
    vec4 g = mix(texture2D(wearGravel, p / 1.7), texture2D(wearGravel, mat2(cos(0.83), sin(0.83), -sin(0.83), cos(0.83)) * p / (1.7 * 2.63) + 0.37), 0.42);
    diffuseColor.rgb *= mix(vec3(1.0), g.rgb * 2.0, ${S});
  }
#endif
}
`;

const normalPatch = /* glsl */ `
#include <normal_fragment_maps>
#if WEAR_LEVEL >= ${DETAIL_FROM}
  normal = groundBent(normal, wearBump);
#endif
`;

export const wearProgramKey = (kind, level) => `|way-wear:${kind}:${groundLevelOf(level)}`;

// Puts the wear patch on a road material. kind: "traffic", "path" or "paint"; options: dust
// (false on kerbed or paved edges), ribbon (false where the mesh has no ribbon data).
export function patchWayWear(material, kind, { level = 'standard', dust = true, ribbon = true } = {}) {
  if (!WEAR_KINDS.includes(kind) && kind !== 'paint') throw new Error(`way wear ${JSON.stringify(kind)} is none of ${[...WEAR_KINDS, 'paint'].join(', ')}`);
  if (material.userData.wear) return material;
  const state = { kind, level: groundLevelOf(level), dust, ribbon };
  material.userData.wear = state;
  const before = material.onBeforeCompile;
  const keyBefore = material.customProgramCacheKey === THREE.Material.prototype.customProgramCacheKey ? () => '' : material.customProgramCacheKey.bind(material);
  material.onBeforeCompile = function (shader, renderer) {
    before?.call(this, shader, renderer);
    // A program compiled before is taken again without this call, with the uniforms of the
    // material's last compile: every level carries them all.
    Object.assign(shader.uniforms, wearUniforms);
    if (state.level < EDGES_FROM) return;
    const defines = [`#define WEAR_LEVEL ${state.level}`, state.kind === 'traffic' ? '#define WEAR_TRAFFIC' : '', state.kind === 'paint' ? '#define WEAR_PAINT' : '', state.dust ? '' : '#define WEAR_NO_DUST', state.ribbon ? '#define WEAR_RIBBON' : ''].filter(Boolean).join('\n');
    shader.vertexShader = `${defines}\n${shader.vertexShader.replace('#include <common>', `#include <common>\n${vertexPars}`).replace('#include <begin_vertex>', `#include <begin_vertex>\n${vertexMain}`)}`;
    shader.fragmentShader = `${defines}\n${shader.fragmentShader.replace('#include <common>', `#include <common>\n${fragmentPars}`).replace('#include <color_fragment>', wearColour).replace('#include <normal_fragment_maps>', normalPatch)}`;
  };
  material.customProgramCacheKey = function () {
    const wear = state.kind === 'paint' ? `|way-paint:${state.level}` : wearProgramKey(state.kind, state.level);
    return `${keyBefore()}${wear}${state.dust ? '' : '|no-edge-dust'}${state.ribbon ? '' : '|no-ribbon'}`;
  };
  material.setWearLevel = (value) => {
    const n = groundLevelOf(value);
    if (n === state.level) return;
    state.level = n;
    wearTextures(n);
    material.needsUpdate = true;
  };
  wearTextures(state.level);
  material.needsUpdate = true;
  return material;
}

function wearTextures(level) {
  wearUniforms.groundNoise.value = groundNoiseTexture();
  if (level >= EDGES_FROM) wearUniforms.wearGravel.value = roadGravelTexture();
  if (level >= DETAIL_FROM) wearUniforms.groundDetail.value = detailArrayTexture();
}

// The wear uniforms from a look: the carriage colour worn paint fades to, the bare colour of edge
// dust, and the relief depth.
export function setLook(look) {
  const carriage = look.wayPalette?.carriage;
  const bare = look.coverPalette?.bare;
  if (carriage) wearUniforms.wearCarriage.value.setRGB(carriage[0], carriage[1], carriage[2]);
  if (bare) wearUniforms.wearBare.value.setRGB(bare[0], bare[1], bare[2]);
  if (typeof look.wayRelief === 'number') wearUniforms.wearRelief.value = look.wayRelief * 0.35;
}
