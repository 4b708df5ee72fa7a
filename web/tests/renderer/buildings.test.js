// Building materials and lit windows in the rig: tw-place at night with the test pack, its chunk
// meshes on their slots' materials, the skyline towers standing in for unloaded chunks, and a
// wall of 16 × 16 test panes (seed and tint 0-255) stood before the camera, read pane by pane.

import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { LOOKS } from '../../src/world/sky/looks.js';
import { whileViewHeld } from '../support/browser-test.js';
import { expectPictureGolden, setDrawing, useRenderer, feedRiderAt, useRigPage, withoutStreaming } from '../support/renderer.js';

const env = useRenderer();
const rigs = useRigPage(env);

const SIZE = { width: 480, height: 270 };
const PANES = 16;

const settle = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

async function shot(page) {
  await settle(page);
  return whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));
}

// The mean colour (0-255) of a 3 × 3 block at a share (u, v) of a pane, v from the pane's top.
function paneColour(png, pane, u = 0.5, v = 0.5) {
  const x = Math.round(pane.x0 + (pane.x1 - pane.x0) * u);
  const y = Math.round(pane.y0 + (pane.y1 - pane.y0) * v);
  const sum = [0, 0, 0];
  for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) for (let c = 0; c < 3; c++) sum[c] += png.data[((y + dy) * png.width + (x + dx)) * 4 + c];
  return sum.map((s) => s / 9);
}

const brightness = (c) => Math.max(...c);
const range = (n) => Array.from({ length: n }, (_, i) => i);

// Stands the wall of panes before a camera set in the sky, the panes keyed [seed, group, tint]
// by `keyOf(i)` and `paneSize` tenths of a metre; answers each pane's box in canvas pixels.
async function standPanes(page, { count = PANES, group = 0, paneSize = [12, 15], keys = range(count * count).map((i) => [i, group, i]) } = {}) {
  return page.evaluate(
    ([count, size, paneKeys, canvas]) => {
      const { scene, three: THREE } = window.__rig;
      const index = scene.streamer.chunkBuilder().materials;
      const material = scene.chunkMaterial(index.glass).material;
      scene.placeCamera = () => true;
      const camera = scene.camera;
      camera.position.set(0, 400, 0);
      camera.lookAt(0, 400, -10);
      camera.updateMatrixWorld();
      const pitch = 1.25;
      const side = 1;
      const distance = ((count * pitch) / 2 / Math.tan(THREE.MathUtils.degToRad(camera.fov / 2))) * 1.12;
      const positions = [];
      const uvs = [];
      const normals = [];
      const keys = [];
      const sizes = [];
      const indices = [];
      const boxes = [];
      // Cell 3 of the test glazing is plain: glass but for a thin frame.
      const [u0, u1] = [3 / 4 + 0.01, 1 - 0.01];
      for (let i = 0; i < count * count; i++) {
        const row = Math.floor(i / count);
        const col = i % count;
        const x0 = (col - count / 2) * pitch;
        const y1 = 400 + (count / 2 - row) * pitch;
        const [x1, y0] = [x0 + side, y1 - side];
        const z = -distance;
        const n = positions.length / 3;
        positions.push(x0, y0, z, x1, y0, z, x1, y1, z, x0, y1, z);
        // Across runs along the normal × up, as a builder's panes do: here toward −x.
        uvs.push(u1, 0, u0, 0, u0, 1, u1, 1);
        const key = paneKeys[i];
        for (let k = 0; k < 4; k++) {
          normals.push(0, 0, 1);
          keys.push(...key);
          sizes.push(...size);
        }
        indices.push(n, n + 1, n + 2, n, n + 2, n + 3);
        const corner = (x, y) => new THREE.Vector3(x, y, z).project(camera);
        const a = corner(x0, y1);
        const b = corner(x1, y0);
        boxes.push({ x0: ((a.x + 1) / 2) * canvas.width, y0: ((1 - a.y) / 2) * canvas.height, x1: ((b.x + 1) / 2) * canvas.width, y1: ((1 - b.y) / 2) * canvas.height });
      }
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
      geometry.setAttribute('uv', new THREE.Float32BufferAttribute(uvs, 2));
      geometry.setAttribute('normal', new THREE.Float32BufferAttribute(normals, 3));
      geometry.setAttribute('windowKey', new THREE.BufferAttribute(Uint8Array.from(keys), 3));
      geometry.setAttribute('paneSize', new THREE.BufferAttribute(Uint8Array.from(sizes), 2));
      geometry.setIndex(indices);
      scene.group('buildings').getObjectByName('test-panes')?.removeFromParent();
      const mesh = new THREE.Mesh(geometry, material);
      mesh.name = 'test-panes';
      mesh.frustumCulled = false;
      scene.add('buildings', mesh);
      scene.hazeEveryFoggedMaterial();
      return boxes;
    },
    [count, paneSize, keys, SIZE],
  );
}

const look = (page, record) => page.evaluate((r) => window.__rig.scene.applyLook(r), record);
const detail = (page, value) => page.evaluate((v) => window.__rig.scene.setBuildingDetail(v), value);
const litPanes = (png, boxes) => boxes.map((box, i) => [i, brightness(paneColour(png, box))]).filter(([, b]) => b > 110).map(([i]) => i);

const WINDOW = { behindM: 50, aheadM: 300, fogFarM: 400 };

// Rides to `d` by pushed snapshots and waits until the stream there has settled.
async function rideTo(page, d) {
  await feedRiderAt(page, d);
  await page.waitForFunction((at) => window.__rig.scene.settled && Math.abs(window.__rig.scene.streamedAtM - at) < 50, d, { timeout: 60000, polling: 50 });
}

// What the skyline group and the chunks hold now.
const skylineState = (page) =>
  page.evaluate(() => {
    const { scene } = window.__rig;
    const group = scene.skylineGroup;
    return { shown: group.shown, homes: group.homes, rewrites: group.rewrites, loaded: [...scene.streamer.chunks.keys()].filter((k) => !scene.streamer.chunks.get(k).empty) };
  });

const pictures = {};

describe('building materials and lit windows on tw-place', () => {
  it('draws chunk meshes in their slots\' materials, hides a skyline tower while its chunk is drawn, and takes roof stones with their chunk', async () => {
    const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'night', weather: 'clear', loops: true, vernacular: 'test', groundDetail: 'off', viewDistance: 'near', glowEffects: false, buildingDetail: 'standard', size: '480x270' });
    expect(ready).toBe(true);
    await setDrawing(page, false);
    await page.evaluate((w) => window.__rig.scene.setExplicitWindow(w), WINDOW);
    await rideTo(page, 0);
    const atStart = await skylineState(page);
    // Both towers are shown: the near one's chunk 1 lies beyond the window, the far one has none.
    expect(atStart.homes).toEqual([1, null]);
    expect(atStart.shown).toEqual([true, true]);
    expect(atStart.loaded).not.toContain(1);
    await rideTo(page, 1100);
    const there = await skylineState(page);
    expect(there.loaded).toContain(1);
    expect(there.shown).toEqual([false, true]);
    expect(there.rewrites).toBe(atStart.rewrites + 1);
    const seen = await page.evaluate(() => {
      const { scene } = window.__rig;
      const index = scene.streamer.chunkBuilder().materials;
      const bySlot = new Map(index.slots.map((slot) => [slot.index, scene.chunkMaterial(slot.index)]));
      const meshes = [];
      for (const [key, entry] of scene.streamer.chunks) {
        for (const mesh of entry.meshes) {
          const slot = [...bySlot].find(([, m]) => m.material === mesh.material);
          meshes.push({ key, name: mesh.name, slot: slot ? index.slot(slot[0]).kind : null, cast: mesh.castShadow, roughness: mesh.material.roughness, metalness: mesh.material.metalness, type: mesh.material.type });
        }
      }
      const stones = scene.group('roof-stones').children;
      const skyline = scene.skylineGroup.group.children.map((m) => ({ name: m.name, material: m.material.name, cast: m.castShadow, receive: m.receiveShadow, key: m.material.customProgramCacheKey() }));
      return { meshes, stones: stones.map((s) => ({ chunk: s.userData.chunk, cast: s.castShadow, receive: s.receiveShadow, name: s.name })), skyline };
    });
    expect(seen.meshes.length).toBeGreaterThan(0);
    const ROWS = { wall: [0.95, 0], roof: [0.9, 0], glass: [0.15, 0], landmark: [0.95, 0] };
    for (const mesh of seen.meshes) {
      expect(mesh.slot, mesh.name).not.toBeNull();
      expect(mesh.type).toBe('MeshStandardMaterial');
      if (ROWS[mesh.slot]) expect([mesh.roughness, mesh.metalness], mesh.name).toEqual(ROWS[mesh.slot]);
      expect(mesh.cast, mesh.name).toBe(!['railing', 'signage'].includes(mesh.name));
    }
    expect(new Set(seen.meshes.map((m) => m.slot))).toEqual(new Set(['wall', 'roof', 'glass', 'kit']));
    // At most seven shapes a chunk, none casting a shadow.
    const perChunk = new Map();
    for (const s of seen.stones) perChunk.set(s.chunk, (perChunk.get(s.chunk) ?? 0) + 1);
    expect(perChunk.has(1)).toBe(true);
    expect(Math.max(...perChunk.values())).toBeLessThanOrEqual(7);
    expect(seen.stones.every((s) => !s.cast && s.receive)).toBe(true);
    expect(seen.skyline.every((m) => m.name.startsWith('skyline-towers-') && m.material.endsWith('|skyline') && !m.cast && !m.receive && m.key.includes(':cap0.85'))).toBe(true);
    // The night town at each detail, looked at from the road up the corner's leg, the camera set.
    await page.evaluate(() => {
      const { scene } = window.__rig;
      scene.placeCamera = () => true;
      scene.camera.position.set(699, 18, 396);
      scene.camera.lookAt(716, 27, 460);
      scene.camera.updateMatrixWorld();
    });
    for (const level of ['plain', 'standard', 'rich']) {
      await detail(page, level);
      await rideTo(page, 1100);
      await setDrawing(page, true);
      pictures[level] = await shot(page);
      await setDrawing(page, false);
    }
    await page.evaluate(() => delete window.__rig.scene.placeCamera);
    await rideTo(page, 0);
    const back = await skylineState(page);
    expect(back.shown).toEqual([true, true]);
    expect(await page.evaluate(() => window.__rig.scene.group('roof-stones').children.filter((s) => s.userData.chunk === 1).length)).toBe(0);
    // A look change repaints every building material and the skyline's copies.
    const painted = await page.evaluate(() => {
      const { scene } = window.__rig;
      scene.applyLook('golden_hour');
      const look = scene.fittedLook;
      const k = look.paletteTint.map((t) => t * look.exposure);
      const off = [];
      for (const material of scene.buildingMaterials.materials) {
        if (material.name === 'landmark-glass' || material.name === 'clear-glass') continue;
        const base = material.userData.kind === 'glass' ? scene.buildingMaterials.glassColour : [1, 1, 1];
        const want = base.map((b, i) => b * k[i]);
        if (material.color.toArray().some((c, i) => Math.abs(c - want[i]) > 1e-6) || material.emissiveIntensity !== look.windowEmissive) off.push(material.name);
      }
      for (const mesh of scene.skylineGroup.group.children) if (mesh.material.color.toArray().some((c, i) => Math.abs(c - k[i] * (mesh.material.name.startsWith('glass') ? scene.buildingMaterials.glassColour[i] : 1)) > 1e-6)) off.push(mesh.material.name);
      return { off, count: scene.buildingMaterials.materials.length };
    });
    expect(painted.count).toBeGreaterThan(2);
    expect(painted.off).toEqual([]);
    expect(errors).toEqual([]);
  }, 300000);

  it('builds the skyline here in slices when the worker cannot start, none longer than the budget and one tower', async () => {
    const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'night', weather: 'clear', loops: true, vernacular: 'test', groundDetail: 'off', viewDistance: 'near', glowEffects: false, worker: 'fail-init', size: '480x270' });
    expect(ready).toBe(true);
    await setDrawing(page, false);
    await page.waitForFunction(() => window.__rig.scene.skylineGroup !== undefined && window.__rig.scene.skylineGroup !== null, null, { timeout: 60000, polling: 50 });
    const built = await page.evaluate(() => {
      const { scene, view } = window.__rig;
      const layer = scene.streamer.layer('skyline');
      return { slices: layer.sliceLog, ms: view.skylineMainThreadMs, towers: scene.skylineGroup.homes.length, same: view.skyline === scene.skylineGroup };
    });
    expect(built.towers).toBe(2);
    expect(built.same).toBe(true);
    expect(built.slices.length).toBeGreaterThan(0);
    for (const slice of built.slices) expect(slice.ms).toBeLessThanOrEqual(slice.budgetMs + slice.longestTowerMs + 1);
    expect(built.ms).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  }, 120000);

  it('draws the night town differently at "plain", "standard" and "rich"', async () => {
    const [plain, standard, rich] = ['plain', 'standard', 'rich'].map((k) => PNG.sync.read(pictures[k]));
    const differing = (a, b) => pixelmatch(a.data, b.data, null, a.width, a.height, { threshold: 0.05 });
    expect(differing(plain, standard)).toBeGreaterThan(50);
    expect(differing(standard, rich)).toBeGreaterThan(50);
    await expectPictureGolden(pictures.rich, 'buildings-night-rich', 0.01);
  });

  it('lights the panes by group and hour, glows them all at "plain", shows rooms and blinds at "rich", and keys the glass by its level', async () => {
    const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'night', weather: 'clear', vernacular: 'test', groundDetail: 'off', viewDistance: 'near', glowEffects: false, buildingDetail: 'standard', size: '480x270' });
    expect(ready).toBe(true);
    await page.waitForFunction(() => window.__rig.scene.streamer.chunks.size > 0, null, { timeout: 60000, polling: 100 });
    await withoutStreaming(page);
    const programs = () => page.evaluate(() => window.__rig.view.renderer.info.programs.map((p) => p.cacheKey).filter((k) => k.includes('window-glass-')).map((k) => /window-glass-\d/.exec(k)[0]));
    const boxes = await standPanes(page);
    let png = PNG.sync.read(await shot(page));
    expect(litPanes(png, boxes)).toEqual(range(120));
    expect(await programs()).toContain('window-glass-1');
    // Group "late" at window hour 0.25 lies across midnight: 230 lit.
    await standPanes(page, { group: 4 });
    await look(page, { ...LOOKS.night, hour: 0.25 });
    png = PNG.sync.read(await shot(page));
    expect(litPanes(png, boxes)).toEqual(range(230));
    // By day no pane glows: every one reflects the same sky.
    await look(page, 'midday');
    png = PNG.sync.read(await shot(page));
    const day = boxes.map((box) => brightness(paneColour(png, box)));
    expect(Math.max(...day) - Math.min(...day)).toBeLessThan(12);
    // "plain": every pane glows in the lamp colour.
    await look(page, 'night');
    await standPanes(page);
    await detail(page, 'plain');
    const plainShot = await shot(page);
    png = PNG.sync.read(plainShot);
    const colours = boxes.map((box) => paneColour(png, box));
    expect(colours.filter((c) => brightness(c) > 110).length).toBe(256);
    for (const [r, g, b] of colours) expect(r >= g && g > b).toBe(true);
    expect(await programs()).toContain('window-glass-0');
    // "rich", with rooms as wide as the pane is seen, so that each back wall faces the camera
    // whole, and a dimmer glow, so that no room is drawn past white: panes 0 (a doorway), 3 (a
    // net over a picture), 6 (a blind over a kitchen) and 7 (a picture, bare).
    await detail(page, 'rich');
    await look(page, { ...LOOKS.night, windowEmissive: 0.4 });
    const big = await standPanes(page, { count: 2, paneSize: [255, 255], keys: [0, 3, 6, 7].map((tint) => [tint, 0, tint]) });
    const richShot = await shot(page);
    png = PNG.sync.read(richShot);
    expect(await programs()).toContain('window-glass-2');
    const at = (i, u, v) => paneColour(png, big[i], u, v);
    const lum = ([r, g, b]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The rooms are seen a little from below: what stands in them lies a few per cent lower
    // than head-on, so they are found along a line, not at one point.
    const line = (i, u, from, to) => range(Math.round((to - from) / 0.02) + 1).map((k) => lum(at(i, u, from + 0.02 * k)));
    const across = (i, v) => range(15).map((k) => lum(at(i, 0.15 + 0.05 * k, v)));
    const spread = (list) => Math.max(...list) - Math.min(...list);
    // The doorway: dark between the room's walls.
    expect(Math.min(...across(0, 0.6)) / Math.max(...across(0, 0.6))).toBeLessThan(0.65);
    // The blind: one colour across the pane's top, yellower than the kitchen wall below it, ending
    // 41 % down; the kitchen's dark worktop further down.
    expect(spread(across(2, 0.3))).toBeLessThan(8);
    const hue = (v) => at(2, 0.5, v)[2] / at(2, 0.5, v)[0];
    const [blindHue, wallHue] = [hue(0.3), hue(0.5)];
    expect(blindHue).toBeLessThan(wallHue * 0.95);
    const edge = range(13).map((k) => 0.3 + 0.02 * k).find((v) => Math.abs(hue(v) - wallHue) < Math.abs(hue(v) - blindHue));
    expect(edge).toBeGreaterThanOrEqual(0.38);
    expect(edge).toBeLessThanOrEqual(0.44);
    const below = line(2, 0.4, 0.46, 0.86);
    expect(Math.min(...below)).toBeLessThan(0.75 * below.toSorted((a, b) => a - b)[Math.floor(below.length / 2)]);
    // The net: the picture behind it (its frame and inside against the wall) at under half
    // the bare one's contrast.
    const contrast = (i) => 1 - Math.min(...line(i, 0.5, 0.3, 0.7)) / lum(at(i, 0.12, 0.5));
    expect(contrast(3)).toBeGreaterThan(0.2);
    expect(contrast(1)).toBeLessThan(0.5 * contrast(3));
    // A mirror pane by day shows the tinted mirror, not the room behind it.
    await look(page, 'midday');
    const mirrored = await standPanes(page, { count: 4, paneSize: [255, 255], keys: range(16).map((i) => (i === 5 ? [255, 8, 6] : [255, 0, 6])) });
    png = PNG.sync.read(await shot(page));
    const mirror = paneColour(png, mirrored[5]);
    const ordinary = paneColour(png, mirrored[6]);
    expect(mirror[2] > mirror[1] && mirror[1] > mirror[0]).toBe(true);
    expect(mirror[2] - mirror[0]).toBeGreaterThan(ordinary[2] - ordinary[0] + 20);
    // No room: the pane is one colour from top to bottom.
    expect(spread(range(5).map((k) => lum(paneColour(png, mirrored[5], 0.5, 0.2 + 0.15 * k))))).toBeLessThan(24);
    expect(errors).toEqual([]);
  }, 300000);
});
