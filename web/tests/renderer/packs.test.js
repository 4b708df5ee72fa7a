// The vernacular packs in the rig: tw-place dressed in berlin by the shipped structures, through
// the shipped worker and, with the worker refused, on the page's own thread; tw-street in berlin
// at "standard" (against its golden) and "rich" and in alpine, with pictures of its two sides,
// down it and over its roofs (kept where PACK_PICTURES names a folder).

import { writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { whileViewHeld } from '../support/browser-test.js';
import { expectPictureGolden, feedRiderAt, setDrawing, useRenderer, useRigPage } from '../support/renderer.js';

const env = useRenderer();
const rigs = useRigPage(env);

const PROPS = { structures: 'shipped', vernacular: 'berlin', pinnedLook: 'midday', weather: 'clear', groundDetail: 'off', viewDistance: 'near', glowEffects: false, buildingDetail: 'standard', resolution: 50, size: '480x270' };

const settle = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

async function rideTo(page, d) {
  await feedRiderAt(page, d);
  await page.waitForFunction(() => [...window.__rig.scene.streamer.chunks.values()].some((c) => !c.empty), null, { timeout: 90000, polling: 100 });
}

// Each loaded chunk's meshes by slot kind, with their triangles.
const chunkMeshes = (page) =>
  page.evaluate(() => {
    const { scene } = window.__rig;
    const index = scene.streamer.chunkBuilder().materials;
    const out = {};
    for (const [key, entry] of scene.streamer.chunks) {
      for (const mesh of entry.meshes ?? []) {
        const slot = index.slots.find((s) => scene.chunkMaterial(s.index)?.material === mesh.material);
        const kind = slot?.kind ?? 'none';
        const triangles = (mesh.geometry.index?.count ?? 0) / 3;
        (out[kind] ??= []).push({ key, triangles });
      }
    }
    return out;
  });

const chunkDigests = async (page) => Object.fromEntries(Object.entries(await page.evaluate(() => window.__rig.digests())).filter(([k]) => k.startsWith('chunk:')));

// Holds the camera at `from` looking at `to` and keeps the world canvas's picture.
async function picture(page, name, from, to) {
  await page.evaluate(([f, t]) => {
    const { scene } = window.__rig;
    scene.placeCamera = () => true;
    scene.camera.position.set(...f);
    scene.camera.lookAt(...t);
    scene.camera.updateMatrixWorld();
  }, [from, to]);
  await setDrawing(page, true);
  await settle(page);
  const shot = await whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));
  if (process.env.PACK_PICTURES) writeFileSync(`${process.env.PACK_PICTURES}/${name}.png`, shot);
  await setDrawing(page, false);
  return shot;
}

// Across the street at each side, and down it from its west end, at eye height over its ground
// (20 m at the west end, rising 0.8 m per 100 m).
const STREET_VIEWS = [
  ['north', [100, 22.5, -7], [100, 28, 20]],
  ['south', [80, 22.4, 7], [80, 25, -20]],
  ['along', [2, 22, -1], [120, 24, 2]],
  ['roofs', [150, 48, -38], [125, 26, 14]],
];

describe('vernacular packs in the rig', () => {
  it('streams tw-place in berlin with walls, doors, roofs and glass, alike from the worker and the page', async () => {
    const { page, errors } = await rigs.open('tw-place', PROPS);
    await rideTo(page, 300);
    const meshes = await chunkMeshes(page);
    for (const kind of ['wall', 'door', 'roof', 'glass']) expect(meshes[kind]?.length ?? 0, kind).toBeGreaterThan(0);
    for (const kind of ['door', 'glass']) expect(meshes[kind].every((m) => m.triangles > 0), kind).toBe(true);
    expect(meshes.none).toBeUndefined();
    // The first leg's south side from the road, kept for looking at.
    await picture(page, 'tw-place-berlin', [40, 18.2, -3], [120, 21, -20]);
    const worked = await chunkDigests(page);
    expect(Object.keys(worked).length).toBeGreaterThan(0);
    expect(errors).toEqual([]);

    const here = await rigs.open('tw-place', { ...PROPS, worker: 'fail-init' }, { fresh: true });
    await rideTo(here.page, 300);
    const built = await chunkDigests(here.page);
    for (const [key, digest] of Object.entries(built)) if (key in worked) expect(digest, key).toEqual(worked[key]);
    expect(Object.keys(built).filter((k) => k in worked).length).toBeGreaterThan(0);
  }, 240000);

  it('dresses tw-street in berlin at "standard" and "rich" and in alpine, each its own way', async () => {
    const seen = {};
    const extras = {};
    for (const [vernacular, buildingDetail] of [['berlin', 'standard'], ['berlin', 'rich'], ['alpine', 'standard']]) {
      const label = `${vernacular}-${buildingDetail}`;
      const { page, errors } = await rigs.open('tw-street', { ...PROPS, vernacular, buildingDetail });
      await rideTo(page, 120);
      const meshes = await chunkMeshes(page);
      for (const kind of ['wall', 'door', 'roof', 'glass']) expect(meshes[kind]?.length ?? 0, `${label} ${kind}`).toBeGreaterThan(0);
      extras[label] = ['ornament', 'railing', 'signage'].map((kind) => (meshes[kind] ?? []).reduce((n, m) => n + m.triangles, 0));
      seen[label] = await chunkDigests(page);
      for (const [name, from, to] of STREET_VIEWS) {
        const shot = await picture(page, `tw-street-${label}-${name}`, from, to);
        if (label === 'berlin-standard' && name === 'along') await expectPictureGolden(shot, 'tw-street-berlin', 0.01);
      }
      expect(errors).toEqual([]);
    }
    // Berlin's templates draw ornament, railings and signs, more of them at "rich"; alpine has none.
    expect(extras['berlin-standard'].every((n) => n > 0)).toBe(true);
    expect(extras['berlin-rich'][0]).toBeGreaterThan(extras['berlin-standard'][0]);
    expect(extras['alpine-standard']).toEqual([0, 0, 0]);
    const key = Object.keys(seen['berlin-standard']).find((k) => k in seen['alpine-standard']);
    expect(key).toBeDefined();
    expect(seen['berlin-standard'][key]).not.toEqual(seen['alpine-standard'][key]);
  }, 240000);
});
