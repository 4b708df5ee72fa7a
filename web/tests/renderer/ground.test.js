// The ground shading in the rig: each level's programs on tw-place, the palette uniforms per look,
// the textures' bytes, and pixels of the cover stripes from above and close by.

import { createHash } from 'node:crypto';
import { PNG } from 'pngjs';
import pixelmatch from 'pixelmatch';
import { afterEach, describe, expect, it } from 'vitest';
import { collectErrors } from '../support/page-setup.js';
import { openWorld, pinClock, useRenderer } from '../support/renderer.js';
import { DETAIL_DIGEST } from '../support/ground-digests.js';

const env = useRenderer();

const open = new Set();
afterEach(async () => {
  for (const page of open) await page.close().catch(() => {});
  open.clear();
});

async function groundPage(fixture, props = {}) {
  const page = await env.newPage();
  open.add(page);
  const errors = collectErrors(page);
  await pinClock(page);
  const { ready } = await openWorld(page, fixture, { pinnedLook: 'midday', weather: 'clear', antialiasing: false, ...props });
  expect(ready).toBe(true);
  await page.waitForFunction(() => window.__rig.scene.settled, null, { timeout: 60000, polling: 100 });
  await page.evaluate(() => window.__rig.scene.overrideSkyClock(40));
  return { page, errors };
}

// Draws one frame from a pinned eye, the view held still.
async function drawFrom(page, eye, target) {
  await page.evaluate(
    ([e, t]) => {
      const { scene, view } = window.__rig;
      view.hold = true;
      scene.drawUnseen = true;
      scene.camera.position.set(e[0], e[1], e[2]);
      scene.camera.lookAt(t[0], t[1], t[2]);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      view.renderer.render(scene.scene, scene.camera);
    },
    [eye, target],
  );
}

const shot = async (page) => PNG.sync.read(await page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));

// The programs the renderer holds whose cache key carries the ground's keys.
const compiledKeys = (page) =>
  page.evaluate(() => {
    const { view } = window.__rig;
    return view.renderer.info.programs.map((p) => p.cacheKey).filter((k) => k.includes('|cover-palette') || k.includes('|way-wear'));
  });

describe('ground shading', () => {
  it.each([
    ['off', 0],
    ['low', 1],
    ['standard', 2],
    ['high', 3],
  ])('compiles the %s programs on tw-place', async (level, n) => {
    const { page, errors } = await groundPage('tw-place', { groundDetail: level });
    const programs = await page.evaluate(() => window.__rig.scene.groundPrograms);
    expect(programs.level).toBe(level);
    expect(programs.terrain.length).toBeGreaterThan(0);
    for (const key of programs.terrain) expect(key).toMatch(new RegExp(`^\\|cover-palette\\|ground-detail:${n}\\|`));
    for (const kind of ['traffic', 'path']) expect(programs.wear.some((k) => k.includes(`|way-wear:${kind}:${n}`)), kind).toBe(true);
    expect(programs.detailArray.made).toBe(n >= 2);
    if (n >= 2) expect(programs.detailArray).toMatchObject({ builds: 1, anisotropy: n === 2 ? 8 : 16 });
    const keys = await compiledKeys(page);
    expect(keys.some((k) => k.includes(`|cover-palette|ground-detail:${n}`))).toBe(true);
    // One tile's distant ground turned off compiles a program of its own.
    const turned = await page.evaluate(() => {
      const { scene, view } = window.__rig;
      const tile = scene.group('terrain').children[0];
      tile.material.setDistantGround(false);
      view.renderer.render(scene.scene, scene.camera);
      return scene.groundPrograms.terrain;
    });
    expect(turned.some((k) => k.startsWith(`|cover-palette|ground-detail:${n}|no-distant-ground|`))).toBe(true);
    expect(errors).toEqual([]);
  });
});

// The 14 stripes south of the route, from above, with nothing but the ground drawn.
// The camera stands 137 m over the ground (about 21 m high there), so the picture spans 896 m.
const STRIPES = { size: '1400x200', eye: [320, 158, -79], target: [320, 0, -80], fov: 2 * Math.atan(448 / 137 / 7) * (180 / Math.PI) };
// 9 m over the grass and farmland stripes' meeting at x = 192 (the ground stands near 21.9 m there).
const CLOSE = { eye: [192, 31, -79], target: [192, 21.9, -80], fov: 40 };
// The picture's column of an x, and the middle of stripe i (x from -128 in 64 m bands).
const columnOf = (x) => Math.round(((x - 320) / 896) * 1400 + 700);
const stripeMiddle = (i) => columnOf(-128 + 64 * i + 32);
const pixel = (png, x, y) => [0, 1, 2].map((c) => png.data[(y * png.width + x) * 4 + c]);

async function stripesAt(page, level, view = STRIPES, name = 'ground-stripes') {
  await page.evaluate((l) => window.__rig.scene.setGroundDetail(l), level);
  await page.waitForFunction(() => window.__rig.scene.settled, null, { timeout: 60000, polling: 100 });
  await page.evaluate((fov) => {
    const { scene } = window.__rig;
    for (const child of scene.scene.children) if (child.name !== 'terrain' && child.name !== 'sky') child.visible = false;
    scene.camera.fov = fov;
    scene.camera.aspect = 7;
    scene.camera.updateProjectionMatrix();
  }, view.fov);
  await drawFrom(page, view.eye, view.target);
  await env.screenshot(page.getByTestId('world-canvas'), `${name}-${level}`);
  return shot(page);
}

// The spread (standard deviation) of a block's luminance.
function roughness(png, x0, x1, y0, y1) {
  const values = [];
  for (let y = y0; y <= y1; y++) for (let x = x0; x <= x1; x++) values.push(pixel(png, x, y).reduce((a, b) => a + b, 0) / 3);
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  return Math.sqrt(values.reduce((a, v) => a + (v - mean) ** 2, 0) / values.length);
}

// Per row, the column between two stripes where the right one's colour takes over.
function edgeColumns(png, left, right, rows) {
  const d = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  const from = stripeMiddle(left);
  const to = stripeMiddle(right);
  return rows.map((y) => {
    const a = pixel(png, from, y);
    const b = pixel(png, to, y);
    for (let x = from; x <= to; x++) if (d(pixel(png, x, y), b) < d(pixel(png, x, y), a)) return x;
    return to;
  });
}
const spread = (list) => Math.max(...list) - Math.min(...list);
const ROWS = Array.from({ length: 32 }, (_, i) => 40 + i * 4);

// Gives the near tile at (1, -1), whose cover holds the grass and farmland stripes, every cell
// `code` (none: takes its cover away), and draws again.
async function recoverTile(page, code) {
  await page.evaluate(
    ([c, eye, target]) => {
      const { scene, view } = window.__rig;
      const mesh = scene.group('terrain').children.find((m) => m.userData.identity.startsWith('near:1:-1'));
      const material = mesh.material;
      material.userData.cover ??= material.map;
      if (c === null) material.map = null;
      else {
        material.map = material.userData.cover;
        material.map.image.data.fill(c);
        material.map.needsUpdate = true;
      }
      material.needsUpdate = true;
      scene.camera.position.set(...eye);
      scene.camera.lookAt(...target);
      view.renderer.render(scene.scene, scene.camera);
    },
    [code, STRIPES.eye, STRIPES.target],
  );
  return shot(page);
}

describe('the cover stripes', () => {
  it('draws off, low and high differently, plain at off and with soft land edges at low', async () => {
    const { page, errors } = await groundPage('tw-place', { size: STRIPES.size, resolution: '100', groundDetail: 'off' });
    const shots = {};
    const close = {};
    for (const level of ['off', 'low', 'high']) {
      shots[level] = await stripesAt(page, level);
      close[level] = await stripesAt(page, level, CLOSE, 'ground-close');
    }
    const { width, height } = shots.off;
    for (const [a, b] of [['off', 'low'], ['low', 'high'], ['off', 'high']]) {
      const differing = pixelmatch(close[a].data, close[b].data, null, width, height, { threshold: 0.02 });
      expect(differing / (width * height), `${a} against ${b}`).toBeGreaterThan(0.05);
    }
    // Close by, the detail makes the grass vary more than at off.
    expect(roughness(close.high, 20, 300, 20, 180)).toBeGreaterThan(roughness(close.off, 20, 300, 20, 180) + 1);
    // Off: one colour inside every stripe's middle.
    for (let i = 0; i < 14; i++) {
      const block = [];
      for (let y = 60; y <= 140; y += 4) for (let x = stripeMiddle(i) - 12; x <= stripeMiddle(i) + 12; x += 3) block.push(pixel(shots.off, x, y));
      for (let c = 0; c < 3; c++) expect(spread(block.map((p) => p[c])), `stripe ${i}, channel ${c}`).toBeLessThanOrEqual(1);
    }
    // Low: land meets land along a ragged line; paved keeps to its cells.
    // (Edges inside a tile: the warp is held still at the tiles' edges, every 128 m.)
    expect(spread(edgeColumns(shots.low, 8, 9, ROWS)), 'snow against built').toBeGreaterThanOrEqual(2);
    expect(spread(edgeColumns(shots.low, 2, 3, ROWS)), 'forest against scrub').toBeGreaterThanOrEqual(2);
    // Paved blends into its neighbour over its own cell (3.2 m, 5 px here) and no further.
    for (const [a, b] of [[9, 10], [10, 11]]) expect(spread(edgeColumns(shots.low, a, b, ROWS)), `stripes ${a} and ${b}`).toBeLessThanOrEqual(5);
    expect(errors).toEqual([]);
  });

  it('draws a tile without cover, and a class outside the list, as grass', async () => {
    const { page, errors } = await groundPage('tw-place', { size: STRIPES.size, resolution: '100', groundDetail: 'off' });
    const own = await stripesAt(page, 'off');
    const grass = pixel(own, stripeMiddle(4), 100);
    for (const classes of [null, 4, 200]) {
      const png = await recoverTile(page, classes);
      for (const i of [4, 5]) {
        const got = pixel(png, stripeMiddle(i), 100);
        for (let c = 0; c < 3; c++) expect(Math.abs(got[c] - grass[c]), `cover ${classes}, stripe ${i}`).toBeLessThanOrEqual(1);
      }
    }
    expect(errors).toEqual([]);
  });
});

const rounded = (rgb) => rgb.map((v) => Math.round(v * 10000) / 10000);

describe('the ground uniforms', () => {
  it('follow the look and the water quality, with the table paved colour without a pack', async () => {
    const { page, errors } = await groundPage('tw-place');
    const palette = () =>
      page.evaluate(() => {
        const names = ['water', 'grass', 'paved'];
        const codes = [0, 4, 10];
        return Object.fromEntries(names.map((n, i) => [n, window.__rig.scene.ground.uniforms.coverPalette.value[codes[i]].toArray()]));
      });
    expect(rounded((await palette()).water)).toEqual([0.2, 0.19, 0.14]);
    expect(rounded((await palette()).paved)).toEqual([0.34, 0.34, 0.35]);
    await page.evaluate(() => window.__rig.scene.setWaterQuality('basic'));
    expect(rounded((await palette()).water)).toEqual([0.22, 0.36, 0.46]);
    await page.evaluate(() => window.__rig.scene.applyLook('night'));
    expect(rounded((await palette()).grass)).toEqual([0.1224, 0.2053, 0.1125]);
    expect(errors).toEqual([]);
  });

  it.each([
    ['standard', 60],
    ['high', 120],
  ])('reach the detail %s m out', async (level, reach) => {
    const { page } = await groundPage('tw-place', { groundDetail: level });
    const reaches = await page.evaluate(() => window.__rig.scene.group('terrain').children.map((m) => m.material.userData.groundUniforms.detailReach.value));
    expect(new Set(reaches)).toEqual(new Set([reach]));
  });

  it('hold the cover noise and the committed detail array on every load', async () => {
    const { cover_noise_texture } = await import('../../src/world/build/cover.js');
    const noise = createHash('sha256').update(cover_noise_texture()).digest('hex');
    for (let load = 0; load < 2; load++) {
      const { page } = await groundPage('tw-place', { groundDetail: 'standard' });
      const digests = await page.evaluate(async () => {
        const hex = async (bytes) => [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
        const u = window.__rig.scene.ground.uniforms;
        return { detail: await hex(u.groundDetail.value.image.data), noise: await hex(u.groundNoise.value.image.data) };
      });
      expect(digests).toEqual({ detail: DETAIL_DIGEST, noise });
      await page.close();
    }
  });
});
