// The water in the rig: tw-place's two lakes, stream and weir at each water quality, the mirror at
// "high", the surface's depth, foam and flow, and what the mirror pass hides. One page load for
// the file: each check changes the quality, the camera or the water's switches in it.

import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { whileViewHeld } from '../support/browser-test.js';
import { expectPictureGolden, useRenderer, useRigPage } from '../support/renderer.js';

const env = useRenderer();
const rigs = useRigPage(env);

const WATER_CLOCK_S = 30;
// Over the 12 m lake (centre 220, 210) from its south-west, the 10 m lake (700, 300) far beyond.
const OVER_LAKE = { eye: [150, 22, 170], target: [262, 12, 216] };
// High over the 12 m lake's shore, looking at the 10 m lake 500 m on.
const ABOVE_BOTH = { eye: [160, 70, 150], target: [700, 10, 300] };
// A red post on the 12 m lake's far shore, in line with the view.
const POST = { x: 264, z: 218, height: 7 };

let shared = null;

// The one page: tw-place settled at ground "low", the sky's and the water's clocks pinned, the
// view held so that the checks draw their own frames.
async function waterPage() {
  if (shared && !shared.page.isClosed()) return shared;
  const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday', weather: 'clear', antialiasing: false, groundDetail: 'low', waterQuality: 'basic' });
  expect(ready).toBe(true);
  await page.waitForFunction(() => window.__rig.scene.settled && window.__rig.scene.sceneWater.drawn !== null, null, { timeout: 60000, polling: 100 });
  await page.evaluate((t) => {
    const { scene, view } = window.__rig;
    view.hold = true;
    scene.overrideSkyClock(40);
    scene.overrideTreeClock(0);
    scene.overrideWater({ fixedClock: t });
  }, WATER_CLOCK_S);
  // The red post on the near lake's shore.
  await page.evaluate(([x, z, h]) => {
    const { scene, three } = window.__rig;
    const ground = scene.sceneWater.groundMap.groundAt(x, z);
    const post = new three.Mesh(new three.BoxGeometry(1.6, h, 1.6), new three.MeshBasicMaterial({ color: 0xff0000 }));
    post.name = 'red-post';
    post.position.set(x, ground + h / 2 - 0.5, z);
    scene.add('landmarks', post);
  }, [POST.x, POST.z, POST.height]);

  shared = { page, errors };
  return shared;
}

// Draws one frame (twice, so that the sun's shadow map exists for the mirror) from a pinned eye.
async function drawFrom(page, { eye, target }, quality) {
  await page.evaluate(
    ([e, t, q]) => {
      const { scene, view } = window.__rig;
      view.hold = true;
      if (q) scene.setWaterQuality(q);
      scene.camera.position.set(...e);
      scene.camera.lookAt(...t);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      for (let k = 0; k < 2; k++) {
        scene.followSkyDome();
        scene.followTrees();
        scene.renderTreeImpostors(view.renderer);
        scene.renderWaterReflection(view.renderer);
        view.renderer.render(scene.scene, scene.camera);
      }
    },
    [eye, target, quality ?? null],
  );
}

const shotBytes = (page) => whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));
const shot = async (page) => PNG.sync.read(await shotBytes(page));

// Canvas pixels (of the 480 × 270 picture) of world points.
const toScreen = (page, points) =>
  page.evaluate((list) => {
    const { scene, three } = window.__rig;
    return list.map(([x, y, z]) => {
      const v = new three.Vector3(x, y, z).project(scene.camera);
      return [Math.round((v.x * 0.5 + 0.5) * 480), Math.round((0.5 - v.y * 0.5) * 270)];
    });
  }, points);

const pixel = (png, [x, y]) => {
  const i = (Math.min(png.height - 1, Math.max(0, y)) * png.width + Math.min(png.width - 1, Math.max(0, x))) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
};
// Red over the water's own blue-grey: the mirror's red mixed in by the Fresnel term.
const isRed = ([r, g, b]) => r > g + 40 && r > b + 40;

// The pixels where the post's mirror image falls: its points mirrored in the lake's level.
async function mirrorPixels(page, level) {
  const ground = await page.evaluate(([x, z]) => window.__rig.scene.sceneWater.groundMap.groundAt(x, z), [POST.x, POST.z]);
  const points = [];
  for (let k = 1; k <= 12; k++) {
    const y = Math.max(ground, level) + (POST.height * k) / 13;
    points.push([POST.x, 2 * level - y, POST.z]);
  }
  return toScreen(page, points);
}

describe('the water of tw-place', () => {
  it('draws "basic" in the plain material, and the ground’s water cells in the cover palette’s water', async () => {
    const { page, errors } = await waterPage();
    await drawFrom(page, OVER_LAKE, 'basic');
    const seen = await page.evaluate(() => {
      const { scene } = window.__rig;
      const mesh = scene.sceneWater.drawn.mesh;
      const water = scene.ground.uniforms.coverPalette.value[0];
      const look = scene.fittedLook;
      return {
        quality: scene.waterQuality,
        material: [mesh.material.type, mesh.material.name, mesh.renderOrder, mesh.material.color.getHex(), mesh.material.roughness, mesh.material.metalness],
        cells: [water.r, water.g, water.b].map((v) => +v.toFixed(4)),
        cover: look.coverPalette.water.map((v) => +v.toFixed(4)),
        triangles: scene.waterTriangles,
        children: scene.group('water').children.map((o) => [o.name, o.renderOrder]),
      };
    });
    expect(seen.quality).toBe('basic');
    expect(seen.material).toEqual(['MeshStandardMaterial', 'water-basic', 0, 0x3a6ea5, 0.15, 0.5]);
    expect(seen.cells).toEqual(seen.cover);
    expect(seen.triangles).toBe(54);
    expect(seen.children).toEqual([['water', 0], ['water-bank', 0.5], ['weir-stones', 0], ['weir-white-water', 1.5]]);
    await env.screenshot(page.getByTestId('world-canvas'), 'water-basic');
    expect(errors).toEqual([]);
  });

  it('draws "medium" as the surface at quality 1 with the bed in the ground’s water, and no mirror', async () => {
    const { page, errors } = await waterPage();
    await drawFrom(page, OVER_LAKE, 'medium');
    const seen = await page.evaluate(() => {
      const { scene } = window.__rig;
      const mesh = scene.sceneWater.drawn.mesh;
      const water = scene.ground.uniforms.coverPalette.value[0];
      return {
        material: [mesh.material.type, mesh.renderOrder, mesh.material.uniforms.quality.value, mesh.material.transparent, mesh.material.lights, mesh.material.fog],
        cells: [water.r, water.g, water.b].map((v) => +v.toFixed(4)),
        bed: scene.fittedLook.waterPalette.bed.map((v) => +v.toFixed(4)),
        mirror: scene.waterReflectionReadout(),
      };
    });
    expect(seen.material).toEqual(['ShaderMaterial', 1, 1, true, true, true]);
    expect(seen.cells).toEqual(seen.bed);
    expect(seen.mirror).toMatchObject({ on: false, level: null, target: null, twins: 0 });
    const png = await shot(page);
    const red = (await mirrorPixels(page, 12)).map((p) => pixel(png, p)).filter(isRed);
    expect(red).toEqual([]);
    await env.screenshot(page.getByTestId('world-canvas'), 'water-medium');
    expect(errors).toEqual([]);
  });

  it('mirrors the world at "high" in the nearer lake only: the red post shows red in the water before it', async () => {
    const { page, errors } = await waterPage();
    await drawFrom(page, OVER_LAKE, 'high');
    const readout = await page.evaluate(() => window.__rig.scene.waterReflectionReadout());
    expect(readout).toMatchObject({ on: true, level: 12, target: { width: 120, height: 67 } });
    const png = await shot(page);
    await env.screenshot(page.getByTestId('world-canvas'), 'water-high');
    const under = await mirrorPixels(page, 12);
    const red = under.map((p) => pixel(png, p)).filter(isRed);
    expect(red.length).toBeGreaterThanOrEqual(4);
    await expectPictureGolden(await shotBytes(page), 'water-high', 0.01);

    // The mirror off, the post's image goes.
    const redrawn = async (switches) =>
      page.evaluate((u) => {
        const { scene, view } = window.__rig;
        Object.assign(scene.sceneWater.uniforms.reflectionOn, u.reflectionOn === undefined ? {} : { value: u.reflectionOn });
        if (u.shown !== undefined) scene.overrideWater({ shown: u.shown });
        view.renderer.render(scene.scene, scene.camera);
      }, switches);
    await redrawn({ reflectionOn: 0 });
    const unmirrored = await shot(page);
    expect(under.map((p) => pixel(unmirrored, p)).filter(isRed)).toEqual([]);

    // From higher up both lakes are in view: the nearer, at 12 m, is the mirror's; the 10 m lake
    // beyond shows the sky only, the same with the mirror off, though it is water.
    await drawFrom(page, ABOVE_BOTH, 'high');
    expect(await page.evaluate(() => window.__rig.scene.waterReflectionReadout().level)).toBe(12);
    const far = await toScreen(page, [[700, 10.05, 300], [690, 10.05, 295], [710, 10.05, 305], [700, 10.05, 320]]);
    for (const [x, y] of far) expect(x >= 0 && x < 480 && y >= 0 && y < 270).toBe(true);
    const on = await shot(page);
    await env.screenshot(page.getByTestId('world-canvas'), 'water-high-both-lakes');
    await redrawn({ reflectionOn: 0 });
    const off = await shot(page);
    await redrawn({ shown: false });
    const dry = await shot(page);
    await page.evaluate(() => window.__rig.scene.overrideWater({ shown: true }));
    expect(far.map((p) => pixel(off, p))).toEqual(far.map((p) => pixel(on, p)));
    expect(far.map((p) => pixel(dry, p))).not.toEqual(far.map((p) => pixel(on, p)));
    expect(errors).toEqual([]);
  });

  it('hides ground cover, marked objects and near trees during the pass, into a target half the drawing buffer', async () => {
    const { page, errors } = await waterPage();
    await page.evaluate(() => {
      const { scene, three } = window.__rig;
      const low = new three.Mesh(new three.BoxGeometry(1, 1, 1), new three.MeshBasicMaterial({ color: 0x00ff00 }));
      low.name = 'low-prop';
      low.userData.hiddenInReflection = true;
      low.position.set(250, 13, 200);
      scene.add('landmarks', low);
    });
    await drawFrom(page, OVER_LAKE, 'high');
    const seen = await page.evaluate(() => {
      const { scene, view, three } = window.__rig;
      const buffer = view.renderer.getDrawingBufferSize(new three.Vector2());
      const r = scene.waterReflectionReadout();
      return { buffer: [buffer.x, buffer.y], target: [r.target.width, r.target.height], during: r.during, after: { water: scene.sceneWater.drawn.mesh.visible, low: scene.scene.getObjectByName('low-prop').visible, cover: scene.groundCover.visible } };
    });
    expect(seen.target).toEqual(seen.buffer.map((v) => Math.floor(v / 2)));
    expect(seen.during).toMatchObject({ water: false, groundCover: false, marked: 1 });
    expect(seen.during.twins).toBeGreaterThan(0);
    expect(seen.after).toEqual({ water: true, low: true, cover: true });
    expect(errors).toEqual([]);
  });

  it('frees the target and the twins going to "medium", and the GPU memory account drops by them', async () => {
    const { page, errors } = await waterPage();
    await drawFrom(page, OVER_LAKE, 'high');
    const before = await page.evaluate(() => ({ gpu: window.__rig.view.gpuMemory.totalBytes, readout: window.__rig.scene.waterReflectionReadout() }));
    expect(before.readout.twins).toBeGreaterThan(0);
    await drawFrom(page, OVER_LAKE, 'medium');
    const after = await page.evaluate(() => ({ gpu: window.__rig.view.gpuMemory.totalBytes, readout: window.__rig.scene.waterReflectionReadout() }));
    expect(after.readout).toMatchObject({ on: false, target: null, twins: 0, bytes: 0 });
    // The half-float colour of the target at the least.
    expect(before.gpu - after.gpu).toBeGreaterThanOrEqual(before.readout.target.width * before.readout.target.height * 8);
    expect(errors).toEqual([]);
  });
});
