// tw-place's ways in the rig, read from the scene's group "ways": render orders by layer and part,
// the materials and their per-vertex data, a look's repaint, and a picture from the free camera
// high over the town, into the test results for people to look at.

import { describe, expect, it } from 'vitest';
import { FREE, flyingWindow, freeEye } from '../../src/world/follow.js';
import { VIEW_DISTANCES } from '../../src/world/stream/windows.js';
import { useRenderer, useRigPage } from '../support/renderer.js';

const env = useRenderer();
// Every check mounts afresh in one page.
const rigs = useRigPage(env);

async function placePage(props = {}) {
  const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday', weather: 'clear', antialiasing: false, ...props });
  expect(ready).toBe(true);
  return { page, errors };
}

// Every mesh of the group: name, role, render order, material and vertex attributes.
const readWays = (page) =>
  page.evaluate(() =>
    window.__rig.scene.group('ways').children.map((m) => ({
      name: m.name,
      role: m.userData.role,
      order: m.renderOrder,
      material: { name: m.material.name, roughness: m.material.roughness, metalness: m.material.metalness, depthWrite: m.material.depthWrite, vertexColors: m.material.vertexColors, offset: m.material.polygonOffset ? [m.material.polygonOffsetFactor, m.material.polygonOffsetUnits] : null, masked: m.material.userData.riderShadowMask === true, colour: m.material.color.getHexString() },
      attributes: Object.keys(m.geometry.attributes).sort(),
      triangles: m.geometry.index.count / 3,
    })),
  );

describe("tw-place's ways", () => {
  it('draws each part at its order, in its materials, with the ribbon data on every vertex', async () => {
    const { page, errors } = await placePage();
    const ways = await readWays(page);
    const orders = Object.fromEntries(ways.map((w) => [w.name, w.order]));
    expect(orders).toMatchObject({
      'ways:carriage:0': 116,
      'ways:kerb:0': 106,
      'ways:foot:0': 107,
      'ways:carriage:9': 207,
      'ways:foot:-9': 3,
      'ways:route': 1000,
      'ways:squares': 1001,
      'ways:route markings': 1002,
      'ways:route bus lanes': 1002,
      'ways:zebras': 1002,
    });
    for (const w of ways) {
      expect(w.triangles, w.name).toBeGreaterThan(0);
      expect(w.attributes, w.name).toEqual(['across', 'along', 'color', 'halfWidth', 'normal', 'position', 'surface']);
      expect(w.material, w.name).toMatchObject({ metalness: 0, vertexColors: true, masked: true });
      if (w.role !== 'bridge') expect(w.material.depthWrite, w.name).toBe(false);
    }
    const byName = Object.fromEntries(ways.map((w) => [w.name, w]));
    expect(byName['ways:carriage:0'].material).toMatchObject({ name: 'way-carriage', roughness: 0.95, offset: null });
    expect(byName['ways:carriage markings:0'].material).toMatchObject({ name: 'way-markings', offset: [-2, -2] });
    expect(byName['ways:route bus lanes'].material).toMatchObject({ name: 'way-bus-lane', offset: [-1, -1] });
    expect(byName['ways:route'].material).toMatchObject({ name: 'way-route-road', roughness: 0.97 });
    expect(byName['ways:route markings'].material).toMatchObject({ name: 'way-route-markings', roughness: 0.9 });
    expect(byName['ways:route carriage junction:0']).toMatchObject({ role: 'junction', order: 118 });
    expect(new Set(ways.map((w) => w.role))).toEqual(new Set(['band', 'kerb', 'junction', 'marking', 'busLane', 'route', 'bridge']));
    expect(errors).toEqual([]);
  });

  it('repaints the way materials on a look change', async () => {
    const { page } = await placePage();
    const before = await readWays(page);
    await page.evaluate(() => window.__rig.scene.applyLook('night'));
    const after = await readWays(page);
    for (const [i, w] of before.entries()) expect(after[i].material.colour, w.name).not.toBe(w.material.colour);
  });

  // The free camera's rig as steep as it flies: the whole loop from high up, and the first corner
  // with its junction, kerbed span and dashes from lower down.
  it.each([
    ['ways-tw-place-from-above', { x: 350, z: 300, dist: 700 }],
    ['ways-tw-place-near-the-junction', { x: 330, z: -40, dist: 160 }],
  ])('draws %s from the free camera', async (name, at) => {
    const { page, errors } = await placePage({ size: '1200x900', resolution: '100' });
    const rig = { ...at, yaw: 0, pitch: FREE.maxPitch };
    const { eye, target } = freeEye(rig, 15);
    const flight = flyingWindow(VIEW_DISTANCES.far, rig.dist);
    await page.evaluate((w) => window.__rig.scene.setExplicitWindow(w), flight);
    await page.waitForFunction(() => window.__rig.scene.settled, null, { timeout: 60000, polling: 100 });
    await page.evaluate(
      ([e, t]) => {
        const { scene, view } = window.__rig;
        view.hold = true;
        scene.drawUnseen = true;
        scene.camera.position.set(e.x, e.y, e.z);
        scene.camera.lookAt(t.x, t.y, t.z);
        scene.camera.updateMatrixWorld();
        scene.aimSun(scene.camera.position);
        scene.followSkyDome();
        view.renderer.render(scene.scene, scene.camera);
      },
      [eye, target],
    );
    await env.screenshot(page.getByTestId('world-canvas'), name, { animations: 'disabled' });
    expect(errors).toEqual([]);
  });
});
