import { describe, expect, it, beforeAll } from 'vitest';
import { NodeIO } from '@gltf-transform/core';
import { digestProblems, frameOutputs, outputs, MODELS, readBike, readSkeleton } from '../../../../tools/content/avatar/generate.js';
import { framePoints } from '../../../../tools/content/avatar/bike.js';
import { paintDesign, checkPatterns } from '../../../../tools/content/avatar/designs.js';
import { FINISHES } from '../../../../tools/content/avatar/frames.js';
import { webpOf, webpSize } from '../../../../tools/content/avatar/pixels.js';
import { REGIONS } from '../../../../tools/content/avatar/constants.js';
import { distanceToPolyline } from '../../../src/avatar/posing/fitting.js';
import { BIKE_NODES } from '../../../src/avatar/bike-nodes.js';
import { Vector3 } from 'three';
import { createHash } from 'node:crypto';

const BODY_ATTRS = ['_kit_above_seams', '_kit_part_weights', '_kit_around'];
const BIKE_ATTRS = ['_bike_height', '_bike_relief'];
const MODEL_FILES = [
  'body-near.glb', 'body-far.glb', 'body-rich.glb', 'garments-rich.glb', 'robot-near.glb', 'robot-far.glb',
  ...MODELS.flatMap((m) => [`bike-${m}.glb`, `bike-${m}-far.glb`, `bike-${m}-rich.glb`]),
];

// What is wrong with one model file, each problem naming the file and mesh.
function problemsOf(file, doc) {
  const out = [];
  const bike = file.startsWith('bike-');
  for (const mesh of doc.getRoot().listMeshes()) {
    for (const prim of mesh.listPrimitives()) {
      const need = ['_kit_region', ...(bike ? BIKE_ATTRS : BODY_ATTRS)];
      for (const a of need) if (!prim.getAttribute(a)) out.push(`${file}: mesh ${mesh.getName()} has no ${a}`);
      const region = prim.getAttribute('_kit_region');
      if (region) {
        const bad = Array.from(region.getArray()).find((v) => !Number.isInteger(v) || v < 0 || v > 13);
        if (bad !== undefined) out.push(`${file}: mesh ${mesh.getName()} has region ${bad}`);
      }
    }
  }
  return out;
}

const regionsOf = (doc) => new Set(doc.getRoot().listMeshes().flatMap((m) => m.listPrimitives().flatMap((p) => Array.from(p.getAttribute('_kit_region').getArray()))).map((i) => REGIONS[i]));
const nodeNamed = (doc, name) => doc.getRoot().listNodes().find((n) => n.getName() === name);
// World-space vertex positions of a named mesh node (translations only: the rest pose has no rotations).
function worldPositions(doc, name) {
  const node = nodeNamed(doc, name);
  const t = node.getWorldTranslation();
  const pos = node.getMesh().listPrimitives()[0].getAttribute('POSITION').getArray();
  const out = [];
  for (let i = 0; i < pos.length; i += 3) out.push(new Vector3(pos[i] + t[0], pos[i + 1] + t[1], pos[i + 2] + t[2]));
  return out;
}

const docs = {};
beforeAll(async () => {
  const io = new NodeIO();
  for await (const o of outputs()) {
    if (o.path.endsWith('.webp')) break;
    if (o.path.endsWith('.glb')) docs[o.path.replace('avatar/', '')] = await io.readBinary(o.bytes);
  }
}, 120000);

describe('avatar models', () => {
  it('writes every model, each mesh with its regions and attributes', () => {
    expect(Object.keys(docs).sort()).toEqual([...MODEL_FILES].sort());
    for (const [file, doc] of Object.entries(docs)) expect(problemsOf(file, doc)).toEqual([]);
    expect([...regionsOf(docs['body-near.glb'])].sort()).toEqual(['glasses', 'helmet', 'jersey', 'liner', 'shoe', 'shorts', 'skin', 'sleeve', 'sock']);
    expect([...regionsOf(docs['bike-race.glb'])].sort()).toEqual(['component', 'frame', 'metal', 'tape', 'tyre']);
  });

  it('names the file and mesh when an attribute is missing', async () => {
    const doc = await new NodeIO().readBinary(await new NodeIO().writeBinary(docs['body-far.glb']));
    doc.getRoot().listMeshes()[0].listPrimitives()[0].setAttribute('_kit_around', null);
    expect(problemsOf('body-far.glb', doc)).toEqual(['body-far.glb: mesh body has no _kit_around']);
  });

  it('skins the bodies to the skeleton, joints in its order', () => {
    const names = readSkeleton().joints.map((j) => j.name);
    for (const file of ['body-near.glb', 'body-far.glb', 'body-rich.glb', 'garments-rich.glb', 'robot-near.glb', 'robot-far.glb']) {
      const skins = docs[file].getRoot().listSkins();
      expect(skins.length, file).toBe(1);
      expect(skins[0].listJoints().map((j) => j.getName()), file).toEqual(names);
    }
  });
});

describe.each(MODELS)('the %s bike agrees with its measurements', (model) => {
  const bike = readBike(model);
  for (const level of ['', '-far', '-rich']) {
    it(`bike-${model}${level}.glb`, () => {
      const doc = docs[`bike-${model}${level}.glb`];
      const cranks = nodeNamed(doc, BIKE_NODES.cranks);
      expect(cranks.getTranslation()[1]).toBeCloseTo(0.266, 6);
      for (const p of [BIKE_NODES.pedalLeft, BIKE_NODES.pedalRight]) {
        const [, y, z] = nodeNamed(doc, p).getTranslation();
        expect(Math.abs(Math.hypot(y, z) - 0.1725)).toBeLessThan(0.001);
      }
      for (const [wheel, contactZ] of [[BIKE_NODES.frontWheel, bike.front_contact_m], [BIKE_NODES.rearWheel, -bike.rear_contact_m]]) {
        const pts = worldPositions(doc, wheel);
        const hub = new Vector3(...nodeNamed(doc, wheel).getTranslation());
        const outer = Math.max(...pts.map((p) => Math.hypot(p.y - hub.y, p.z - hub.z)));
        expect(Math.abs(outer - bike.wheel_radius_m), wheel).toBeLessThan(0.001);
        const lowest = pts.reduce((a, p) => (p.y < a.y ? p : a));
        expect(Math.abs(lowest.y)).toBeLessThan(0.001);
        expect(Math.abs(lowest.z - contactZ)).toBeLessThan(0.001);
      }
      const saddleTop = Math.max(...worldPositions(doc, 'saddle').map((p) => p.y));
      expect(Math.abs(saddleTop - framePoints(bike).saddle.y)).toBeLessThan(0.001);
      const S = bike.surfaces;
      const far = worldPositions(doc, 'tape').filter((p) => Math.min(distanceToPolyline(S.bar_l.points, p), distanceToPolyline(S.bar_r.points, p)) > S.bar_l.radius + 0.001);
      expect(far).toEqual([]);
    });
  }
});

describe('kit atlases', () => {
  it('paints a design at 512, 1024 and 2048 px, read back from the WebP headers', async () => {
    for (const px of [512, 1024, 2048]) expect(webpSize(await webpOf(paintDesign('summit-dots', px)))).toEqual([px, px]);
  });

  it('writes every finish at 512 and 1024 px, listed in finishes.json with the files\' digests', async () => {
    const files = {};
    let listed = null;
    for await (const o of frameOutputs()) {
      if (o.path.endsWith('.json')) listed = JSON.parse(o.bytes.toString());
      else files[o.path.replace('kit/frames/', '')] = o.bytes;
    }
    for (const [file, bytes] of Object.entries(files)) {
      const px = Number(/-(\d+)\.webp$/.exec(file)[1]);
      expect(webpSize(bytes), file).toEqual([px, px]);
    }
    expect(listed.finishes.map((f) => f.name)).toEqual(Object.keys(FINISHES));
    expect(listed.finishes).toHaveLength(12);
    for (const f of listed.finishes) {
      expect(Object.keys(f.atlases).sort()).toEqual([`${f.name}-1024.webp`, `${f.name}-512.webp`, `${f.name}-finish-1024.webp`, `${f.name}-finish-512.webp`]);
      for (const [file, digest] of Object.entries(f.atlases)) expect(createHash('sha256').update(files[file]).digest('hex'), file).toBe(digest);
    }
  }, 120000);

  it('stops on a jersey design with no pattern and on a broken WebP', () => {
    expect(() => checkPatterns(['summit-dots', 'no-such'])).toThrow('design no-such has no pattern');
    expect(() => webpSize(Buffer.from('RIFF....WEBPjunk'))).toThrow('not a WebP file');
  });
});

describe('the digest check', () => {
  it('names each file that changed, is new or is missing', () => {
    const a = { sha256: 'a'.repeat(64), bytes: 3 };
    const known = { 'avatar/x.glb': a, 'kit/y.webp': a, 'kit/gone.webp': a };
    expect(digestProblems({ 'avatar/x.glb': a, 'kit/y.webp': { ...a, sha256: 'b'.repeat(64) }, 'kit/new.webp': a }, known)).toEqual([
      'kit/y.webp differs from digests.json', 'kit/new.webp is not in digests.json', 'kit/gone.webp was not written',
    ]);
    expect(digestProblems({ 'avatar/x.glb': { ...a, bytes: 4 } }, { 'avatar/x.glb': a })).toEqual(['avatar/x.glb differs from digests.json']);
  });
});
