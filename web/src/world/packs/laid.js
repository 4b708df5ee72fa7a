// Laid masonry: walls of a template with a laid bond carry per-vertex laid codes (a palette of
// the pack's laidMasonry, 1-based, and a byte of the building's laid-masonry seed), and the wall
// materials the rule names get a patch that draws coursed stones from those palettes over the
// facade where a code is set. Plain strings and numbers only, so the build worker shares it.

import { draw } from './hash.js';
import { SALTS } from './salts.js';

export const MAX_LAID_PALETTES = 4;
export const LAID_COLOURS = 4;

// Where the patch applies: every wall slot when an archetype has a laid bond, the "smooth" slot
// when the world has viaducts.
export function laidRule(pack, viaducts = []) {
  const archetypes = pack?.archetypes ?? [];
  return { laidWalls: archetypes.some((a) => a?.laid === true || a?.bond !== undefined), laidSmooth: viaducts.length > 0 };
}

// Whether a template lays its walls.
export const laysWalls = (template) => template?.laid === true || template?.bond !== undefined;

// The two code bytes of a building's laid walls; [0, 0] is "not laid".
export function laidCodeOf(pack, seed) {
  const palettes = Math.min(MAX_LAID_PALETTES, (pack.laidMasonry ?? []).length);
  if (palettes === 0) return [1, draw(seed, SALTS.laidMasonrySeed, 256)];
  const h = draw(seed, SALTS.laidMasonrySeed, 1 << 16);
  return [1 + (h % palettes), h >>> 8];
}

// Pads a bucket's laid codes with `code` up to `count` vertices (its vertex count by default);
// a bucket without codes stays without while the code is "not laid".
export function padLaid(bucket, code = [0, 0], count = bucket.vertexCount, { keep = false } = {}) {
  if (bucket.laid === null && code[0] === 0 && !keep) return;
  const have = bucket.laid ? bucket.laid.length / 2 : 0;
  for (let i = have; i < count; i++) bucket.laidCode(code[0], code[1]);
}

// Laid codes for what one building (or part) wrote into the wall buckets since `before` (vertex
// counts by slot): its code on a laid building, "not laid" on another where codes are kept.
export function markLaid(sink, index, before, code) {
  for (const [slot, bucket] of sink.state.buckets) {
    if (index.slot(slot)?.kind !== 'wall') continue;
    const start = before.get(slot) ?? 0;
    if (code) {
      // What others wrote before is not laid.
      padLaid(bucket, [0, 0], start, { keep: true });
      padLaid(bucket, code);
    } else {
      padLaid(bucket);
    }
  }
}

// The pack's palettes as one flat list of MAX_LAID_PALETTES × LAID_COLOURS colours (missing ones
// repeat the last, a pack without palettes gets a grey fieldstone one).
export function laidColours(pack) {
  const palettes = (pack?.laidMasonry ?? []).slice(0, MAX_LAID_PALETTES);
  const list = palettes.length > 0 ? palettes : [[[0.56, 0.54, 0.5], [0.64, 0.6, 0.54], [0.48, 0.47, 0.45], [0.6, 0.52, 0.44]]];
  const flat = new Float32Array(MAX_LAID_PALETTES * LAID_COLOURS * 3);
  for (let p = 0; p < MAX_LAID_PALETTES; p++) {
    const palette = list[Math.min(p, list.length - 1)];
    for (let c = 0; c < LAID_COLOURS; c++) flat.set(palette[c % palette.length], (p * LAID_COLOURS + c) * 3);
  }
  return flat;
}

const VERTEX_HEAD = `attribute vec2 laid;
varying vec2 vLaid;
varying vec3 vLaidAt;
`;

const FRAGMENT_HEAD = `uniform vec3 laidStones[${MAX_LAID_PALETTES * LAID_COLOURS}];
varying vec2 vLaid;
varying vec3 vLaidAt;
float laidHash(vec3 p) { return fract(sin(dot(p, vec3(12.9898, 78.233, 37.719))) * 43758.5453); }
`;

// Courses 0.32 m high of stones 0.3 to 0.7 m long, each course shifted, in mortar joints.
const FRAGMENT_BODY = `
if (vLaid.x > 0.5) {
  float course = floor(vLaidAt.y / 0.32);
  float along = vLaidAt.x + vLaidAt.z + laidHash(vec3(course, vLaid.y, 1.0)) * 3.0;
  float len = 0.3 + 0.4 * laidHash(vec3(course, floor(along / 0.5), vLaid.y));
  float stone = floor(along / len);
  vec2 f = vec2(fract(along / len), fract(vLaidAt.y / 0.32));
  int palette = int(clamp(vLaid.x - 1.0, 0.0, ${MAX_LAID_PALETTES - 1}.0));
  int pick = int(laidHash(vec3(course, stone, vLaid.y)) * ${LAID_COLOURS}.0);
  vec3 stoneColour = laidStones[palette * ${LAID_COLOURS} + pick];
  float joint = step(0.05, f.x) * step(0.05, 1.0 - f.x) * step(0.08, f.y) * step(0.08, 1.0 - f.y);
  diffuseColor.rgb = mix(vec3(0.7, 0.68, 0.64) * diffuseColor.rgb, stoneColour, joint);
}
`;

// The patch of a pack: a function that makes a material draw laid stones where its vertices
// carry a laid code, and marks it so.
export function laidMasonryPatch(pack) {
  const stones = laidColours(pack);
  return (material) => {
    const before = material.onBeforeCompile;
    material.userData.laidMasonry = true;
    // A mesh without laid codes reads "not laid", not whatever value its attribute slot last held.
    material.defaultAttributeValues = { ...(material.defaultAttributeValues ?? {}), laid: [0, 0] };
    material.onBeforeCompile = (shader, renderer) => {
      before?.call(material, shader, renderer);
      shader.uniforms.laidStones = { value: stones };
      shader.vertexShader = VERTEX_HEAD + shader.vertexShader.replace('#include <begin_vertex>', '#include <begin_vertex>\nvLaid = laid;\nvLaidAt = (modelMatrix * vec4(transformed, 1.0)).xyz;');
      shader.fragmentShader = FRAGMENT_HEAD + shader.fragmentShader.replace('#include <map_fragment>', `#include <map_fragment>${FRAGMENT_BODY}`);
    };
    const key = material.customProgramCacheKey?.bind(material);
    material.customProgramCacheKey = () => `${key ? key() : ''}|laid`;
  };
}
