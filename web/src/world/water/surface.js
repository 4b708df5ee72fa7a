// The water surface's shader: ripples drifting with the wind or carried downstream, the depth from
// the ground map (clear shallows, a soft shore, a foam line), the sky or the mirror reflected by
// Fresnel, and the sun's glints. Its uniforms follow the look and the sky's weather.

import * as THREE from 'three';
import { LIGHT_FACTOR, LOOKS } from '../sky/looks.js';
import { rippleTexture } from './ripples.js';

export const SURFACE = Object.freeze({ wind: 1.2, bankReach: 1, foamReach: 1, reflectionTolerance: 0.5 });

// A look's light levels: the sun's from its intensity and height, the sky's from the hemisphere,
// both divided by the midday look's sum so that midday's total is 1.
function rawLight(look) {
  const [x, y, z] = look.sunDirection;
  const height = y / (Math.hypot(x, y, z) || 1);
  return { sun: (look.sunIntensity / LIGHT_FACTOR) * Math.max(height, 0), sky: look.hemisphereIntensity / LIGHT_FACTOR };
}

export function lightLevels(look) {
  const noon = rawLight(LOOKS.midday);
  const total = noon.sun + noon.sky;
  const own = rawLight(look);
  return { sun: own.sun / total, sky: own.sky / total };
}

const vertexShader = /* glsl */ `
attribute float level;
attribute float edge;
attribute vec2 flow;
varying vec3 vWorld;
varying float vLevel;
varying float vEdge;
varying vec2 vFlow;
#include <common>
#include <fog_pars_vertex>
#include <shadowmap_pars_vertex>
void main() {
  vec4 worldPosition = modelMatrix * vec4(position, 1.0);
  vWorld = worldPosition.xyz;
  vLevel = level;
  vEdge = edge;
  vFlow = flow;
  vec4 mvPosition = viewMatrix * worldPosition;
  gl_Position = projectionMatrix * mvPosition;
  vec3 transformedNormal = normalMatrix * vec3(0.0, 1.0, 0.0);
  #include <shadowmap_vertex>
  #include <fog_vertex>
}
`;

const fragmentShader = /* glsl */ `
uniform vec3 skyTop;
uniform vec3 skyBottom;
uniform vec3 skyGlow;
uniform vec3 skyGrey;
uniform float overcast;
uniform sampler2D ripples;
uniform float time;
uniform float wind;
uniform float quality;
uniform sampler2D groundAtlas;
uniform sampler2D groundIndex;
uniform vec4 groundGrid;
uniform vec4 groundLayout;
uniform float bankReach;
uniform float foamReach;
uniform vec3 sunDirection;
uniform vec3 sunColour;
uniform float sunLight;
uniform float skyLight;
uniform vec3 shallow;
uniform vec3 deep;
uniform vec3 bank;
uniform sampler2D reflection;
uniform mat4 reflectionMatrix;
uniform float reflectionOn;
uniform float reflectionLevel;
uniform float reflectionTolerance;
varying vec3 vWorld;
varying float vLevel;
varying float vEdge;
varying vec2 vFlow;
#include <common>
#include <packing>
#include <fog_pars_fragment>
#include <lights_pars_begin>
#include <shadowmap_pars_fragment>
#include <shadowmask_pars_fragment>

vec3 skyToLinear(vec3 c) {
  return mix(c * 0.0773993808, pow(c * 0.9478672986 + vec3(0.0521327014), vec3(2.4)), vec3(greaterThan(c, vec3(0.04045))));
}
// The sky's colour along a direction, as the dome draws it without its clouds and stars.
vec3 skyAlong(vec3 d) {
  vec3 c = mix(skyBottom, skyTop, smoothstep(0.0, 0.6, d.y));
  c = mix(c, skyGrey, overcast);
  c += skyGlow * exp(-max(d.y, 0.0) * 9.0);
  return skyToLinear(max(c, vec3(0.0)));
}
// The ground under a point from the map; held is 0 where no block holds ground.
float groundAt(vec2 p, out float held) {
  held = 0.0;
  vec2 c = p / groundLayout.x;
  vec2 block = floor(c / groundLayout.y);
  vec2 at = block - groundGrid.xy;
  if (at.x < 0.0 || at.y < 0.0 || at.x >= groundGrid.z || at.y >= groundGrid.w) return 0.0;
  vec4 entry = texture2D(groundIndex, (at + 0.5) / groundGrid.zw);
  if (entry.w < 0.5) return 0.0;
  vec2 local = c - block * groundLayout.y;
  vec2 uv = (entry.xy * (groundLayout.y + 1.0) + local + 0.5) / groundLayout.w;
  held = 1.0;
  return entry.z + texture2D(groundAtlas, uv).r;
}
vec2 turn37(vec2 v) {
  const float c = 0.79863551;
  const float s = 0.60181502;
  return vec2(c * v.x - s * v.y, s * v.x + c * v.y);
}

void main() {
  vec3 toEye = cameraPosition - vWorld;
  float d = length(toEye);
  vec3 V = toEye / max(d, 1e-4);
  float detail = 1.0 - smoothstep(40.0, 450.0, d);
  float strength = 0.22 * wind * mix(0.12, 1.0, detail) * mix(0.35, 1.0, smoothstep(0.03, 0.35, V.y));
  bool stream = dot(vFlow, vFlow) > 0.25;
  vec2 drift = vec2(0.8, 0.6) * (0.4 + 0.6 * wind);
  vec2 uv = stream ? (vWorld.xz - vFlow * time * 0.9) / 9.0 : vWorld.xz / 9.0 + drift * time * 0.045;
  vec4 r1 = texture2D(ripples, uv);
  vec3 n = r1.rgb * 2.0 - 1.0;
  float crest = r1.a;
  if (quality > 0.5) {
    vec2 uv2 = stream ? turn37(vWorld.xz - vFlow * time * 0.9 * 0.6) / 31.0 : turn37(vWorld.xz) / 31.0 + drift.yx * time * 0.02;
    vec4 r2 = texture2D(ripples, uv2);
    vec3 m = r2.rgb * 2.0 - 1.0;
    n = normalize(vec3(n.xy + m.xy, n.z * m.z));
    crest = (crest + r2.a) * 0.5;
  }
  vec3 N = normalize(vec3(n.x * strength, n.z, n.y * strength));

  float held;
  float ground = groundAt(vWorld.xz, held);
  float depth = held > 0.5 ? max(vLevel - ground, 0.0) : 16.0;
  float slope = 0.0;
  if (quality > 0.5 && held > 0.5) {
    float hx;
    float hz;
    float cell = groundLayout.x;
    float gx = groundAt(vWorld.xz + vec2(cell, 0.0), hx);
    float gz = groundAt(vWorld.xz + vec2(0.0, cell), hz);
    slope = length(vec2(hx > 0.5 ? gx - ground : 0.0, hz > 0.5 ? gz - ground : 0.0)) / cell;
  }

  float fresnel = 0.02 + 0.98 * pow(1.0 - max(dot(N, V), 0.0), 5.0);
  vec3 R = reflect(-V, N);
  R.y = abs(R.y);
  vec3 reflected = mix(bank, skyAlong(R), mix(1.0, smoothstep(0.03, 0.3, R.y), bankReach));
  if (quality > 1.5 && reflectionOn > 0.5 && abs(vLevel - reflectionLevel) < reflectionTolerance) {
    vec4 q = reflectionMatrix * vec4(vWorld.x, reflectionLevel, vWorld.z, 1.0);
    vec2 mirror = q.xy / q.w * 0.5 + 0.5 + N.xz * 0.012 * detail;
    reflected = texture2D(reflection, mirror).rgb;
  }

  float shadow = getShadowMask();
  float light = skyLight + sunLight * shadow;
  float absorption = 1.0 - exp(-0.6 * depth);
  vec3 body = mix(shallow, deep, absorption) * (0.3 + 0.7 * light);
  if (quality > 0.5) body += shallow * 0.35 * smoothstep(0.6, 0.85, crest) * light * detail;
  vec3 H = normalize(sunDirection + V);
  float nh = max(dot(N, H), 0.0);
  vec3 colour = mix(body, reflected, fresnel) + sunColour * shadow * (pow(nh, 700.0) * 5.0 + pow(nh, 80.0) * 0.12);
  float alpha = max(mix(0.5, 1.0, absorption), fresnel) * smoothstep(0.0, 0.3, depth);
  if (quality > 0.5) {
    float shore = depth / max(slope, 0.05);
    float zone = (1.0 - smoothstep(0.3, 2.5, shore)) * (1.0 - smoothstep(20.0, 80.0, d));
    float foam = smoothstep(0.62, 0.78, crest + zone * 0.55 - 0.3 + 0.06 * sin(time * 1.1 + vWorld.x * 0.3)) * zone * foamReach;
    colour = mix(colour, vec3(0.8, 0.83, 0.83) * light, foam * 0.55);
    alpha = max(alpha, foam * 0.8 * smoothstep(0.0, 0.06, depth));
  }
  gl_FragColor = vec4(colour, alpha * vEdge);
  #include <tonemapping_fragment>
  #include <colorspace_fragment>
  #include <fog_fragment>
}
`;

const colour = () => ({ value: new THREE.Color(0, 0, 0) });

// The surface's own uniforms, shared by every surface material of a scene.
export function surfaceUniforms(groundMap) {
  return {
    skyTop: colour(),
    skyBottom: colour(),
    skyGlow: colour(),
    skyGrey: colour(),
    overcast: { value: 0 },
    ripples: { value: rippleTexture() },
    time: { value: 0 },
    wind: { value: SURFACE.wind },
    quality: { value: 1 },
    groundAtlas: { value: groundMap.atlas },
    groundIndex: { value: groundMap.index },
    groundGrid: { value: groundMap.grid },
    groundLayout: { value: groundMap.layout },
    bankReach: { value: SURFACE.bankReach },
    foamReach: { value: SURFACE.foamReach },
    sunDirection: { value: new THREE.Vector3(0, 1, 0) },
    sunColour: colour(),
    sunLight: { value: 1 },
    skyLight: { value: 0 },
    shallow: colour(),
    deep: colour(),
    bank: colour(),
    reflection: { value: null },
    reflectionMatrix: { value: new THREE.Matrix4() },
    reflectionOn: { value: 0 },
    reflectionLevel: { value: 0 },
    reflectionTolerance: { value: SURFACE.reflectionTolerance },
  };
}

// The surface material at a quality (0, 1 or 2) over the shared uniforms.
export function surfaceMaterial(uniforms, quality) {
  const material = new THREE.ShaderMaterial({
    name: 'water-surface',
    uniforms: { ...THREE.UniformsUtils.merge([THREE.UniformsLib.lights, THREE.UniformsLib.fog]), ...uniforms },
    vertexShader,
    fragmentShader,
    lights: true,
    fog: true,
    transparent: true,
    side: THREE.DoubleSide,
    blending: THREE.CustomBlending,
    blendSrc: THREE.SrcAlphaFactor,
    blendDst: THREE.OneMinusSrcAlphaFactor,
    blendSrcAlpha: THREE.ZeroFactor,
    blendDstAlpha: THREE.OneFactor,
  });
  material.userData.quality = quality;
  return material;
}

const set = (uniform, rgb) => uniform.value.setRGB(rgb[0], rgb[1], rgb[2]);

// The look's sky, palette and light into the uniforms; weather: the scene's sky weather.
export function paintSurface(uniforms, look, weather) {
  set(uniforms.skyTop, look.skyTop);
  set(uniforms.skyBottom, look.skyBottom);
  set(uniforms.skyGlow, look.skyGlow ?? [0, 0, 0]);
  const lum = (c) => c[0] * 0.3 + c[1] * 0.59 + c[2] * 0.11;
  const mid = look.skyBottom.map((v, i) => (v + look.skyTop[i]) / 2);
  const sun = weather?.sun ?? 1;
  set(uniforms.skyGrey, look.fogColour.map((f) => (lum(mid) * 0.65 + f * 0.35) * (1 + (0.82 - 1) * sun)));
  uniforms.overcast.value = weather?.overcast ?? 0;
  uniforms.sunDirection.value.set(...look.sunDirection).normalize();
  set(uniforms.sunColour, look.sunColour.map((c) => (c * look.sunIntensity) / LIGHT_FACTOR));
  const light = lightLevels(look);
  uniforms.sunLight.value = light.sun;
  uniforms.skyLight.value = light.sky;
  const palette = look.waterPalette ?? LOOKS.midday.waterPalette;
  set(uniforms.shallow, palette.shallow);
  set(uniforms.deep, palette.deep);
  set(uniforms.bank, palette.bank);
}
