// The aerial haze: patched into a fogged material's shader in place of three's fog, it thickens
// with distance and thins with height, and far off takes the sky's own colour so that the land
// meets the dome at the horizon.

import * as THREE from 'three';

export const HAZE_KEY = '|aerial-haze';
export const SKYLINE_CAP = 0.85;

// The uniforms every hazed material shares; the scene writes them on each look and weather.
export function makeHazeUniforms() {
  return {
    hazeDensity: { value: 0 },
    hazeScaleHeight: { value: 900 },
    hazeFogNear: { value: 0 },
    hazeFogFar: { value: 1 },
    hazeTint: { value: new THREE.Color(1, 1, 1) },
    hazeSkyTop: { value: new THREE.Color(0, 0, 0) },
    hazeSkyBottom: { value: new THREE.Color(0, 0, 0) },
    hazeOvercast: { value: 0 },
    hazeSun: { value: 1 },
    hazeEdgeFog: { value: null },
    hazeEdgeOrigin: { value: new THREE.Vector2() },
    hazeEdgeSize: { value: new THREE.Vector2(1, 1) },
  };
}

const vertexPars = /* glsl */ `
varying vec3 vHazeOffset;
`;
// The fragment's offset from the camera in world axes: the view rotation undone.
const vertexBody = /* glsl */ `
#include <fog_vertex>
vHazeOffset = mvPosition.xyz * mat3(viewMatrix);
`;

const fragmentPars = /* glsl */ `
varying vec3 vHazeOffset;
uniform float hazeDensity;
uniform float hazeScaleHeight;
uniform float hazeFogNear;
uniform float hazeFogFar;
uniform vec3 hazeTint;
uniform vec3 hazeSkyTop;
uniform vec3 hazeSkyBottom;
uniform float hazeOvercast;
uniform float hazeSun;
#ifdef HAZE_EDGE_FOG
uniform sampler2D hazeEdgeFog;
uniform vec2 hazeEdgeOrigin;
uniform vec2 hazeEdgeSize;
#endif
vec3 hazeToLinear(vec3 c) {
  return mix(c * 0.0773993808, pow(c * 0.9478672986 + vec3(0.0521327014), vec3(2.4)), vec3(greaterThan(c, vec3(0.04045))));
}
`;

// three mixes its fog after the output encoding, so the sky's colour goes through it too.
const fragmentBody = /* glsl */ `
#ifdef USE_FOG
{
  float hazeD = length(vHazeOffset);
  float hazeR = max(vHazeOffset.y / hazeScaleHeight, -20.0);
  float hazeHeight = abs(hazeR) < 0.001 ? 1.0 - hazeR / 2.0 + hazeR * hazeR / 6.0 : (1.0 - exp(-hazeR)) / hazeR;
  float hazeAlong = 1.0 - exp(-hazeDensity * hazeD * hazeHeight);
  float hazeWall = clamp((hazeD - hazeFogNear) / max(hazeFogFar - hazeFogNear, 1e-3), 0.0, 1.0);
  float hazeFactor = max(hazeAlong, hazeWall);
#ifdef HAZE_EDGE_FOG
  vec2 hazeGround = (cameraPosition.xz + vHazeOffset.xz - hazeEdgeOrigin) / hazeEdgeSize;
  hazeFactor = max(hazeFactor, texture2D(hazeEdgeFog, hazeGround).r);
#endif
#ifdef HAZE_CAP
  hazeFactor = min(hazeFactor, HAZE_CAP);
#endif
  float hazeH = vHazeOffset.y / max(hazeD, 1.0);
  vec3 hazeSky = mix(hazeSkyBottom, hazeSkyTop, smoothstep(0.0, 0.6, hazeH));
  if (hazeOvercast > 0.0) {
    vec3 grey = mix(vec3(dot(hazeSky, vec3(0.3, 0.59, 0.11))), fogColor, 0.35) * mix(1.0, 0.82, hazeSun);
    hazeSky = mix(hazeSky, grey, hazeOvercast);
  }
  vec3 hazeShade = mix(vec3(1.0), vec3(0.84, 0.9, 0.97), smoothstep(-0.02, 0.02, hazeH));
  vec3 hazeThick = linearToOutputTexel(vec4(hazeToLinear(hazeSky) * hazeShade, 1.0)).rgb;
  vec3 hazeThin = fogColor * hazeTint;
  gl_FragColor.rgb = mix(gl_FragColor.rgb, mix(hazeThin, hazeThick, smoothstep(0.45, 1.0, hazeFactor)), hazeFactor);
}
#endif
`;

// Patches a material once: options { uniforms (shared, required), cap (the skyline's 0.85),
// edgeFog ({ texture, origin: [x, z], size: [w, d] }, or none) }.
export function patchAerialHaze(material, { uniforms, cap = null, edgeFog = null } = {}) {
  if (!material || material.userData.aerialHaze) return false;
  const before = material.onBeforeCompile;
  // three's default key is the compile hook's text, which the wrapper below would hide.
  const keyBefore = material.customProgramCacheKey === THREE.Material.prototype.customProgramCacheKey ? () => String(before) : material.customProgramCacheKey;
  const edge = edgeFog?.texture ? edgeFog : null;
  const tag = `${HAZE_KEY}${cap !== null ? `:cap${cap}` : ''}${edge ? ':edge' : ''}`;
  material.onBeforeCompile = function (shader, renderer) {
    before?.call(this, shader, renderer);
    if (!shader.vertexShader.includes('#include <fog_vertex>') || !shader.fragmentShader.includes('#include <fog_fragment>')) return;
    Object.assign(shader.uniforms, uniforms);
    if (edge) {
      uniforms.hazeEdgeFog.value = edge.texture;
      uniforms.hazeEdgeOrigin.value.set(...edge.origin);
      uniforms.hazeEdgeSize.value.set(...edge.size);
    }
    shader.defines = { ...(shader.defines ?? {}), ...(cap !== null ? { HAZE_CAP: cap.toFixed(4) } : {}), ...(edge ? { HAZE_EDGE_FOG: '' } : {}) };
    shader.vertexShader = vertexPars + shader.vertexShader.replace('#include <fog_vertex>', vertexBody);
    shader.fragmentShader = fragmentPars + shader.fragmentShader.replace('#include <fog_fragment>', fragmentBody);
  };
  material.customProgramCacheKey = function () {
    return `${keyBefore.call(this)}${tag}`;
  };
  material.userData.aerialHaze = true;
  material.needsUpdate = true;
  return true;
}

const setColour = (uniform, rgb) => uniform.value.setRGB(rgb[0], rgb[1], rgb[2]);

// The fitted look's haze values (density 0 leaves only the wall).
export function writeHaze(uniforms, look) {
  uniforms.hazeDensity.value = look.hazeDensity;
  uniforms.hazeScaleHeight.value = look.hazeScaleHeight_m;
  uniforms.hazeFogNear.value = look.fogNear;
  uniforms.hazeFogFar.value = look.fogFar;
  setColour(uniforms.hazeTint, look.hazeTint);
  setColour(uniforms.hazeSkyTop, look.skyTop);
  setColour(uniforms.hazeSkyBottom, look.skyBottom);
}

export function writeHazeWeather(uniforms, weather) {
  uniforms.hazeOvercast.value = weather.overcast;
  uniforms.hazeSun.value = weather.sun;
}
