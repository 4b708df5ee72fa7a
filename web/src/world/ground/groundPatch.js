// The terrain tiles' material: the standard lit material with a patch that turns a tile's cover
// class codes into colour. Each ground detail level compiles its own program: plain bilinear
// blending at "off"; warped, sharpened cover edges, headland, large-scale tint and distant ground
// from "low"; close detail with relief and worn shoulders beside the ways from "standard".

import * as THREE from 'three';
import { COVER_CLASSES } from '../sky/looks.js';
import { patchRiderShadowMask } from '../sky/riderShadow.js';
import { tile_frame } from '../build/tileSurface.js';
import { RASTER_CAP, RASTER_STEP_M } from '../build/cover.js';
import { DETAIL_KINDS, DETAIL_RECIPES, detailArrayTexture, groundNoiseTexture } from './detailTextures.js';
import { GROUND_DETAIL_FADE_M } from '../tiers.js';
import { DETAIL_FROM, DISTANT_FROM_M, DISTANT_FULL_M, EDGES_FROM, groundLevelOf, groundTierOf } from './levels.js';

export const COVER_CELLS = 40;
export const GRASS = COVER_CLASSES.indexOf('grass');
export const PAVED = COVER_CLASSES.indexOf('paved');
export const TERRAIN = Object.freeze({ roughness: 0.95, metalness: 0, arenaPavedRoughness: 0.22, arenaPavedMetalness: 0.65 });

// Macro-variation weights and detail kinds, by class code.
export const MACRO_WEIGHT = Object.freeze({ water: 0, wetland: 1, forest: 0.5, scrub: 1, grass: 1, farmland: 0.6, bare: 0.3, rock: 0.3, schist: 0.3, snow: 0, built: 0.6, paved: 0, sand: 0.3, lawn: 0.2 });
export const DETAIL_OF_CLASS = Object.freeze({ wetland: 'meadow', scrub: 'meadow', grass: 'meadow', built: 'meadow', lawn: 'meadow', farmland: 'soil', bare: 'gravel', sand: 'sand', forest: 'litter', rock: 'rock', schist: 'schist', paved: 'aggregate' });
// The distant colours (sRGB 0-255), each with the class whose look it follows.
export const DISTANT_COLOURS = Object.freeze([
  ['broadleaf', [70, 92, 44], 'forest'],
  ['conifer', [34, 54, 38], 'forest'],
  ['rockDark', [118, 112, 104], 'rock'],
  ['rockLight', [150, 146, 138], 'rock'],
  ['snowShade', [214, 220, 230], 'snow'],
  ['snowLit', [240, 242, 245], 'snow'],
  ['bareDark', [128, 118, 100], 'bare'],
  ['bareLight', [160, 150, 128], 'bare'],
]);
// The distant noise's salts: crowns, clumps, conifer share, stone.
const DISTANT_SALTS = [0x1b873593, 0x2c1b3c6d, 0x297a2d39, 0x3c6ef372];

// The distant ground's cell hash, exact for any integer cell however far from the origin.
export function distant_hash(x, y, salt = 0) {
  let h = (Math.imul(x, 0x8da6b343) + Math.imul(y, 0xd8163841) + salt) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  h = Math.imul(h, 0x7feb352d) >>> 0;
  h = (h ^ (h >>> 15)) >>> 0;
  h = Math.imul(h, 0x846ca68b) >>> 0;
  h = (h ^ (h >>> 16)) >>> 0;
  return (h >>> 8) / 16777216;
}

export const DISTANT_HASH_GLSL = /* glsl */ `
float groundCellHash(ivec2 c, uint salt) {
  uint h = uint(c.x) * 0x8da6b343u + uint(c.y) * 0xd8163841u + salt;
  h ^= h >> 16u; h *= 0x7feb352du; h ^= h >> 15u; h *= 0x846ca68bu; h ^= h >> 16u;
  return float(h >> 8u) / 16777216.0;
}
`;

// Palette, distant colours and textures every terrain material shares.
export const groundUniforms = {
  coverPalette: { value: COVER_CLASSES.map(() => new THREE.Color()) },
  distantColours: { value: DISTANT_COLOURS.map(() => new THREE.Color()) },
  groundNoise: { value: null },
  groundDetail: { value: null },
};

const glslFloats = (values) => values.map((v) => v.toFixed(4)).join(', ');
const classList = (names) => names.map((n) => COVER_CLASSES.indexOf(n));
const isAny = (codes) => codes.map((c) => `k == ${c}`).join(' || ');

const fragmentPars = /* glsl */ `
uniform vec3 coverPalette[14];
uniform vec3 distantColours[8];
uniform sampler2D groundNoise;
uniform vec2 coverOrigin;
uniform float coverCell;
uniform vec2 tileOrigin;
uniform float tileSpan;
uniform sampler2D wayEdge;
uniform float wayEdgeOn;
uniform float detailReach;
#if GROUND_LEVEL >= ${DETAIL_FROM}
uniform highp sampler2DArray groundDetail;
#endif
varying vec3 vGroundWorld;
const float MACRO[14] = float[14](${glslFloats(COVER_CLASSES.map((n) => MACRO_WEIGHT[n]))});
const int DETAIL_OF[14] = int[14](${COVER_CLASSES.map((n) => (DETAIL_OF_CLASS[n] ? DETAIL_KINDS.indexOf(DETAIL_OF_CLASS[n]) : -1)).join(', ')});
const float DETAIL_REPEAT[8] = float[8](${glslFloats(DETAIL_KINDS.map((k) => DETAIL_RECIPES[k].repeatM))});
${DISTANT_HASH_GLSL}
int coverAt(ivec2 c) {
#ifdef USE_MAP
  ivec2 at = clamp(c, ivec2(0), ivec2(${COVER_CELLS - 1}));
  int k = int(texelFetch(map, at, 0).r * 255.0 + 0.5);
  return k > 13 ? ${GRASS} : k;
#else
  return ${GRASS};
#endif
}
bool coverExact(int k) { return k == 0 || k == ${PAVED}; }
float groundValueNoise(vec2 p, uint salt) {
  vec2 i = floor(p);
  vec2 f = p - i;
  f = f * f * (3.0 - 2.0 * f);
  ivec2 c = ivec2(i);
  float a = groundCellHash(c, salt);
  float b = groundCellHash(c + ivec2(1, 0), salt);
  float d = groundCellHash(c + ivec2(0, 1), salt);
  float e = groundCellHash(c + ivec2(1, 1), salt);
  return mix(mix(a, b, f.x), mix(d, e, f.x), f.y);
}
// A variation that fades to its middle far away and where a pixel spans much of its wavelength.
float groundVary(float v, float wavelength, float dist, float footprint) {
  float keep = (1.0 - smoothstep(1400.0, 2600.0, dist)) * (1.0 - smoothstep(0.25 * wavelength, 0.5 * wavelength, footprint));
  return mix(0.5, v, keep);
}
`;

const coverColour = /* glsl */ `
  vec2 gp = vGroundWorld.xz;
  float gDist = length(vGroundWorld - cameraPosition);
  vec2 gpDx = dFdx(gp);
  vec2 gpDy = dFdy(gp);
  float groundFootprint = max(length(gpDx), length(gpDy));
  float groundBump = 0.0;
  float groundDistantWeight = 0.0;
  int codes[8];
  float wts[8];
  vec2 cc = (gp - coverOrigin) / coverCell - 0.5;
  ivec2 c0 = ivec2(floor(cc));
  vec2 cf = cc - floor(cc);
  vec4 bw = vec4((1.0 - cf.x) * (1.0 - cf.y), cf.x * (1.0 - cf.y), (1.0 - cf.x) * cf.y, cf.x * cf.y);
  codes[0] = coverAt(c0); codes[1] = coverAt(c0 + ivec2(1, 0)); codes[2] = coverAt(c0 + ivec2(0, 1)); codes[3] = coverAt(c0 + ivec2(1, 1));
  for (int i = 4; i < 8; i++) { codes[i] = ${GRASS}; wts[i] = 0.0; }
  float exactShare = 0.0;
#if GROUND_LEVEL < ${EDGES_FROM}
  for (int i = 0; i < 4; i++) wts[i] = bw[i];
#else
  for (int i = 0; i < 4; i++) { wts[i] = coverExact(codes[i]) ? bw[i] : 0.0; exactShare += wts[i]; }
  // Land is looked up at a warped position, kept still near the tile's edges.
  vec2 tuv = (gp - tileOrigin) / tileSpan;
  float keep = clamp(min(min(tuv.x, 1.0 - tuv.x), min(tuv.y, 1.0 - tuv.y)) * tileSpan / 7.0, 0.0, 1.0);
  vec2 warp = (texture2D(groundNoise, gp / 61.0).rg - 0.5) * 14.0 * keep / coverCell;
  vec2 wc = cc + warp;
  ivec2 w0 = ivec2(floor(wc));
  vec2 wf = wc - floor(wc);
  vec4 ww = vec4((1.0 - wf.x) * (1.0 - wf.y), wf.x * (1.0 - wf.y), (1.0 - wf.x) * wf.y, wf.x * wf.y);
  codes[4] = coverAt(w0); codes[5] = coverAt(w0 + ivec2(1, 0)); codes[6] = coverAt(w0 + ivec2(0, 1)); codes[7] = coverAt(w0 + ivec2(1, 1));
  float land = 0.0;
  // The land's plain shares, before sharpening: headland follows them.
  float plainLand[4] = float[4](0.0, 0.0, 0.0, 0.0);
  for (int i = 4; i < 8; i++) { wts[i] = coverExact(codes[i]) ? 0.0 : ww[i - 4]; land += wts[i]; }
  if (land <= 0.0) {
    for (int i = 4; i < 8; i++) { codes[i] = codes[i - 4]; wts[i] = coverExact(codes[i]) ? 0.0 : bw[i - 4]; land += wts[i]; }
  }
  if (land > 0.0) {
    for (int i = 4; i < 8; i++) { wts[i] /= land; plainLand[i - 4] = wts[i]; }
    vec4 fine = texture2D(groundNoise, gp / 7.0);
    float sharp[4];
    float sharpSum = 0.0;
    for (int i = 4; i < 8; i++) {
      float cls = 0.0;
      for (int j = 4; j < 8; j++) if (codes[j] == codes[i]) cls += wts[j];
      float s = cls > 0.0 ? clamp(cls + (fine[codes[i] % 4] - 0.5) * 0.35, 0.0, 1.0) : 0.0;
      sharp[i - 4] = cls > 0.0 ? s * s * s * s * wts[i] / cls : 0.0;
      sharpSum += sharp[i - 4];
    }
    if (sharpSum > 0.0) for (int i = 4; i < 8; i++) wts[i] = sharp[i - 4] / sharpSum;
    for (int i = 4; i < 8; i++) wts[i] *= 1.0 - exactShare;
  }
#endif
  vec3 groundColour = vec3(0.0);
  for (int i = 0; i < 8; i++) groundColour += coverPalette[codes[i]] * wts[i];
#if GROUND_LEVEL >= ${EDGES_FROM}
  {
    // Grass and farmland as shares of the land.
    float g = 0.0;
    float f = 0.0;
    float macro = 0.0;
    for (int i = 0; i < 8; i++) macro += MACRO[codes[i]] * wts[i];
    for (int i = 4; i < 8; i++) {
      if (codes[i] == ${GRASS}) g += plainLand[i - 4];
      if (codes[i] == ${COVER_CLASSES.indexOf('farmland')}) f += plainLand[i - 4];
    }
    float headland = (1.0 - smoothstep(0.0, 0.25, abs(g - f))) * smoothstep(0.0, 0.125, min(g, f)) * (1.0 - exactShare);
    groundColour *= mix(vec3(1.0), vec3(1.12, 1.05, 0.82), headland * 0.6);
    float lush = texture2D(groundNoise, gp / 190.0).r * 0.6 + texture2D(groundNoise, gp / 53.0).g * 0.4;
    float bright = texture2D(groundNoise, gp / 23.0 + 0.5).b;
    vec3 tint = mix(vec3(0.82, 0.95, 0.86), vec3(1.16, 1.08, 0.74), smoothstep(0.3, 0.7, lush)) * (0.9 + 0.2 * bright);
    groundColour *= mix(vec3(1.0), tint, macro);
  }
#endif
#if GROUND_LEVEL >= ${DETAIL_FROM}
  if (wayEdgeOn > 0.5) {
    vec2 tuvEdge = (gp - tileOrigin) / tileSpan;
    float clearance = texture2D(wayEdge, tuvEdge).r * 255.0 * ${RASTER_STEP_M.toFixed(3)};
    float soft = 0.0;
    for (int i = 0; i < 8; i++) { int k = codes[i]; if (${isAny(classList(['grass', 'scrub', 'wetland', 'farmland', 'forest']))}) soft += wts[i]; }
    float shoulder = (1.0 - smoothstep(0.6, 1.7, clearance)) * soft;
    groundColour = mix(groundColour, diffuse * coverPalette[${COVER_CLASSES.indexOf('bare')}], shoulder * 0.85);
  }
  {
    float kw[8];
    for (int k = 0; k < 8; k++) kw[k] = 0.0;
    for (int i = 0; i < 8; i++) { int k = DETAIL_OF[codes[i]]; if (k >= 0) kw[k] += wts[i]; }
    vec3 tint = vec3(1.0);
    float height = 0.5;
    mat2 turn = mat2(cos(0.83), sin(0.83), -sin(0.83), cos(0.83));
    for (int k = 0; k < 8; k++) {
      if (kw[k] <= 0.001) continue;
      float rep = DETAIL_REPEAT[k];
      vec2 q2 = turn * gp / (rep * 2.63) + 0.37;
      vec4 a = textureGrad(groundDetail, vec3(gp / rep, float(k)), gpDx / rep, gpDy / rep);
      vec4 b = textureGrad(groundDetail, vec3(q2, float(k)), turn * gpDx / (rep * 2.63), turn * gpDy / (rep * 2.63));
      vec4 s = mix(a, b, 0.42);
      tint += (s.rgb * 2.0 - 1.0) * kw[k];
      height += (s.a - 0.5) * kw[k] * (k == 7 ? 0.0 : 1.0);
    }
    float fade = 1.0 - 0.5 * smoothstep(detailReach, detailReach + ${GROUND_DETAIL_FADE_M.toFixed(1)}, gDist);
    groundColour *= mix(vec3(1.0), tint, 0.35 * fade);
    groundBump = height * 0.021 * fade;
  }
#endif
#if GROUND_LEVEL >= ${EDGES_FROM} && !defined(NO_DISTANT_GROUND)
  groundDistantWeight = smoothstep(${DISTANT_FROM_M.toFixed(1)}, ${DISTANT_FULL_M.toFixed(1)}, gDist);
  if (groundDistantWeight > 0.0) {
    float fs = 0.0, rs = 0.0, ss = 0.0, bs = 0.0, ms = 0.0;
    for (int i = 0; i < 8; i++) {
      int k = codes[i];
      float w = wts[i];
      if (k == ${COVER_CLASSES.indexOf('forest')}) fs += w;
      else if (k == ${COVER_CLASSES.indexOf('rock')}) rs += w;
      else if (k == ${COVER_CLASSES.indexOf('snow')}) ss += w;
      else if (k == ${COVER_CLASSES.indexOf('bare')}) bs += w;
      else if (${isAny(classList(['wetland', 'scrub', 'grass', 'farmland', 'built']))}) ms += w;
    }
    fs *= smoothstep(400.0, 2000.0, gDist);
#if GROUND_LEVEL >= ${DETAIL_FROM}
    float crowns = groundVary(groundValueNoise(gp / 9.0, ${DISTANT_SALTS[0]}u), 9.0, gDist, groundFootprint);
    float clumps = groundVary(groundValueNoise(gp / 35.0, ${DISTANT_SALTS[1]}u), 35.0, gDist, groundFootprint);
    float conifer = smoothstep(0.35, 0.65, groundVary(groundValueNoise(gp / 140.0, ${DISTANT_SALTS[2]}u), 140.0, gDist, groundFootprint));
    float stone = groundVary(groundValueNoise(gp / 22.0, ${DISTANT_SALTS[3]}u), 22.0, gDist, groundFootprint);
#else
    float crowns = 0.5;
    float clumps = 0.5;
    float conifer = 0.5;
    float stone = 0.5;
#endif
    float shade = 0.62 + 0.55 * crowns * (0.7 + 0.6 * clumps);
    vec3 canopy = mix(distantColours[0], distantColours[1], conifer) * shade;
    vec3 rockC = mix(distantColours[2], distantColours[3], stone);
    vec3 snowC = mix(distantColours[4], distantColours[5], stone);
    vec3 bareC = mix(distantColours[6], distantColours[7], stone);
    float lum = dot(groundColour, vec3(0.2126, 0.7152, 0.0722));
    vec3 meadowC = mix(groundColour, lum * vec3(200.0, 205.0, 160.0) / 255.0 * 1.6, 0.35);
    vec3 far = groundColour * (1.0 - fs - rs - ss - bs - ms) + canopy * fs + rockC * rs + snowC * ss + bareC * bs + meadowC * ms;
    groundColour = mix(groundColour, far, groundDistantWeight);
  }
#endif
#ifdef USE_MAP
  diffuseColor.rgb *= groundColour;
#else
  diffuseColor.rgb = groundColour;
#endif
`;

// The height's screen-space slope bends the normal, by the surface's own derivatives.
export const BUMP_GLSL = /* glsl */ `
vec3 groundBent(vec3 n, float h) {
  vec3 sx = dFdx(-vViewPosition);
  vec3 sy = dFdy(-vViewPosition);
  vec3 r1 = cross(sy, n);
  vec3 r2 = cross(n, sx);
  float det = dot(sx, r1);
  vec3 grad = sign(det) * (dFdx(h) * r1 + dFdy(h) * r2);
  return normalize(abs(det) * n - grad);
}
`;

const normalPatch = /* glsl */ `
#include <normal_fragment_maps>
#if GROUND_LEVEL >= ${EDGES_FROM} && !defined(NO_DISTANT_GROUND) && !defined(FLAT_SHADED)
  {
    vec3 faceNormal = normalize(cross(dFdx(vViewPosition), dFdy(vViewPosition)));
    normal = normalize(mix(faceNormal, normal, groundDistantWeight));
  }
#endif
#if GROUND_LEVEL >= ${DETAIL_FROM}
  normal = groundBent(normal, groundBump);
#endif
`;

function coverTexture(cover) {
  const codes = new Uint8Array(COVER_CELLS * COVER_CELLS);
  for (let i = 0; i < codes.length; i++) {
    const k = cover.classes[i];
    codes[i] = Number.isInteger(k) && k >= 0 && k < COVER_CLASSES.length ? k : GRASS;
  }
  const texture = new THREE.DataTexture(codes, COVER_CELLS, COVER_CELLS, THREE.RedFormat, THREE.UnsignedByteType);
  texture.name = 'cover-classes';
  texture.magFilter = THREE.NearestFilter;
  texture.minFilter = THREE.NearestFilter;
  texture.generateMipmaps = false;
  texture.needsUpdate = true;
  return texture;
}

function rasterTexture(raster) {
  const texture = new THREE.DataTexture(raster.data, raster.size, raster.size, THREE.RedFormat, THREE.UnsignedByteType);
  texture.name = 'way-edge';
  texture.magFilter = THREE.LinearFilter;
  texture.minFilter = THREE.LinearFilter;
  texture.generateMipmaps = false;
  texture.needsUpdate = true;
  return texture;
}

const EMPTY_EDGE = new THREE.DataTexture(new Uint8Array([RASTER_CAP]), 1, 1, THREE.RedFormat, THREE.UnsignedByteType);
EMPTY_EDGE.needsUpdate = true;

// The ground patch's program key for a level and distant ground.
export const groundProgramKey = (level, distant = true) => `|cover-palette|ground-detail:${groundLevelOf(level)}${distant ? '' : '|no-distant-ground'}`;

// A terrain tile's material: tile is the terrain record, cover its cover tile (or none).
export function terrainMaterial({ tile, cover = null, level = 'standard', arena = false } = {}) {
  const allPaved = arena && cover !== null && Array.from(cover.classes).every((k) => k === PAVED);
  const material = new THREE.MeshStandardMaterial({
    name: 'terrain',
    color: 0xffffff,
    roughness: allPaved ? TERRAIN.arenaPavedRoughness : TERRAIN.roughness,
    metalness: allPaved ? TERRAIN.arenaPavedMetalness : TERRAIN.metalness,
  });
  if (cover) material.map = coverTexture(cover);
  const frame = tile ? tile_frame(tile) : { size: COVER_CELLS * 4, minX: 0, minZ: 0 };
  const cell = cover?.cell_m ?? frame.size / COVER_CELLS;
  const own = {
    coverOrigin: { value: cover ? new THREE.Vector2(cover.tile_x * COVER_CELLS * cell, cover.tile_z * COVER_CELLS * cell) : new THREE.Vector2(frame.minX, frame.minZ) },
    coverCell: { value: cell },
    tileOrigin: { value: new THREE.Vector2(frame.minX, frame.minZ) },
    tileSpan: { value: frame.size },
    wayEdge: { value: EMPTY_EDGE },
    wayEdgeOn: { value: 0 },
    detailReach: { value: 0 },
  };
  const state = { level: 0, distant: true };
  material.userData.ground = state;
  material.userData.groundUniforms = own;

  material.onBeforeCompile = (shader) => {
    Object.assign(shader.uniforms, groundUniforms, own);
    const defines = `#define GROUND_LEVEL ${state.level}\n${state.distant ? '' : '#define NO_DISTANT_GROUND\n'}`;
    shader.vertexShader = shader.vertexShader
      .replace('#include <common>', '#include <common>\nvarying vec3 vGroundWorld;')
      .replace('#include <project_vertex>', '#include <project_vertex>\nvGroundWorld = (modelMatrix * vec4(transformed, 1.0)).xyz;');
    shader.fragmentShader = defines + shader.fragmentShader
      .replace('#include <map_pars_fragment>', `#include <map_pars_fragment>\n${fragmentPars}\n${BUMP_GLSL}`)
      .replace('#include <map_fragment>', coverColour)
      .replace('#include <normal_fragment_maps>', normalPatch);
  };
  material.customProgramCacheKey = () => groundProgramKey(state.level, state.distant);

  material.setLevel = (value) => {
    const n = groundLevelOf(value);
    if (n === state.level && material.userData.levelSet) return;
    material.userData.levelSet = true;
    state.level = n;
    own.detailReach.value = groundTierOf(n).detailReachM;
    material.flatShading = !(state.distant && n >= EDGES_FROM);
    if (n >= DETAIL_FROM) groundUniforms.groundDetail.value = detailArrayTexture();
    material.needsUpdate = true;
  };
  material.setDistantGround = (on) => {
    state.distant = on !== false;
    material.flatShading = !(state.distant && state.level >= EDGES_FROM);
    material.needsUpdate = true;
  };
  // A way-edge raster as the cover job delivers it ({ data, size }), or none.
  material.setWayEdge = (raster) => {
    if (own.wayEdge.value !== EMPTY_EDGE) own.wayEdge.value.dispose();
    own.wayEdge.value = raster ? rasterTexture(raster) : EMPTY_EDGE;
    own.wayEdgeOn.value = raster ? 1 : 0;
  };
  material.addEventListener('dispose', () => material.setWayEdge(null));

  groundUniforms.groundNoise.value = groundNoiseTexture();
  material.setLevel(level);
  patchRiderShadowMask(material);
  return material;
}

// The detail textures' anisotropy for a level, at most `cap`.
export function useLevel(level, cap = Infinity) {
  const n = groundLevelOf(level);
  if (n < DETAIL_FROM) return;
  const texture = detailArrayTexture();
  const anisotropy = Math.min(groundTierOf(n).anisotropy, cap);
  if (texture.anisotropy !== anisotropy) {
    texture.anisotropy = anisotropy;
    texture.needsUpdate = true;
  }
}

const linear = (rgb) => new THREE.Color().setRGB(rgb[0] / 255, rgb[1] / 255, rgb[2] / 255, THREE.SRGBColorSpace);

// The cover palette and distant colours from a look. water: the water bed's colour, or none for
// the table's; paved: a pack's paved ground, or none.
export function setPalette(look, { base, water = null, paved = null }) {
  COVER_CLASSES.forEach((name, i) => {
    const rgb = name === 'water' && water ? water : name === 'paved' && paved ? paved : look.coverPalette[name];
    groundUniforms.coverPalette.value[i].setRGB(rgb[0], rgb[1], rgb[2]);
  });
  DISTANT_COLOURS.forEach(([, srgb, cls], i) => {
    const c = linear(srgb);
    const ratio = look.coverPalette[cls].map((v, ch) => v / base[cls][ch]);
    groundUniforms.distantColours.value[i].setRGB(c.r * ratio[0], c.g * ratio[1], c.b * ratio[2]);
  });
}
