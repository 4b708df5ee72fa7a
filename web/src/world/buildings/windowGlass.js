// The window glass: lit windows, rooms behind the panes, blinds, mirror panes and the sky they
// reflect, all derived in the shader from three bytes a vertex (seed, group, tint) and the pane's
// size. One state per view; its uniforms are shared by the glass material's every program.

import * as THREE from 'three';
import { ATLAS_HEIGHT, ATLAS_WIDTH, paintRoomAtlas, roomAtlasMean } from './roomAtlas.js';
import { DEFAULT_WINDOW_LOOK, LIGHTING_GROUPS, MAX_CURVE_POINTS, MAX_PALETTE, paletteEdges } from './windowLook.js';

export const GLASS_KEY = 'window-glass';
export const MAX_SKYLINE_COLOURS = 8;
export const SKYLINE_TARGET = Object.freeze([0.27, 0.319, 0.371]);
export const SKYLINE_PULL = 0.65;
const GROUPS = LIGHTING_GROUPS.length;

export const glassProgramKey = (level) => `${GLASS_KEY}-${level}`;

const moved = (c) => c.map((v, i) => v + (SKYLINE_TARGET[i] - v) * SKYLINE_PULL);

// The pack's skyline colours (its first eight wall colours moved toward the dusk blue) and the
// street colour (the wall palette's mean, moved so too), before the look's tint and exposure.
export function skylineColoursOf(pack) {
  const palette = (pack?.defaultWallPalette ?? []).filter((c) => Array.isArray(c) && c.length === 3);
  const mean = palette.length > 0 ? [0, 1, 2].map((k) => palette.reduce((s, c) => s + c[k], 0) / palette.length) : [0.5, 0.5, 0.5];
  if (pack?.skylineReflection !== true) return { skyline: [], street: mean };
  return { skyline: palette.slice(0, MAX_SKYLINE_COLOURS).map(moved), street: moved(mean) };
}

const vec3s = (n) => Array.from({ length: n }, () => new THREE.Vector3());
const lum = (c) => 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];

function roomTexture() {
  if (typeof document === 'undefined') return null;
  const texture = new THREE.DataTexture(paintRoomAtlas(), ATLAS_WIDTH, ATLAS_HEIGHT, THREE.RGBAFormat);
  texture.wrapS = texture.wrapT = THREE.ClampToEdgeWrapping;
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearMipmapLinearFilter;
  texture.generateMipmaps = true;
  texture.needsUpdate = true;
  return texture;
}

export class WindowGlass {
  constructor({ look = DEFAULT_WINDOW_LOOK, atlas = true } = {}) {
    this.rooms = atlas ? roomTexture() : null;
    const mean = roomAtlasMean();
    this.roomMean = mean;
    this.uniforms = {
      wgHours: { value: new Float32Array(GROUPS * MAX_CURVE_POINTS) },
      wgShares: { value: new Float32Array(GROUPS * MAX_CURVE_POINTS) },
      wgLengths: { value: new Float32Array(GROUPS) },
      wgPalette: { value: vec3s(MAX_PALETTE) },
      wgEdges: { value: new Float32Array(MAX_PALETTE) },
      wgPaletteCount: { value: 0 },
      wgBrightness: { value: new THREE.Vector2(0.6, 1.2) },
      wgGlow: { value: 0 },
      wgHour: { value: 12 },
      wgSkyTop: { value: new THREE.Vector3() },
      wgSkyBottom: { value: new THREE.Vector3() },
      wgSkyGlow: { value: new THREE.Vector3() },
      wgStreet: { value: new THREE.Vector3() },
      wgSkyline: { value: vec3s(MAX_SKYLINE_COLOURS) },
      wgSkylineCount: { value: 0 },
      wgReflection: { value: new THREE.Vector4() },
      wgMirror: { value: new THREE.Vector2() },
      wgMirrorTint: { value: new THREE.Vector3() },
      wgInterior: { value: new THREE.Vector3() },
      wgInteriorLight: { value: new THREE.Vector3() },
      wgRooms: { value: this.rooms },
      wgRoomMean: { value: new THREE.Vector3(...mean) },
      wgRoomMeanLuminance: { value: Math.max(lum(mean), 0.001) },
      wgGlazing: { value: new THREE.Vector2(1, 0.5 / 128) },
    };
    this.daylightShare = 0.07;
    this.setLook(look);
  }

  setLook(look) {
    this.look = look;
    const u = this.uniforms;
    u.wgHours.value.fill(0);
    u.wgShares.value.fill(0);
    LIGHTING_GROUPS.forEach((name, g) => {
      const { curve } = look.groups[name];
      curve.forEach(([h, s], i) => {
        u.wgHours.value[g * MAX_CURVE_POINTS + i] = h;
        u.wgShares.value[g * MAX_CURVE_POINTS + i] = s;
      });
      u.wgLengths.value[g] = curve.length;
    });
    const edges = paletteEdges(look.palette);
    u.wgEdges.value.fill(1);
    look.palette.forEach((entry, i) => {
      u.wgPalette.value[i].set(...entry.colour);
      u.wgEdges.value[i] = edges[i];
    });
    u.wgPaletteCount.value = look.palette.length;
    u.wgBrightness.value.set(...look.brightness);
    const r = look.reflection;
    u.wgReflection.value.set(r.strength, r.roughness, r.streetBandHeight, r.streetBandStrength);
    u.wgMirror.value.set(look.mirror.metalness, look.mirror.roughness);
    u.wgMirrorTint.value.set(...look.mirror.tint);
    u.wgInterior.value.set(look.interior.roomDepthM, look.interior.blindShare, look.interior.fadeM);
    this.daylightShare = look.interior.daylightShare;
  }

  // The applied look's sky, hour and window glow; the street and skyline colours come untinted
  // and take the look's palette tint and exposure here.
  setSky(look, skyGlow = [0, 0, 0], street = [0.5, 0.5, 0.5], skyline = []) {
    const u = this.uniforms;
    const k = (c) => c.map((v, i) => v * look.paletteTint[i] * look.exposure);
    u.wgSkyTop.value.set(...look.skyTop);
    u.wgSkyBottom.value.set(...look.skyBottom);
    u.wgSkyGlow.value.set(...skyGlow);
    u.wgStreet.value.set(...k(street));
    const colours = skyline.slice(0, MAX_SKYLINE_COLOURS);
    colours.forEach((c, i) => u.wgSkyline.value[i].set(...k(c)));
    u.wgSkylineCount.value = colours.length;
    u.wgHour.value = look.hour ?? 12;
    u.wgGlow.value = look.windowEmissive ?? 0;
  }

  // The light the rooms are seen in: the hemisphere's sky colour (already tinted) × its intensity
  // × the look's daylight share.
  setInteriorLight(colour, intensity) {
    const s = intensity * this.daylightShare;
    this.uniforms.wgInteriorLight.value.set(colour[0] * s, colour[1] * s, colour[2] * s);
  }

  setGlazing(cellsAcross, inset = 0.5 / 128) {
    this.uniforms.wgGlazing.value.set(Math.max(1, cellsAcross), inset);
  }

  // Patches the glass material: its program is keyed by the level `levelOf()` gives when it
  // compiles, so a new level recompiles it (set needsUpdate).
  patch(material, levelOf) {
    const { uniforms } = this;
    const rooms = this.rooms !== null;
    material.onBeforeCompile = (shader) => {
      const level = levelOf();
      Object.assign(shader.uniforms, uniforms);
      shader.defines = { ...(shader.defines ?? {}), WINDOW_GLASS_LEVEL: level, ...(rooms ? { WINDOW_GLASS_ROOMS: '' } : {}) };
      shader.vertexShader = VERTEX_PARS + shader.vertexShader.replace('#include <fog_vertex>', `#include <fog_vertex>\n${VERTEX_BODY}`);
      shader.fragmentShader = FRAGMENT_PARS + shader.fragmentShader.replace('#include <metalnessmap_fragment>', `#include <metalnessmap_fragment>\n${MIRROR_BODY}`).replace('#include <emissivemap_fragment>', `#include <emissivemap_fragment>\n${EMISSIVE_BODY}`).replace('#include <lights_fragment_maps>', `#include <lights_fragment_maps>\n${REFLECTION_BODY}`);
    };
    material.customProgramCacheKey = () => glassProgramKey(levelOf());
    material.userData.windowGlass = true;
    material.needsUpdate = true;
  }

  dispose() {
    this.rooms?.dispose();
    this.rooms = null;
  }
}

const VERTEX_PARS = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0
attribute vec3 windowKey;
attribute vec2 paneSize;
varying vec3 vWgKey;
varying vec2 vWgSize;
varying vec2 vWgUv;
varying vec3 vWgWorld;
varying vec3 vWgNormal;
#endif
`;

const VERTEX_BODY = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0
vWgKey = windowKey;
vWgSize = paneSize;
vWgUv = uv;
vWgWorld = (modelMatrix * vec4(transformed, 1.0)).xyz;
vWgNormal = normalize(mat3(modelMatrix) * objectNormal);
#endif
`;

const FRAGMENT_PARS = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0
uniform float wgHours[${GROUPS * MAX_CURVE_POINTS}];
uniform float wgShares[${GROUPS * MAX_CURVE_POINTS}];
uniform float wgLengths[${GROUPS}];
uniform vec3 wgPalette[${MAX_PALETTE}];
uniform float wgEdges[${MAX_PALETTE}];
uniform float wgPaletteCount;
uniform vec2 wgBrightness;
uniform float wgGlow;
uniform float wgHour;
uniform vec3 wgSkyTop;
uniform vec3 wgSkyBottom;
uniform vec3 wgSkyGlow;
uniform vec3 wgStreet;
uniform vec3 wgSkyline[${MAX_SKYLINE_COLOURS}];
uniform float wgSkylineCount;
uniform vec4 wgReflection;
uniform vec2 wgMirror;
uniform vec3 wgMirrorTint;
uniform vec3 wgInterior;
uniform vec3 wgInteriorLight;
uniform vec3 wgRoomMean;
uniform float wgRoomMeanLuminance;
uniform vec2 wgGlazing;
#ifdef WINDOW_GLASS_ROOMS
uniform sampler2D wgRooms;
#endif
varying vec3 vWgKey;
varying vec2 vWgSize;
varying vec2 vWgUv;
varying vec3 vWgWorld;
varying vec3 vWgNormal;

float wgShare(int g, float hour) {
  int b = g * ${MAX_CURVE_POINTS};
  int n = int(wgLengths[g] + 0.5);
  if (n <= 1) return wgShares[b];
  float t = mod(hour, 24.0);
  float h0 = wgHours[b];
  float s0 = wgShares[b];
  float hn = wgHours[b + n - 1];
  float sn = wgShares[b + n - 1];
  if (t < h0 || t >= hn) {
    float span = h0 + 24.0 - hn;
    if (span <= 0.0) return sn;
    float at = t < h0 ? t + 24.0 : t;
    return sn + (at - hn) / span * (s0 - sn);
  }
  for (int i = 1; i < ${MAX_CURVE_POINTS}; i++) {
    if (i >= n) break;
    float ha = wgHours[b + i - 1];
    float hb = wgHours[b + i];
    if (t <= hb) return mix(wgShares[b + i - 1], wgShares[b + i], (t - ha) / (hb - ha));
  }
  return sn;
}

vec3 wgTint(float tint) {
  float pick = (tint + 0.5) / 256.0;
  int n = int(wgPaletteCount + 0.5);
  vec3 c = wgPalette[n - 1];
  for (int i = ${MAX_PALETTE - 1}; i >= 0; i--) if (i < n && wgEdges[i] > pick) c = wgPalette[i];
  float level = (mod(tint * 159.0, 256.0) + 0.5) / 256.0;
  return c * (wgBrightness.x + (wgBrightness.y - wgBrightness.x) * level);
}

int wgMix8(int t, int salt) {
  return ((t ^ salt) * 167 + 13) & 255;
}

float wgHash(float p) {
  float h = fract(p * 0.1031);
  h *= h + 33.33;
  h *= h + h;
  return fract(h);
}

vec3 wgLinear(vec3 c) {
  return sRGBTransferEOTF(vec4(c, 1.0)).rgb;
}

vec3 wgSky(vec3 d, float rho) {
  float t = smoothstep(0.0, 0.6, d.y);
  vec3 sky = mix(wgSkyBottom, wgSkyTop, t) + wgSkyGlow * exp(-9.0 * max(d.y, 0.0));
  int count = int(wgSkylineCount + 0.5);
  if (count > 0) {
    float a = length(d.xz) < 1e-6 ? 0.5 : atan(d.z, d.x) / 6.283185307 + 0.5;
    float cell = min(47.0, floor(48.0 * a));
    float top = 0.04 + 0.26 * wgHash(cell);
    int k = min(count - 1, int(floor(wgHash(cell + 113.0) * float(count))));
    sky = mix(sky, wgSkyline[k], wgReflection.w * (1.0 - smoothstep(top - 0.003, top + 0.003, d.y)));
  }
  float below = wgReflection.z > 0.0 ? smoothstep(0.0, wgReflection.z, -d.y) : (d.y < 0.0 ? 1.0 : 0.0);
  vec3 sharp = mix(sky, wgStreet, wgReflection.w * below);
  vec3 mean = mix(wgSkyBottom, wgSkyTop, 0.7) + wgSkyGlow * 0.111097;
  return mix(sharp, mean, rho);
}

#if WINDOW_GLASS_LEVEL > 1 && defined(WINDOW_GLASS_ROOMS)
vec3 wgRoom(int tint) {
  float inset = wgGlazing.y;
  vec2 pane = vec2((fract(vWgUv.x * wgGlazing.x) - inset) / (1.0 - 2.0 * inset), vWgUv.y);
  vec3 n = normalize(vWgNormal);
  vec3 across = normalize(cross(n, vec3(0.0, 1.0, 0.0)));
  vec3 up = cross(across, n);
  vec3 view = normalize(vWgWorld - cameraPosition);
  vec3 d = vec3(dot(view, across), dot(view, up), max(-dot(view, n), 0.0001));
  vec2 size = max(vWgSize, vec2(1.0)) * 0.1;
  float depth = wgInterior.x;
  vec2 o = clamp(pane, 0.0, 1.0) * size;
  float tBack = d.z > 1e-6 ? depth / d.z : 1e30;
  float tSide = abs(d.x) > 1e-6 ? (d.x > 0.0 ? (size.x - o.x) / d.x : -o.x / d.x) : 1e30;
  float tFlat = abs(d.y) > 1e-6 ? (d.y > 0.0 ? (size.y - o.y) / d.y : -o.y / d.y) : 1e30;
  vec2 at;
  float cell;
  if (tBack <= tSide && tBack <= tFlat) {
    at = (o + d.xy * tBack) / size;
    cell = float(wgMix8(tint, 91) % 5);
  } else if (tSide <= tFlat) {
    at = vec2(d.z * tSide / depth, (o.y + d.y * tSide) / size.y);
    cell = 5.0;
  } else {
    at = vec2((o.x + d.x * tFlat) / size.x, d.z * tFlat / depth);
    cell = d.y < 0.0 ? 6.0 : 7.0;
  }
  at = clamp(clamp(at, 0.0, 1.0), vec2(0.5 / 32.0), vec2(1.0 - 0.5 / 32.0));
  vec2 uv = vec2((cell + at.x) / 8.0, at.y);
  vec2 g = vec2(0.125, 1.0);
  vec3 room = textureGrad(wgRooms, uv, dFdx(pane) * g, dFdy(pane) * g).rgb;
  if ((float(wgMix8(tint, 167)) + 0.5) / 256.0 < wgInterior.y) {
    if ((float(wgMix8(tint, 60)) + 0.5) / 256.0 < 0.375) {
      room = mix(vec3(0.88, 0.88, 0.86), room, 0.45);
    } else {
      float lowered = 0.2 + 0.6 * float(wgMix8(tint, 210)) / 255.0;
      if (pane.y > 1.0 - lowered) room = vec3(0.78, 0.72, 0.6);
    }
  }
  float fade = smoothstep(0.8 * wgInterior.z, wgInterior.z, length(vWgWorld - cameraPosition));
  return mix(room, wgRoomMean, fade);
}
#endif
#endif
`;

// Which pane this fragment lies on, once for the mirror, the glow and the reflection.
const PANE = /* glsl */ `
  float wgGroupByte = floor(vWgKey.y + 0.5);
  bool wgMirrorPane = wgGroupByte >= 8.0;
`;

const MIRROR_BODY = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0
${PANE}
  if (wgMirrorPane) {
    diffuseColor.rgb = wgLinear(wgMirrorTint);
    metalnessFactor = wgMirror.x;
    roughnessFactor = wgMirror.y;
  }
#endif
`;

const EMISSIVE_BODY = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0
{
  float wgMask = 1.0;
  #ifdef USE_EMISSIVEMAP
    wgMask = emissiveColor.r;
  #endif
  int wgGroup = min(int(mod(wgGroupByte, 8.0)), ${GROUPS - 1});
  float wgSeed = floor(vWgKey.x + 0.5);
  int wgTintByte = int(vWgKey.z + 0.5);
  bool wgLit = (wgSeed + 0.5) / 256.0 < wgShare(wgGroup, wgHour);
  vec3 wgTintColour = wgTint(float(wgTintByte));
  vec3 wgEmission = wgLit ? wgTintColour * wgGlow * wgMask : vec3(0.0);
  #if WINDOW_GLASS_LEVEL > 1 && defined(WINDOW_GLASS_ROOMS)
    vec3 wgRoomColour = wgRoom(wgTintByte);
    vec3 wgInside = wgRoomColour * wgInteriorLight;
    if (wgLit) wgInside += wgTintColour * wgGlow * wgRoomColour / wgRoomMeanLuminance;
    wgEmission = wgInside * wgMask;
  #endif
  if (wgMirrorPane && !wgLit) wgEmission = vec3(0.0);
  totalEmissiveRadiance = wgEmission;
}
#endif
`;

const REFLECTION_BODY = /* glsl */ `
#if WINDOW_GLASS_LEVEL > 0 && defined(RE_IndirectSpecular)
{
  vec3 wgView = normalize(vWgWorld - cameraPosition);
  vec3 wgR = reflect(wgView, normalize(vWgNormal));
  float wgRough = wgMirrorPane ? wgMirror.y : wgReflection.y;
  radiance += wgLinear(wgSky(wgR, wgRough)) * wgReflection.x;
}
#endif
`;
