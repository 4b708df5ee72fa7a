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
      // Every marked object the pass meets: the test's and the world's own low props.
      let marked = 0;
      scene.scene.traverseVisible((o) => (marked += o.userData.hiddenInReflection ? 1 : 0));
      return { buffer: [buffer.x, buffer.y], target: [r.target.width, r.target.height], during: r.during, marked, after: { water: scene.sceneWater.drawn.mesh.visible, low: scene.scene.getObjectByName('low-prop').visible, cover: scene.groundCover.visible } };
    });
    expect(seen.target).toEqual(seen.buffer.map((v) => Math.floor(v / 2)));
    expect(seen.marked).toBeGreaterThanOrEqual(1);
    expect(seen.during).toMatchObject({ water: false, groundCover: false, marked: seen.marked });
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

  it('draws a steep and a gentle bank’s foam bands as wide, in metres', async () => {
    const { page, errors } = await waterPage();
    // Two strips of test water at 20 m, off the terrain, each over a ground map of its own bank:
    // 1 m a metre on the steep one, 0.2 on the gentle one, both shores at x = 3000. The ripples are
    // one flat crest, so that foam fills its zone.
    const columns = await page.evaluate(({ shore, level }) => {
      const { scene, view, three } = window.__rig;
      view.setResolution('100');
      scene.setWaterQuality('medium');
      const water = scene.sceneWater;
      const steep = (z) => z < 3005;
      const heightAt = (x, z) => level - (x - shore) * (steep(z) ? 1 : 0.2);
      const rect = (x0, z0, x1, z1) => [[{ x: x0, z: z0 }, { x: x1, z: z0 }, { x: x1, z: z1 }, { x: x0, z: z1 }]];
      const map = new water.groundMap.constructor();
      const work = map.begin([rect(2990, 2990, 3020, 3020)]);
      map.advance(work, heightAt);
      map.finish(work);
      const flat = new three.DataTexture(new Uint8Array([128, 128, 255, 255]), 1, 1);
      flat.needsUpdate = true;
      const make = (on) => {
        const material = water.material().clone();
        Object.assign(material.uniforms, { groundAtlas: { value: map.atlas }, groundIndex: { value: map.index }, groundGrid: { value: map.grid }, groundLayout: { value: map.layout }, ripples: { value: flat }, foamReach: { value: on ? 1 : 0 } });
        return material;
      };
      const position = [];
      const quad = (z0, z1) => position.push(2999, level + 0.05, z0, 3007, level + 0.05, z0, 3007, level + 0.05, z1, 2999, level + 0.05, z0, 3007, level + 0.05, z1, 2999, level + 0.05, z1);
      quad(3000, 3004);
      quad(3006, 3010);
      const geometry = new three.BufferGeometry();
      geometry.setAttribute('position', new three.Float32BufferAttribute(position, 3));
      geometry.setAttribute('level', new three.Float32BufferAttribute(position.filter((_, i) => i % 3 === 0).map(() => level), 1));
      geometry.setAttribute('edge', new three.Float32BufferAttribute(position.filter((_, i) => i % 3 === 0).map(() => 1), 1));
      geometry.setAttribute('flow', new three.Float32BufferAttribute(position.filter((_, i) => i % 3 < 2).map(() => 0), 2));
      const mesh = new three.Mesh(geometry, make(true));
      mesh.renderOrder = 1;
      scene.add('water', mesh);
      scene.camera.up.set(0, 0, -1);
      scene.camera.position.set(3003, level + 9, 3005);
      scene.camera.lookAt(3003, level, 3005);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      const gl = view.renderer.getContext();
      const size = view.renderer.getDrawingBufferSize(new three.Vector2());
      const read = () => {
        view.renderer.render(scene.scene, scene.camera);
        const out = new Uint8Array(size.x * size.y * 4);
        gl.readPixels(0, 0, size.x, size.y, gl.RGBA, gl.UNSIGNED_BYTE, out);
        return out;
      };
      const withFoam = read();
      mesh.material = make(false);
      const without = read();
      // Along each strip's middle, from the shore out: the metres at which foam still shows.
      const along = (z) => {
        const metres = [];
        const diffs = [];
        for (let x = shore; x <= 3006.5; x += 0.05) {
          const v = new three.Vector3(x, level + 0.05, z).project(scene.camera);
          const px = Math.round((v.x * 0.5 + 0.5) * (size.x - 1));
          const py = Math.round((v.y * 0.5 + 0.5) * (size.y - 1));
          const i = (py * size.x + px) * 4;
          const d = Math.abs(withFoam[i] - without[i]) + Math.abs(withFoam[i + 1] - without[i + 1]) + Math.abs(withFoam[i + 2] - without[i + 2]);
          diffs.push([+(x - shore).toFixed(2), d]);
        }
        // Where the foam's difference falls to half its most: the zone's middle.
        const most = Math.max(...diffs.map(([, d]) => d));
        for (const [m, d] of diffs) if (d >= most / 2) metres.push(m);
        return metres;
      };
      const result = { steep: along(3002), gentle: along(3008) };
      scene.group('water').remove(mesh);
      geometry.dispose();
      scene.camera.up.set(0, 1, 0);
      view.setResolution('50');
      return result;
    }, { shore: 3000, level: 20 });
    const reach = (list) => Math.max(...list);
    expect(columns.steep.length).toBeGreaterThan(10);
    expect(columns.gentle.length).toBeGreaterThan(10);
    // The zone ends 2.5 m from the shore, measured along the ground map's own slope.
    expect(reach(columns.steep)).toBeGreaterThan(1.5);
    expect(Math.abs(reach(columns.steep) - reach(columns.gentle))).toBeLessThanOrEqual(0.3);
    expect(errors).toEqual([]);
  });

  it('draws water over a block the ground map does not hold as deep: opaque, without foam', async () => {
    const { page, errors } = await waterPage();
    // The 10 m lake's natural east shore, where its bed rises to the water over the last 10 m.
    const probe = await page.evaluate(() => {
      const { scene, view, three } = window.__rig;
      const water = scene.sceneWater;
      scene.setWaterQuality('medium');
      scene.camera.up.set(0, 0, -1);
      scene.camera.position.set(742, 40, 300);
      scene.camera.lookAt(742, 10, 300);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      // Inward from the middles of the ring's two edges either side of east (natural shore), 0.2 to 3 m.
      const ring = scene.world.water[0].polygon;
      const points = [];
      for (const k of [19, 0]) {
        const [ax, az] = ring[k];
        const [bx, bz] = ring[(k + 1) % ring.length];
        const mx = (ax + bx) / 2;
        const mz = (az + bz) / 2;
        const len = Math.hypot(700 - mx, 300 - mz);
        for (let d = 0.2; d <= 3; d += 0.2) points.push(new three.Vector3(mx + ((700 - mx) / len) * d, 10.05, mz + ((300 - mz) / len) * d));
      }
      const gl = view.renderer.getContext();
      const size = view.renderer.getDrawingBufferSize(new three.Vector2());
      const read = () => {
        view.renderer.render(scene.scene, scene.camera);
        const out = new Uint8Array(size.x * size.y * 4);
        gl.readPixels(0, 0, size.x, size.y, gl.RGBA, gl.UNSIGNED_BYTE, out);
        return points.map((p) => {
          const v = p.clone().project(scene.camera);
          const i = (Math.round((v.y * 0.5 + 0.5) * (size.y - 1)) * size.x + Math.round((v.x * 0.5 + 0.5) * (size.x - 1))) * 4;
          return [out[i], out[i + 1], out[i + 2]];
        });
      };
      // Each picture: as drawn, without foam, with the ground under the water hidden, and without
      // the water (to know where it is what one sees).
      const pictures = () => {
        const drawn = read();
        water.uniforms.foamReach.value = 0;
        const unfoamed = read();
        water.uniforms.foamReach.value = 1;
        for (const tile of scene.group('terrain').children) tile.visible = false;
        const groundless = read();
        for (const tile of scene.group('terrain').children) tile.visible = true;
        scene.overrideWater({ shown: false });
        const waterless = read();
        scene.overrideWater({ shown: true });
        return { drawn, unfoamed, groundless, waterless };
      };
      const held = pictures();
      // The block under the shore (cell 2 m, blocks of 64 cells: block 5, 2) leaves the index.
      const index = water.groundMap.index;
      const [bx0, bz0, cols] = water.groundMap.grid.toArray();
      const at = ((2 - bz0) * cols + (5 - bx0)) * 4;
      const kept = index.image.data.slice(at, at + 4);
      index.image.data.set([-1, -1, 0, 0], at);
      index.needsUpdate = true;
      const missing = pictures();
      index.image.data.set(kept, at);
      index.needsUpdate = true;
      scene.camera.up.set(0, 1, 0);
      return { held, missing };
    });
    const close = (p, q) => p.every((c, k) => Math.abs(c - q[k]) <= 2);
    // The points where the water, not the terrain's own shore, is what one sees.
    const wet = probe.missing.drawn.map((p, i) => i).filter((i) => !close(probe.missing.drawn[i], probe.missing.waterless[i]));
    expect(wet.length).toBeGreaterThan(10);
    const differ = (state, other) => wet.filter((i) => !close(state.drawn[i], state[other][i])).length;
    // Held, the shallows show the ground through.
    expect(differ(probe.held, 'groundless')).toBeGreaterThan(0);
    // Missing, it is deep water: nothing shows through, and it has no foam.
    expect(differ(probe.missing, 'groundless')).toBe(0);
    expect(differ(probe.missing, 'unfoamed')).toBe(0);
    expect(errors).toEqual([]);
  });

  it('carries a stream’s ripples downstream whichever way it runs, between two pinned clocks', async () => {
    const { page, errors } = await waterPage();
    // tw-place's stream lies under its ground: lifted onto it here, with a twin 15 m west that
    // runs the other way (its levels rise along its points).
    await page.evaluate(() => {
      const { scene } = window.__rig;
      const points = [[-60, 120], [-60, 200], [-62, 280], [-60, 380]];
      scene.world.streams = [
        { points, width_m: 3, levels_m: [16.9, 16.7, 16.1, 16] },
        { points: points.map(([x, z]) => [x - 15, z]), width_m: 3, levels_m: [16, 16.1, 16.7, 16.9] },
      ];
      scene.world.weirs = [{ line: [[-63, 240], [-57, 240]], upper_m: 16.7, lower_m: 16.1 }];
      scene.buildWater();
      scene.setWaterQuality('low');
      // The view is held: the streamer's passes are run here until the new water is in.
      for (let pass = 0; pass < 5000 && scene.sceneWater.drawn?.version !== scene.sceneWater.version; pass++) scene.streamTo(scene.streamedAtM, 4);
    });
    expect(await page.evaluate(() => window.__rig.scene.sceneWater.drawn?.version === window.__rig.scene.sceneWater.version)).toBe(true);
    const shift = await page.evaluate(() => {
      const { scene, view, three } = window.__rig;
      view.setResolution('100');
      // From the side, low, where the Fresnel term makes the ripples' slopes show.
      scene.camera.position.set(-30, 22, 160);
      scene.camera.lookAt(-67.5, 16, 160);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      const gl = view.renderer.getContext();
      const size = view.renderer.getDrawingBufferSize(new three.Vector2());
      const column = (x, level, t) => {
        scene.overrideWater({ fixedClock: t });
        view.renderer.render(scene.scene, scene.camera);
        const out = new Uint8Array(size.x * size.y * 4);
        gl.readPixels(0, 0, size.x, size.y, gl.RGBA, gl.UNSIGNED_BYTE, out);
        const values = [];
        for (let z = 148; z <= 172; z += 0.1) {
          const v = new three.Vector3(x, level + 0.05, z).project(scene.camera);
          const i = (Math.round((v.y * 0.5 + 0.5) * (size.y - 1)) * size.x + Math.round((v.x * 0.5 + 0.5) * (size.x - 1))) * 4;
          values.push(out[i] + out[i + 1] + out[i + 2]);
        }
        return values;
      };
      // The shift in metres (tenths) that lines the second picture up with the first.
      const best = (a, b) => {
        let found = { s: 0, score: -Infinity };
        for (let s = -40; s <= 40; s++) {
          let score = 0;
          let n = 0;
          for (let k = 45; k < a.length - 45; k++) {
            score -= Math.abs(a[k] - b[k + s]);
            n += 1;
          }
          if (score / n > found.score) found = { s, score: score / n };
        }
        return found.s / 10;
      };
      // Each at its level by z = 160, halfway between its first two points.
      const result = { down: best(column(-60, 16.8, 30), column(-60, 16.8, 32)), up: best(column(-75, 16.05, 30), column(-75, 16.05, 32)) };

      scene.overrideWater({ fixedClock: 30 });
      view.setResolution('50');
      return result;
    });
    // 2 s at 0.9 m/s: 1.8 m along the flow.
    expect(shift.down).toBeGreaterThan(1.2);
    expect(shift.down).toBeLessThan(2.4);
    expect(shift.up).toBeLessThan(-1.2);
    expect(shift.up).toBeGreaterThan(-2.4);
    expect(errors).toEqual([]);
  });

  it('shows both lakes, the stream and the weir at each quality', async () => {
    const { page, errors } = await waterPage();
    const STREAM_VIEW = { eye: [-40, 24, 215], target: [-60, 15, 245] };
    for (const quality of ['basic', 'medium', 'high']) {
      await drawFrom(page, ABOVE_BOTH, quality);
      await env.screenshot(page.getByTestId('world-canvas'), `water-lakes-${quality}`);
      await drawFrom(page, STREAM_VIEW, quality);
      await env.screenshot(page.getByTestId('world-canvas'), `water-stream-${quality}`);
    }
    expect(await page.evaluate(() => window.__rig.scene.sceneWater.drawn.steps)).toBe(1);
    expect(errors).toEqual([]);
  });
});
