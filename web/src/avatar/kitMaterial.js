// The kit material: one standard material per shader key, painting each fragment in the colour of
// its strongest kit region, with the body's seams and parts, the jersey design, the frame finish,
// the rich skin and sewn garments, the robot finish and the rigid parts' surface relief.

import * as THREE from 'three';
import { KIT_REGIONS } from '../kit/catalogue.js';

export const REGION_COUNT = 14;
const R = Object.fromEntries(KIT_REGIONS.map((r, i) => [r, i]));

// Roughness and metalness per region for riders; helmet and glasses are fixed by the look.
const RIDER_FINISH = {
  jersey: [0.72, 0], sleeve: [0.72, 0], shorts: [0.6, 0], skin: [0.55, 0], sock: [0.85, 0], shoe: [0.5, 0],
  frame: [0.35, 0], component: [0.45, 0.2], tyre: [0.9, 0], metal: [0.3, 1], tape: [0.8, 0],
  helmet: [0.35, 0], liner: [0.8, 0], glasses: [0.2, 0.4],
};
// The pacer robot's own values; regions it does not list keep the rider's.
export const ROBOT_FINISH = {
  jersey: [0.34, 0], sleeve: [0.45, 0.05], shorts: [0.62, 0.12], skin: [0.3, 0.28], sock: [0.85, 0],
  shoe: [0.55, 0.05], helmet: [0.3, 0], liner: [0.08, 0], glasses: [0.6, 0],
};
export const ROBOT_GLASSES_GLOW = 0.12;
// Rest-pose heights of the body's seams (metres), as the models are built.
const NECK_SEAM_M = 1.44;
const SLEEVE_END_M = 0.23;
// Jersey panels take v 0 to 0.7 of the atlas, the sleeves 0.7 to 1.
const SLEEVE_V0 = 0.7;
const MAX_STRETCH = 3;
const LEG_GRIPPER_M = 0.025;
const HAIR_COLOUR = '#3b2a1e';
// Rest-pose height of the hairline, just above the brows.
const HAIRLINE_M = 1.7;

// The sewn garments (metres from their seam): bindings and grippers as [from, to], stitch rows.
export const GARMENT_SEWING = {
  collar: { band: [-0.002, 0.011], seam: 0.011, rows: [0.0135, 0.0165] },
  cuff: { band: [-0.002, 0.022], rows: [0.0245, 0.0275] },
  armhole: { flatlock: 0.003 },
  hem: { band: [-0.002, 0.018], rows: [0.0205] },
  leg: { band: [-0.002, 0.03], rows: [0.0325] },
  stitch: { width: 0.00035, dash: 0.0032, drawn: 0.62 },
};

// Surface relief codes (as the models carry them) and their shapes.
export const RELIEF = {
  wrap: { pitch: 0.02, step: 0.0012, crown: 0.001 },
  file: { across: 640, rows: 30, height: 0.00025, band: 0.17 },
  knobs: { round: 150, centre: 0.035, shoulder: 0.13, shoulderHalf: 0.03, height: 0.0025, groove: 0.72 },
};

const hexOf = (c) => `#${new THREE.Color(c).getHexString()}`;

// The parts of a palette and the options that decide a material, as one string.
export function shaderKey(palette, opts = {}) {
  const colours = KIT_REGIONS.map((r) => hexOf(palette[r] ?? '#ff00ff').slice(1)).join('');
  return [
    colours,
    `d=${opts.skinned ? palette.design ?? '' : ''}`,
    `f=${opts.skinned ? '' : palette.frameDesign ?? ''}`,
    `t=${palette.trim ?? ''}`,
    opts.skinned ? 'skinned' : 'rigid',
    opts.richSkin ? 'rich' : 'painted',
    opts.garments ? `garments-${opts.standing ? 'standing' : 'seated'}` : 'bare',
    opts.robot ? `robot=${palette.lights ?? palette.glasses ?? ''}` : 'rider',
    `px=${opts.atlasPx ?? 512}`,
    `s=${opts.stencil ?? 0}`,
  ].join('|');
}

const GLSL_COMMON = /* glsl */ `
varying vec4 vKitW0; varying vec4 vKitW1; varying vec4 vKitW2; varying vec4 vKitW3;
varying vec3 vKitRest;
varying vec2 vKitUv;
#ifdef KIT_BODY
varying vec3 vKitSeams; varying vec3 vKitParts; varying float vKitAround;
#endif
#ifdef KIT_RIGID
varying float vKitHeight; varying float vKitRelief;
#endif
#ifdef KIT_ROBOT
varying float vKitSpill;
#endif
`;

const GLSL_VERTEX = /* glsl */ `
attribute float _kit_region;
#ifdef KIT_BODY
attribute vec3 _kit_above_seams; attribute vec3 _kit_part_weights; attribute float _kit_around;
#endif
#ifdef KIT_RIGID
attribute float _bike_height; attribute float _bike_relief;
#endif
#ifdef KIT_ROBOT
attribute float _kit_spill;
#endif
vec4 kitOneHot(float base) {
  return vec4(1.0 - step(0.5, abs(_kit_region - base)), 1.0 - step(0.5, abs(_kit_region - base - 1.0)),
              1.0 - step(0.5, abs(_kit_region - base - 2.0)), 1.0 - step(0.5, abs(_kit_region - base - 3.0)));
}
`;

const GLSL_VERTEX_MAIN = /* glsl */ `
vKitW0 = kitOneHot(0.0); vKitW1 = kitOneHot(4.0); vKitW2 = kitOneHot(8.0); vKitW3 = kitOneHot(12.0);
vKitRest = position;
vKitUv = uv;
#ifdef KIT_BODY
vKitSeams = _kit_above_seams; vKitParts = _kit_part_weights; vKitAround = _kit_around;
#endif
#ifdef KIT_RIGID
vKitHeight = _bike_height; vKitRelief = _bike_relief;
#endif
#ifdef KIT_ROBOT
vKitSpill = _kit_spill;
#endif
`;

const GLSL_FRAGMENT = /* glsl */ `
uniform vec3 uKitColour[${REGION_COUNT}];
uniform vec2 uKitFinish[${REGION_COUNT}];
uniform vec3 uKitTrim;
uniform float uKitHasTrim;
#ifdef KIT_DESIGN
uniform sampler2D uKitDesign;
#endif
#ifdef KIT_FRAME
uniform sampler2D uKitFrameColour; uniform sampler2D uKitFrameFinish;
#endif
#ifdef KIT_GRADIENT
uniform float uKitStopH[4]; uniform vec3 uKitStopC[4]; uniform int uKitStops;
#endif
#ifdef KIT_RICH_SKIN
uniform sampler2D uKitSkinColour; uniform sampler2D uKitSkinMask;
#endif
#ifdef KIT_GARMENTS
uniform sampler2D uKitFolds;
#endif
#ifdef KIT_ROBOT
uniform float uKitLamps; uniform vec3 uKitSky; uniform vec3 uKitLampColour;
#endif
float kitRegion() {
  float best = -1.0; float region = 0.0;
  vec4 w[4]; w[0] = vKitW0; w[1] = vKitW1; w[2] = vKitW2; w[3] = vKitW3;
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 4; j++) {
      float v = w[i][j];
      if (v > best && i * 4 + j < ${REGION_COUNT}) { best = v; region = float(i * 4 + j); }
    }
  }
  return region;
}
// Metres per unit of u and of v at this fragment, from the screen-space derivatives.
vec2 kitMetresPerUv() {
  vec2 a = dFdx(vKitUv); vec2 b = dFdy(vKitUv);
  vec3 pa = dFdx(vKitRest); vec3 pb = dFdy(vKitRest);
  float det = a.x * b.y - a.y * b.x;
  if (abs(det) < 1e-12) return vec2(0.0);
  vec3 dPdu = (pa * b.y - pb * a.y) / det;
  vec3 dPdv = (pb * a.x - pa * b.x) / det;
  return vec2(length(dPdu), length(dPdv));
}
vec3 kitBump(vec3 pos, vec3 n, float h) {
  vec3 sx = dFdx(pos); vec3 sy = dFdy(pos);
  vec3 r1 = cross(sy, n); vec3 r2 = cross(n, sx);
  float det = dot(sx, r1);
  vec3 grad = sign(det) * (dFdx(h) * r1 + dFdy(h) * r2);
  return normalize(abs(det) * n - grad);
}
// A dashed stitch row at distance d (metres) from its seam, running along x (metres).
float kitStitch(float d, float row, float along) {
  float line = 1.0 - step(${GARMENT_SEWING.stitch.width / 2}, abs(d - row));
  float dash = step(fract(along / ${GARMENT_SEWING.stitch.dash}), ${GARMENT_SEWING.stitch.drawn});
  return line * dash;
}
float kitRelief() {
#ifdef KIT_RIGID
  vec2 m = kitMetresPerUv();
  float code = floor(vKitRelief + 0.5);
  if (code == 1.0) {
    // Bar tape: a helix of overlapping wraps with a rounded crown.
    float phase = fract(vKitUv.x * m.x / ${RELIEF.wrap.pitch} + vKitUv.y);
    return ${RELIEF.wrap.step} * phase + ${RELIEF.wrap.crown} * sin(3.14159 * phase);
  }
  if (code == 2.0) {
    float across = fract(vKitUv.y * ${RELIEF.file.across}.0);
    float row = fract(vKitUv.x * ${RELIEF.file.rows}.0);
    return ${RELIEF.file.height} * step(abs(across - 0.5), ${RELIEF.file.band}) * step(0.5, row);
  }
  if (code == 3.0) {
    float a = fract(vKitUv.x * ${RELIEF.knobs.round}.0);
    float s = abs(vKitUv.y - 0.5);
    float centre = step(s, ${RELIEF.knobs.centre});
    float shoulder = step(abs(s - ${RELIEF.knobs.shoulder}), ${RELIEF.knobs.shoulderHalf});
    return ${RELIEF.knobs.height} * step(a, ${RELIEF.knobs.groove}) * max(centre, shoulder);
  }
#endif
  return 0.0;
}
`;

// Replaces the standard material's colour, roughness and metalness with the kit's.
const GLSL_COLOUR = /* glsl */ `
float kitR = kitRegion();
int kitI = int(kitR + 0.5);
vec3 kitCol = uKitColour[kitI];
vec2 kitFin = uKitFinish[kitI];
#ifdef KIT_BODY
if (kitI <= ${R.sock} && kitI != ${R.shoe}) {
  float trunk = 1.0 - vKitParts.x - vKitParts.y - vKitParts.z;
  float most = max(max(vKitParts.x, vKitParts.y), max(vKitParts.z, trunk));
  bool print = false;
  if (most == vKitParts.y || most == vKitParts.z) { kitI = ${R.skin}; }
  else if (most == vKitParts.x) { kitI = ${R.sleeve}; print = true; }
  else if (vKitSeams.x >= 0.0) { kitI = ${R.jersey}; print = true; }
  else if (vKitSeams.y >= 0.0) { kitI = ${R.shorts}; }
  else if (vKitSeams.z >= 0.0) { kitI = ${R.skin}; }
  else { kitI = ${R.sock}; }
  kitCol = uKitColour[kitI];
  kitFin = uKitFinish[kitI];
  if (kitI == ${R.shorts} && uKitHasTrim > 0.5 && vKitSeams.y < ${LEG_GRIPPER_M}) kitCol = uKitTrim;
#ifdef KIT_DESIGN
  if (print) {
    vec2 m = kitMetresPerUv();
    float lo = min(m.x, m.y); float hi = max(m.x, m.y);
    if (lo > 0.0 && hi / lo <= ${MAX_STRETCH}.0) {
      vec4 d = texture2D(uKitDesign, vKitUv);
      kitCol = mix(kitCol, d.rgb, d.a);
    }
  }
#endif
}
#endif
#ifdef KIT_FRAME
if (kitI == ${R.frame}) {
#ifdef KIT_GRADIENT
  float h = vKitHeight;
  vec3 g = uKitStopC[0];
  for (int i = 1; i < 4; i++) {
    if (i < uKitStops) g = mix(g, uKitStopC[i], clamp((h - uKitStopH[i - 1]) / max(1e-4, uKitStopH[i] - uKitStopH[i - 1]), 0.0, 1.0));
  }
  kitCol = g;
#endif
  vec4 decal = texture2D(uKitFrameColour, vKitUv);
  kitCol = mix(kitCol, decal.rgb, decal.a);
  vec4 fin = texture2D(uKitFrameFinish, vKitUv);
  kitFin = vec2(1.0 - fin.r, fin.g);
}
#endif
#ifdef KIT_RICH_SKIN
if (kitI == ${R.skin}) {
  vec3 tone = texture2D(uKitSkinColour, vKitUv).rgb;
  vec4 mask = texture2D(uKitSkinMask, vKitUv);
  kitCol = kitCol * (0.55 + 0.55 * tone) * (1.0 + 0.12 * mask.g * vec3(0.6, -0.1, -0.2));
  kitFin.x = clamp(kitFin.x - 0.15 * mask.r, 0.2, 1.0);
}
#endif
#ifdef KIT_GARMENTS
{
  // Sewing: bindings in the trim colour, stitch rows in a darker thread.
  float seam = 0.0; float band = 0.0;
  float along = vKitAround * 0.12;
  float collar = ${NECK_SEAM_M} - vKitRest.y;
  if (collar > ${GARMENT_SEWING.collar.band[0]} && collar < ${GARMENT_SEWING.collar.band[1]}) band = 1.0;
  seam = max(seam, kitStitch(collar, ${GARMENT_SEWING.collar.seam}, along));
  ${GARMENT_SEWING.collar.rows.map((r) => `seam = max(seam, kitStitch(collar, ${r}, along));`).join(' ')}
  if (kitI == ${R.sleeve}) {
    float cuff = ${SLEEVE_END_M} * (1.0 - clamp((vKitUv.y - ${SLEEVE_V0}) / ${1 - SLEEVE_V0}, 0.0, 1.0));
    if (cuff > ${GARMENT_SEWING.cuff.band[0]} && cuff < ${GARMENT_SEWING.cuff.band[1]}) band = 1.0;
    ${GARMENT_SEWING.cuff.rows.map((r) => `seam = max(seam, kitStitch(cuff, ${r}, along));`).join(' ')}
    float armhole = ${SLEEVE_END_M} - cuff;
    seam = max(seam, kitStitch(armhole, ${GARMENT_SEWING.armhole.flatlock}, along));
    seam = max(seam, kitStitch(-armhole, -${GARMENT_SEWING.armhole.flatlock}, along));
  }
  float side = abs(abs(vKitAround) - 1.5708) * 0.15;
  if (kitI == ${R.jersey} || kitI == ${R.shorts}) seam = max(seam, kitStitch(side, 0.0, vKitRest.y));
  if (kitI == ${R.jersey}) {
    float hem = vKitSeams.x;
    if (hem > ${GARMENT_SEWING.hem.band[0]} && hem < ${GARMENT_SEWING.hem.band[1]}) band = 1.0;
    ${GARMENT_SEWING.hem.rows.map((r) => `seam = max(seam, kitStitch(hem, ${r}, along));`).join(' ')}
    // The zip down the front.
    if (vKitRest.z > 0.0 && abs(vKitRest.x) < 0.004) kitCol = mix(kitCol, vec3(0.08), 0.85);
  }
  if (kitI == ${R.shorts}) {
    float leg = vKitSeams.y;
    if (leg > ${GARMENT_SEWING.leg.band[0]} && leg < ${GARMENT_SEWING.leg.band[1]}) band = 1.0;
    ${GARMENT_SEWING.leg.rows.map((r) => `seam = max(seam, kitStitch(leg, ${r}, along));`).join(' ')}
  }
  if (band > 0.5 && uKitHasTrim > 0.5) kitCol = uKitTrim;
  kitCol = mix(kitCol, kitCol * 0.55, seam);
}
#endif
diffuseColor.rgb = kitCol;
`;

const GLSL_NORMAL = /* glsl */ `
#ifdef KIT_RIGID
normal = kitBump(-vViewPosition, normal, kitRelief());
#endif
#ifdef KIT_GARMENTS
{
  vec3 fold = texture2D(uKitFolds, vKitUv).xyz * 2.0 - 1.0;
  normal = normalize(normal + 0.35 * vec3(fold.xy, 0.0));
}
#endif
`;

const GLSL_EMISSIVE = /* glsl */ `
#ifdef KIT_ROBOT
{
  vec3 lamp = uKitLampColour;
  vec3 hue = lamp / max(1e-4, max(lamp.r, max(lamp.g, lamp.b)));
  if (kitI == ${R.glasses}) totalEmissiveRadiance += mix(lamp * ${ROBOT_GLASSES_GLOW}, hue, uKitLamps);
  else totalEmissiveRadiance += hue * vKitSpill * uKitLamps * 0.5;
  if (kitI == ${R.skin}) {
    float grazing = pow(1.0 - abs(dot(normal, normalize(vViewPosition))), 3.0);
    totalEmissiveRadiance += uKitSky * grazing * 0.6;
  }
}
#endif
`;

function colourArray(palette) {
  return KIT_REGIONS.map((r) => new THREE.Color(palette[r] ?? '#ff00ff'));
}

function finishArray(robot) {
  return KIT_REGIONS.map((r) => {
    const [rough, metal] = (robot ? ROBOT_FINISH[r] : null) ?? RIDER_FINISH[r];
    return new THREE.Vector2(rough, metal);
  });
}

// A new kit material. `textures` holds what its defines need: design, frameColour, frameFinish,
// skinColour, skinMask, folds; `gradient` the frame's stops [{ height_m, colour }].
export function makeKitMaterial(palette, opts = {}, textures = {}, gradient = null) {
  const defines = {};
  if (opts.skinned) defines.KIT_BODY = '';
  else defines.KIT_RIGID = '';
  if (opts.skinned && textures.design) defines.KIT_DESIGN = '';
  if (!opts.skinned && textures.frameColour) defines.KIT_FRAME = '';
  if (!opts.skinned && textures.frameColour && gradient) defines.KIT_GRADIENT = '';
  if (opts.richSkin && textures.skinColour) defines.KIT_RICH_SKIN = '';
  if (opts.garments && textures.folds) defines.KIT_GARMENTS = '';
  if (opts.robot) defines.KIT_ROBOT = '';
  const uniforms = {
    uKitColour: { value: colourArray(palette) },
    uKitFinish: { value: finishArray(opts.robot) },
    uKitTrim: { value: new THREE.Color(palette.trim ?? palette.jersey ?? '#000000') },
    uKitHasTrim: { value: palette.trim ? 1 : 0 },
    uKitDesign: { value: textures.design ?? null },
    uKitFrameColour: { value: textures.frameColour ?? null },
    uKitFrameFinish: { value: textures.frameFinish ?? null },
    uKitStopH: { value: [0, 0, 0, 0] },
    uKitStopC: { value: [0, 1, 2, 3].map(() => new THREE.Color()) },
    uKitStops: { value: 0 },
    uKitSkinColour: { value: textures.skinColour ?? null },
    uKitSkinMask: { value: textures.skinMask ?? null },
    uKitFolds: { value: textures.folds ?? null },
    uKitLamps: { value: 0 },
    uKitLampColour: { value: new THREE.Color(palette.lights ?? palette.glasses ?? '#ffffff') },
    uKitSky: { value: new THREE.Color('#9cc7ee') },
  };
  if (gradient) {
    gradient.forEach((s, i) => {
      uniforms.uKitStopH.value[i] = s.height_m;
      uniforms.uKitStopC.value[i].set(s.colour);
    });
    uniforms.uKitStops.value = gradient.length;
  }
  const material = new THREE.MeshStandardMaterial({ roughness: 1, metalness: 1 });
  material.name = 'kit';
  material.defines = defines;
  material.userData.kitUniforms = uniforms;
  const key = Object.keys(defines).sort().join(',');
  material.customProgramCacheKey = () => `kit:${key}`;
  material.onBeforeCompile = (shader) => {
    Object.assign(shader.uniforms, uniforms);
    shader.vertexShader = `${GLSL_COMMON}${GLSL_VERTEX}${shader.vertexShader}`
      .replace('#include <begin_vertex>', `#include <begin_vertex>\n${GLSL_VERTEX_MAIN}`);
    shader.fragmentShader = `${GLSL_COMMON}${GLSL_FRAGMENT}${shader.fragmentShader}`
      .replace('#include <color_fragment>', `#include <color_fragment>\n${GLSL_COLOUR}`)
      .replace('#include <roughnessmap_fragment>', '#include <roughnessmap_fragment>\nroughnessFactor = kitFin.x;')
      .replace('#include <metalnessmap_fragment>', '#include <metalnessmap_fragment>\nmetalnessFactor = kitFin.y;')
      .replace('#include <normal_fragment_maps>', `#include <normal_fragment_maps>\n${GLSL_NORMAL}`)
      .replace('#include <emissivemap_fragment>', `#include <emissivemap_fragment>\n${GLSL_EMISSIVE}`);
  };
  return material;
}

// The hair, brows, lashes and eyes of the rich body: plain materials over their own textures.
export function richExtrasMaterial(name, textures) {
  if (name === 'hair') {
    const hair = new THREE.MeshStandardMaterial({ name, color: HAIR_COLOUR, map: textures['hair-colour'] ?? null, normalMap: textures['hair-normal'] ?? null, roughness: 0.6 });
    // The hair shell covers the whole head: keep the scalp, the sides above the ears and the nape.
    hair.onBeforeCompile = (shader) => {
      shader.vertexShader = `varying vec3 vHairRest;\n${shader.vertexShader}`.replace('#include <begin_vertex>', '#include <begin_vertex>\nvHairRest = position;');
      shader.fragmentShader = `varying vec3 vHairRest;\n${shader.fragmentShader}`.replace('#include <clipping_planes_fragment>', `#include <clipping_planes_fragment>
        if (!(vHairRest.y > ${HAIRLINE_M} || (vHairRest.z < 0.03 && vHairRest.y > 1.63) || (vHairRest.z < -0.02 && vHairRest.y > 1.585))) discard;`);
    };
    hair.customProgramCacheKey = () => 'kit-hair';
    return hair;
  }
  if (name === 'eyes') return new THREE.MeshStandardMaterial({ name, map: textures.eye ?? null, roughness: 0.15 });
  return new THREE.MeshStandardMaterial({ name, color: HAIR_COLOUR, alphaMap: textures[name] ?? null, transparent: true, roughness: 0.8, depthWrite: false });
}

// The cache every avatar shares: one material per shader key, counted so that an avatar's
// dispose frees only what no other avatar still uses.
export function createKitMaterials() {
  const cache = new Map();
  return {
    get(palette, opts, textures, gradient) {
      const key = shaderKey(palette, opts);
      let entry = cache.get(key);
      if (!entry) {
        const material = makeKitMaterial(palette, opts, textures, gradient);
        const role = opts.stencil ?? 0;
        if (role) {
          material.stencilWrite = true;
          material.stencilRef = role;
          material.stencilFunc = THREE.AlwaysStencilFunc;
          material.stencilZPass = THREE.ReplaceStencilOp;
        }
        material.userData.kitKey = key;
        entry = { material, users: 0 };
        cache.set(key, entry);
      }
      entry.users += 1;
      return entry.material;
    },
    release(material) {
      const entry = cache.get(material?.userData?.kitKey);
      if (!entry || entry.material !== material) return;
      entry.users -= 1;
      if (entry.users <= 0) {
        cache.delete(material.userData.kitKey);
        material.dispose();
      }
    },
    // How far the robots' lamps are on (0 to 1), for every robot material.
    setLamps(share) {
      const v = Math.min(1, Math.max(0, Number(share) || 0));
      for (const { material } of cache.values()) if (material.defines.KIT_ROBOT !== undefined) material.userData.kitUniforms.uKitLamps.value = v;
    },
    get size() {
      return cache.size;
    },
  };
}
