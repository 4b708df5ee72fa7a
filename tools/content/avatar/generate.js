#!/usr/bin/env node
// Writes the avatar, bike and robot models, the body textures and the kit atlases.
//   node tools/content/avatar/generate.js [--out DIR] [--update-digests]
// Default DIR is web/generated. The outputs must match digests.json (file, SHA-256, size);
// a mismatch names the file and fails. --update-digests rewrites digests.json instead.

import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { bodyParts, BODY_ATTRS } from './body.js';
import { buildBike } from './bike.js';
import { buildRobot } from './robot.js';
import { MeshBuilder } from './mesh.js';
import { glbOf } from './gltf.js';
import { layout } from './layout.js';
import { checkPatterns, paintDesign } from './designs.js';
import { drawingDigest, FINISHES, paintFinish } from './frames.js';
import { BODY_TEXTURES, paintBodyTexture } from './textures.js';
import { halve, webpOf, webpSize } from './pixels.js';
import { BIKE_LEVELS, BODY_LEVELS, BODY_TEXTURE_PX, BUDGETS, DESIGN_SIZES, FRAME_SIZES, ROBOT_LEVELS } from './constants.js';

const here = dirname(fileURLToPath(import.meta.url));
const top = resolve(here, '../../..');
export const MODELS = ['race', 'aero', 'classic', 'gravel'];
const ENCODERS = 3;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function readSkeleton() {
  return JSON.parse(readFileSync(join(top, 'web/src/avatar/posing/data/skeleton.json'), 'utf8'));
}
export function readBike(model) {
  return JSON.parse(readFileSync(join(top, `tools/content/bikes/bike-${model}.json`), 'utf8'));
}
// Jersey designs named by the shared item list: each jersey's id without "jersey-".
export function jerseyDesigns() {
  const items = JSON.parse(readFileSync(join(top, 'libs/progression/data/items.json'), 'utf8')).items;
  return items.filter((i) => i.slot === 'jersey').map((i) => i.id.replace(/^jersey-/, ''));
}

const trianglesOf = (builders) => builders.reduce((n, b) => n + b.triangleCount, 0);
const nodeMeshes = (nodes) => nodes.flatMap((n) => [...(n.mesh ? [n.mesh] : []), ...nodeMeshes(n.children ?? [])]);

// Every output as { path, bytes, triangles? }, in a fixed order.
export async function* outputs({ designs = jerseyDesigns() } = {}) {
  checkPatterns(designs);
  const skeleton = readSkeleton();
  const body = async (file, level, extra = []) => {
    const meshes = [bodyParts(skeleton, level, { name: 'body' }), ...extra];
    return { path: `avatar/${file}`, bytes: await glbOf({ name: file.replace('.glb', ''), skinned: { skeleton, meshes } }), triangles: trianglesOf(meshes), budget: BUDGETS[file] };
  };
  yield await body('body-near.glb', BODY_LEVELS.near);
  yield await body('body-far.glb', BODY_LEVELS.far);
  // The rich body: the skin, then hair, brows, lashes and eyes as their own meshes.
  const rich = BODY_LEVELS.rich;
  const hair = bodyParts(skeleton, rich, { name: 'hair', only: ['head'], shell: 0.004 });
  const brows = browsAndLashes(skeleton, 'brows', 1.675);
  const lashes = browsAndLashes(skeleton, 'lashes', 1.658);
  const eyes = bodyParts(skeleton, { ...rich, head: [12, 8] }, { name: 'eyes', only: ['glasses'] });
  const richBody = await body('body-rich.glb', rich, [hair, brows, lashes, eyes]);
  const jersey = bodyParts(skeleton, rich, { name: 'jersey', only: ['torso', 'arms'], garment: 'jersey', shell: 0.006 });
  const shorts = bodyParts(skeleton, rich, { name: 'shorts', only: ['torso', 'legs'], garment: 'shorts', shell: 0.005 });
  const garments = { path: 'avatar/garments-rich.glb', bytes: await glbOf({ name: 'garments-rich', skinned: { skeleton, meshes: [jersey, shorts] } }), triangles: trianglesOf([jersey, shorts]) };
  garments.budget = BUDGETS['body-rich.glb'] - richBody.triangles;
  richBody.budget = BUDGETS['body-rich.glb'];
  yield richBody;
  yield garments;
  for (const model of MODELS) {
    const bike = readBike(model);
    for (const [suffix, level, budget] of [['', BIKE_LEVELS.near, BUDGETS.bike], ['-far', BIKE_LEVELS.far, BUDGETS['bike-far']], ['-rich', BIKE_LEVELS.rich, BUDGETS['bike-rich']]]) {
      const nodes = buildBike(bike, level);
      yield { path: `avatar/bike-${model}${suffix}.glb`, bytes: await glbOf({ name: `bike-${model}${suffix}`, nodes }), triangles: trianglesOf(nodeMeshes(nodes)), budget };
    }
    yield { path: `avatar/bike-${model}.json`, bytes: readFileSync(join(top, `tools/content/bikes/bike-${model}.json`)) };
  }
  for (const [file, level] of [['robot-near.glb', ROBOT_LEVELS.near], ['robot-far.glb', ROBOT_LEVELS.far]]) {
    const b = buildRobot(skeleton, level, 'robot');
    yield { path: `avatar/${file}`, bytes: await glbOf({ name: file.replace('.glb', ''), skinned: { skeleton, meshes: [b] } }), triangles: b.triangleCount, budget: BUDGETS[file] };
  }
  for (const name of Object.keys(BODY_TEXTURES)) yield { path: `avatar/${name}`, bytes: webpOf(paintBodyTexture(name, BODY_TEXTURE_PX)) };
  yield { path: 'kit/atlas-layout.json', bytes: Buffer.from(`${JSON.stringify(layout(), null, 2)}\n`) };
  for (const design of designs) {
    let picture = paintDesign(design, Math.max(...DESIGN_SIZES));
    for (const px of [...DESIGN_SIZES].sort((a, b) => b - a)) {
      while (picture.width > px) picture = halve(picture);
      yield { path: `kit/designs/${design}-${px}.webp`, bytes: webpOf(picture) };
    }
  }
  yield* frameOutputs();
}

// The frame finishes' atlases, then finishes.json with their digests.
export async function* frameOutputs() {
  const finishes = [];
  for (const name of Object.keys(FINISHES)) {
    const atlases = {};
    for (const px of FRAME_SIZES) {
      for (const [which, file] of [['colour', `${name}-${px}.webp`], ['finish', `${name}-finish-${px}.webp`]]) {
        const bytes = await webpOf(paintFinish(name, px, which));
        atlases[file] = sha(bytes);
        yield { path: `kit/frames/${file}`, bytes };
      }
    }
    const f = FINISHES[name];
    finishes.push({ name, title: f.title, frame: f.frame, tape: f.tape, ...(f.gradient ? { gradient: f.gradient.map(([h, c]) => ({ height_m: h, colour: c })) } : {}), ...(f.test ? { test: true } : {}), drawing: drawingDigest(name), atlases });
  }
  yield { path: 'kit/frames/finishes.json', bytes: Buffer.from(`${JSON.stringify({ finishes }, null, 2)}\n`) };
}

// Brows and lashes: thin arcs over each eye on the rich head.
function browsAndLashes(skeleton, name, y) {
  const b = new MeshBuilder(name, BODY_ATTRS, { skinned: true, uv: true });
  const head = skeleton.joints.findIndex((j) => j.name === 'head');
  for (const side of [1, -1]) {
    b.grid(8, 1, (u, v) => {
      const a = side * (0.18 + u * 0.45);
      const p = [Math.sin(a) * 0.08, y + 0.006 * Math.sin(Math.PI * u) + v * (name === 'brows' ? 0.008 : 0.004), Math.cos(a) * 0.097 + 0.012];
      return { p, uv: [u, v], joints: [head, 0, 0, 0], weights: [1, 0, 0, 0], _kit_region: 3, _kit_above_seams: [p[1] - 0.93, p[1] - 0.6, p[1] - 0.2], _kit_part_weights: [0, 0, 1], _kit_around: a };
    });
  }
  return b;
}

async function main(argv) {
  const outAt = argv.indexOf('--out');
  const out = resolve(outAt >= 0 ? argv[outAt + 1] : join(top, 'web/generated'));
  const update = argv.includes('--update-digests');
  const digestsFile = join(here, 'digests.json');
  const stamp = join(out, '.inputs');
  const inputs = inputsDigest();
  if (!update && upToDate(out, stamp, inputs, digestsFile)) {
    console.log('content: up to date');
    return;
  }
  rmSync(out, { recursive: true, force: true });
  const digests = {};
  let total = 0;
  let triangles = 0;
  const over = [];
  const write = async (o) => {
    const bytes = await o.bytes;
    const sized = /-(\d+)\.webp$/.exec(o.path);
    if (sized && webpSize(bytes).some((v) => v !== Number(sized[1]))) throw new Error(`${o.path} is ${webpSize(bytes).join('×')} pixels`);
    mkdirSync(dirname(join(out, o.path)), { recursive: true });
    writeFileSync(join(out, o.path), bytes);
    digests[o.path] = { sha256: sha(bytes), bytes: bytes.length };
    total += bytes.length;
    if (o.triangles !== undefined) {
      triangles += o.triangles;
      console.log(`${o.path}: ${o.triangles} triangles, ${bytes.length} bytes`);
      if (o.budget !== undefined && o.triangles > o.budget) over.push(`${o.path} has ${o.triangles} triangles, over its ${o.budget}`);
    }
  };
  // Pictures encode in the background, a few at a time; files are written in output order.
  const pending = [];
  for await (const o of outputs()) {
    Promise.resolve(o.bytes).catch(() => {});
    pending.push(o);
    if (pending.length > ENCODERS) await write(pending.shift());
  }
  while (pending.length) await write(pending.shift());
  console.log(`total: ${Object.keys(digests).length} files, ${triangles} triangles in the models, ${total} bytes`);
  if (over.length) throw new Error(over.join('; '));
  if (update) {
    writeFileSync(digestsFile, `${JSON.stringify(digests, null, 1)}\n`);
    return;
  }
  let known;
  try {
    known = JSON.parse(readFileSync(digestsFile, 'utf8'));
  } catch (e) {
    throw new Error(`could not read ${digestsFile}: ${e.message}`);
  }
  const wrong = digestProblems(digests, known);
  if (wrong.length) throw new Error(`${wrong.join('\n')}\n(look at the changed files in the gallery, then npm run content -- --update-digests)`);
  writeFileSync(stamp, inputs);
}

// How the written files differ from the committed digests, one line per file.
export function digestProblems(digests, known) {
  const wrong = [];
  for (const [path, d] of Object.entries(digests)) {
    const k = known[path];
    if (!k) wrong.push(`${path} is not in digests.json`);
    else if (k.sha256 !== d.sha256 || k.bytes !== d.bytes) wrong.push(`${path} differs from digests.json`);
  }
  for (const path of Object.keys(known)) if (!digests[path]) wrong.push(`${path} was not written`);
  return wrong;
}

// A digest of everything the outputs are made from, so a build with nothing changed skips the
// generator (the files are still checked against digests.json).
function inputsDigest() {
  const h = createHash('sha256');
  const files = [
    ...readdirSync(here).filter((f) => f.endsWith('.js') || f === 'digests.json').sort().map((f) => join(here, f)),
    ...MODELS.map((m) => join(top, `tools/content/bikes/bike-${m}.json`)),
    join(top, 'web/src/avatar/posing/data/skeleton.json'),
    join(top, 'web/src/avatar/bike-nodes.js'),
    join(top, 'libs/progression/data/items.json'),
  ];
  for (const f of files) h.update(f.slice(top.length)).update(readFileSync(f));
  return h.digest('hex');
}

function upToDate(out, stamp, inputs, digestsFile) {
  try {
    if (readFileSync(stamp, 'utf8') !== inputs) return false;
    const known = JSON.parse(readFileSync(digestsFile, 'utf8'));
    return Object.entries(known).every(([path, d]) => sha(readFileSync(join(out, path))) === d.sha256);
  } catch {
    return false;
  }
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => {
    console.error(`content: ${e.message}`);
    process.exit(1);
  });
}
