// The vernacular packs in the rig: tw-place dressed in berlin by the shipped structures, through
// the shipped worker and, with the worker refused, on the page's own thread.

import { writeFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { whileViewHeld } from '../support/browser-test.js';
import { feedRiderAt, setDrawing, useRenderer, useRigPage } from '../support/renderer.js';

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

describe('vernacular packs in the rig', () => {
  it('streams tw-place in berlin with walls, doors, roofs and glass, alike from the worker and the page', async () => {
    const { page, errors } = await rigs.open('tw-place', PROPS);
    await rideTo(page, 300);
    const meshes = await chunkMeshes(page);
    for (const kind of ['wall', 'door', 'roof', 'glass']) expect(meshes[kind]?.length ?? 0, kind).toBeGreaterThan(0);
    for (const kind of ['door', 'glass']) expect(meshes[kind].every((m) => m.triangles > 0), kind).toBe(true);
    expect(meshes.none).toBeUndefined();
    // A street-level picture, kept for looking at.
    await page.evaluate(() => {
      const { scene } = window.__rig;
      scene.placeCamera = () => true;
      scene.camera.position.set(340, 14, 200);
      scene.camera.lookAt(352, 8, 262);
      scene.camera.updateMatrixWorld();
    });
    await setDrawing(page, true);
    await settle(page);
    const picture = await whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));
    if (process.env.PACK_PICTURES) writeFileSync(`${process.env.PACK_PICTURES}/tw-place-berlin.png`, picture);
    await setDrawing(page, false);
    const worked = await chunkDigests(page);
    expect(Object.keys(worked).length).toBeGreaterThan(0);
    expect(errors).toEqual([]);

    const here = await rigs.open('tw-place', { ...PROPS, worker: 'fail-init' }, { fresh: true });
    await rideTo(here.page, 300);
    const built = await chunkDigests(here.page);
    for (const [key, digest] of Object.entries(built)) if (key in worked) expect(digest, key).toEqual(worked[key]);
    expect(Object.keys(built).filter((k) => k in worked).length).toBeGreaterThan(0);
  }, 240000);
});
