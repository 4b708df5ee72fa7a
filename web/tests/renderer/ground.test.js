// The ground shading in the rig: each level's programs on tw-place, the palette uniforms per look,
// the textures' bytes, and pixels of the cover stripes from above and close by.

import { createHash } from 'node:crypto';
import { PNG } from 'pngjs';
import pixelmatch from 'pixelmatch';
import { describe, expect, it } from 'vitest';
import { openWorld, useRenderer, useRigPage } from '../support/renderer.js';
import { DETAIL_DIGEST } from '../support/ground-digests.js';

const env = useRenderer();
// The checks mount afresh in one page, but for those about what a page makes or asks once.
const rigs = useRigPage(env);


// tw-place (or `fixture`) settled, the sky's clock pinned and the view held: the checks draw
// their own frames.
async function groundPage(fixture, props = {}, { fresh = false } = {}) {
  const { page, errors, ready } = await rigs.open(fixture, { pinnedLook: 'midday', weather: 'clear', antialiasing: false, ...props }, { fresh });
  expect(ready).toBe(true);
  await page.waitForFunction(() => window.__rig.scene.settled, null, { timeout: 60000, polling: 100 });
  await page.evaluate(() => {
    window.__rig.scene.overrideSkyClock(40);
    window.__rig.hold(true);
  });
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
    // A page of its own: the detail array is made once a page.
    const { page, errors } = await groundPage('tw-place', { groundDetail: level }, { fresh: true });
    const programs = await page.evaluate(() => window.__rig.scene.groundPrograms);
    expect(programs.level).toBe(level);
    expect(programs.terrain.length).toBeGreaterThan(0);
    for (const key of programs.terrain) expect(key).toMatch(new RegExp(`^\\|cover-palette\\|ground-detail:${n}\\|`));
    for (const kind of ['traffic', 'path']) expect(programs.wear.some((k) => k.includes(`|way-wear:${kind}:${n}`)), kind).toBe(true);
    expect(programs.detailArray.made).toBe(n >= 2);
    if (n >= 2) expect(programs.detailArray).toMatchObject({ builds: 1, anisotropy: n === 2 ? 8 : 16 });
    const keys = await compiledKeys(page);
    expect(keys.some((k) => k.includes(`|cover-palette|ground-detail:${n}`))).toBe(true);
    for (const kind of ['traffic', 'path']) expect(keys.some((k) => k.includes(`|way-wear:${kind}:${n}`)), `compiled ${kind}`).toBe(true);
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

  it('leaves the detail array unfiltered at "high" once the core says the processor paints', async () => {
    // A page of its own: the page asks the core how it paints once.
    const page = await rigs.newPage();
    const replies = { machine_signals: { gpu: 'SwiftShader', memory_gb: 8, cpu_painting: true } };
    expect((await openWorld(page, 'tw-place', { groundDetail: 'high', size: '240x135' }, { replies })).ready).toBe(true);
    await page.waitForFunction(() => window.__rig.scene.paintsOnCpu, null, { timeout: 20000 });
    expect(await page.evaluate(() => window.__rig.scene.groundPrograms.detailArray)).toMatchObject({ made: true, anisotropy: 1 });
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
    // Water and paved keep their exact cells: their edges (inside a tile) stand where off draws
    // them, row by row. The rows lie inside the stripes: above and below them both sides are the
    // same colour and the edge found there is anywhere.
    for (const [a, b] of [[0, 1], [10, 11]]) {
      const low = edgeColumns(shots.low, a, b, ROWS);
      const off = edgeColumns(shots.off, a, b, ROWS);
      expect(Math.max(...low.map((x, i) => Math.abs(x - off[i]))), `stripes ${a} and ${b}`).toBeLessThanOrEqual(1);
    }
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
  it('follow the look and the water quality, with the paved colour of the world’s pack', async () => {
    const { page, errors } = await groundPage('tw-place');
    const palette = () =>
      page.evaluate(() => {
        const names = ['water', 'grass', 'paved'];
        const codes = [0, 4, 10];
        return Object.fromEntries(names.map((n, i) => [n, window.__rig.scene.ground.uniforms.coverPalette.value[codes[i]].toArray()]));
      });
    expect(rounded((await palette()).water)).toEqual([0.2, 0.19, 0.14]);
    // tw-place is dressed in berlin, whose paved ground is its own.
    expect(rounded((await palette()).paved)).toEqual([0.55, 0.55, 0.53]);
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
      const { page } = await groundPage('tw-place', { groundDetail: 'standard' }, { fresh: true });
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

// ---- Pixels of the real ground and ways, read where world points land in the picture ----

// Hides everything but the terrain (and the ways when asked), aims the camera straight down from
// `height` m over (x, z) with a square picture and draws once; answers each world point's pixel
// (its height from the terrain under it).
async function lookDown(page, { x, z, height, fov = 60, ways = false }, points) {
  return page.evaluate(
    ([at, list]) => {
      const { scene, view, three: THREE } = window.__rig;
      const terrain = scene.group('terrain');
      const keep = new Set(['terrain', 'sky', ...(at.ways ? ['ways'] : [])]);
      for (const child of scene.scene.children) child.visible = keep.has(child.name);
      const groundAt = (px, pz) => {
        const ray = new THREE.Raycaster(new THREE.Vector3(px, 1000, pz), new THREE.Vector3(0, -1, 0));
        const hit = ray.intersectObject(terrain, true)[0];
        return hit ? hit.point.y : 0;
      };
      const y = groundAt(at.x, at.z);
      view.hold = true;
      scene.drawUnseen = true;
      scene.camera.fov = at.fov;
      scene.camera.aspect = 1;
      scene.camera.updateProjectionMatrix();
      scene.camera.position.set(at.x, y + at.height, at.z + 0.001);
      scene.camera.lookAt(at.x, y, at.z);
      scene.camera.updateMatrixWorld();
      scene.aimSun(scene.camera.position);
      scene.followSkyDome();
      view.renderer.render(scene.scene, scene.camera);
      const { width, height } = view.renderer.domElement.getBoundingClientRect();
      return list.map(([px, pz]) => {
        const v = new THREE.Vector3(px, groundAt(px, pz), pz).project(scene.camera);
        return [Math.round(((v.x + 1) / 2) * width), Math.round(((1 - v.y) / 2) * height)];
      });
    },
    [{ x, z, height, fov, ways }, points],
  );
}

const luminance = (rgb) => (rgb[0] + rgb[1] + rgb[2]) / 3;
const yellowness = (rgb) => (rgb[0] + rgb[1]) / 2 - rgb[2];
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const inside = (png, [x, y]) => x >= 1 && y >= 1 && x < png.width - 1 && y < png.height - 1;

// A box of 3 × 3 pixels round a point, averaged.
function sample(png, [x, y]) {
  const sum = [0, 0, 0];
  for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) pixel(png, x + dx, y + dy).forEach((v, c) => (sum[c] += v / 9));
  return sum;
}

// Pixels of points given as [label, x, z]: answers label → list of colours.
async function colours(page, view, labelled) {
  const at = await lookDown(page, view, labelled.map(([, x, z]) => [x, z]));
  const png = await shot(page);
  const out = {};
  labelled.forEach(([label], i) => {
    if (!inside(png, at[i])) return;
    (out[label] ??= []).push(sample(png, at[i]));
  });
  return out;
}

const CLOSE_SIZE = { size: '800x800', resolution: '100' };

describe('the ground at low and standard, on the real tiles', () => {
  it('keeps water colour to the water on the grass round a lake, at low', async () => {
    const { page, errors } = await groundPage('tw-place', { ...CLOSE_SIZE, groundDetail: 'low' });
    const { LAKES } = await import('../worlds/tw-place.js');
    const lake = LAKES[1];
    // Cover cells are 3.2 m on a grid from the origin; a cell is water when its centre is in the lake.
    const CELL = 3.2;
    const water = (i, j) => Math.hypot((i + 0.5) * CELL - lake.x, (j + 0.5) * CELL - lake.z) < lake.radius;
    const fromWater = (x, z, want = true) => {
      let best = Infinity;
      const i0 = Math.floor(x / CELL);
      const j0 = Math.floor(z / CELL);
      for (let i = i0 - 4; i <= i0 + 4; i++) {
        for (let j = j0 - 4; j <= j0 + 4; j++) {
          if (water(i, j) !== want) continue;
          const dx = Math.max(i * CELL - x, 0, x - (i + 1) * CELL);
          const dz = Math.max(j * CELL - z, 0, z - (j + 1) * CELL);
          best = Math.min(best, Math.hypot(dx, dz));
        }
      }
      return best;
    };
    // The lake's south rim, well inside its tile.
    const points = [];
    for (let x = 205; x <= 235; x += 0.5) {
      for (let z = 150; z <= 186; z += 0.5) {
        const inWater = water(Math.floor(x / CELL), Math.floor(z / CELL));
        const d = Math.hypot(x - lake.x, z - lake.z);
        if (inWater && fromWater(x, z, false) > CELL) points.push(['water', x, z]);
        else if (!inWater && d < lake.radius + 8 && fromWater(x, z) > CELL) points.push(['grass', x, z]);
      }
    }
    const got = await colours(page, { x: 220, z: 168, height: 34 }, points);
    await env.screenshot(page.getByTestId('world-canvas'), 'ground-lake-low');
    expect(got.water.length).toBeGreaterThan(50);
    expect(got.grass.length).toBeGreaterThan(200);
    const waterRef = [0, 1, 2].map((c) => median(got.water.map((p) => p[c])));
    const grassRef = [0, 1, 2].map((c) => median(got.grass.map((p) => p[c])));
    const d = (a, b) => Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
    expect(d(waterRef, grassRef)).toBeGreaterThan(30);
    const watery = got.grass.filter((p) => d(p, waterRef) < d(p, grassRef));
    expect(watery).toEqual([]);
    expect(errors).toEqual([]);
  });

  it('tints where grass meets farmland with headland, at low and not at off', async () => {
    const { page, errors } = await groundPage('tw-place', { size: STRIPES.size, resolution: '100', groundDetail: 'off' });
    // The near tile (1, -1) holds grass west of x = 192 and farmland east of it. Against the same
    // ground all grass and all farmland, the meeting is yellower than either only with headland.
    const excess = {};
    for (const level of ['off', 'low']) {
      const meeting = await stripesAt(page, level);
      const stored = await page.evaluate(() => {
        const mesh = window.__rig.scene.group('terrain').children.find((m) => m.userData.identity.startsWith('near:1:-1'));
        return Array.from(mesh.material.map.image.data);
      });
      const grass = await recoverTile(page, 4);
      const farm = await recoverTile(page, 5);
      await page.evaluate((codes) => {
        const mesh = window.__rig.scene.group('terrain').children.find((m) => m.userData.identity.startsWith('near:1:-1'));
        mesh.material.map.image.data.set(codes);
        mesh.material.map.needsUpdate = true;
      }, stored);
      const edge = columnOf(192);
      excess[level] = median(
        ROWS.map((y) => {
          let most = -Infinity;
          for (let x = edge - 12; x <= edge + 12; x++) most = Math.max(most, yellowness(pixel(meeting, x, y)) - Math.max(yellowness(pixel(grass, x, y)), yellowness(pixel(farm, x, y))));
          return most;
        }),
      );
    }
    expect(excess.off).toBeLessThanOrEqual(1);
    expect(excess.low).toBeGreaterThanOrEqual(2);
    expect(errors).toEqual([]);
  });

  it('fades distant ground in from 250 to 700 m: the rock stripe takes the distant rock colour far off', async () => {
    const { page, errors } = await groundPage('tw-place', { size: '200x200', resolution: '100', groundDetail: 'low' });
    // Straight down on the rock stripe from each height, with the distant ground drawn and not.
    const diff = {};
    for (const height of [200, 475, 800]) {
      const drawn = {};
      for (const distant of [true, false]) {
        await page.evaluate((on) => {
          for (const mesh of window.__rig.scene.group('terrain').children) mesh.material.setDistantGround(on);
        }, distant);
        const got = await colours(page, { x: 352, z: -80, height, fov: 3 }, [['rock', 352, -80]]);
        drawn[distant] = got.rock[0];
      }
      diff[height] = [0, 1, 2].map((c) => drawn.false[c] - drawn.true[c]);
    }
    // Inside 250 m both agree; beyond 700 m the rock is the darker distant rock.
    for (const c of [0, 1, 2]) expect(Math.abs(diff[200][c]), `channel ${c}`).toBeLessThanOrEqual(1);
    expect(luminance(diff[800])).toBeGreaterThan(15);
    expect(luminance(diff[475])).toBeGreaterThan(2);
    expect(luminance(diff[475])).toBeLessThan(luminance(diff[800]) - 2);
    expect(errors).toEqual([]);
  });

  it('greys the ground within 0.6 m of a way edge at standard, and not at low', async () => {
    const { page, errors } = await groundPage('tw-place', { ...CLOSE_SIZE, groundDetail: 'standard' });
    // The short residential way at x 200 to 203.2, z = -60 (5 m wide), on the farmland stripe: its
    // edge, as the way-edge raster counts it, lies 2.675 m from its centre line.
    const rastered = await page.evaluate(() => {
      const mesh = window.__rig.scene.group('terrain').children.find((m) => m.userData.identity.startsWith('near:1:-1'));
      return mesh.material.userData.groundUniforms.wayEdgeOn.value;
    });
    expect(rastered).toBe(1);
    const points = [];
    for (let x = 200.4; x <= 202.8; x += 0.1) {
      for (const side of [-1, 1]) {
        for (const s of [2.8, 2.9, 3.0, 3.1]) points.push(['near', x, -60 + side * s]);
        for (const s of [4.8, 5.0, 5.2, 5.4]) points.push(['far', x, -60 + side * s]);
      }
    }
    const shift = {};
    for (const level of ['standard', 'low']) {
      await page.evaluate((l) => window.__rig.scene.setGroundDetail(l), level);
      const got = await colours(page, { x: 201.6, z: -60, height: 9 }, points);
      await env.screenshot(page.getByTestId('world-canvas'), `ground-shoulder-${level}`);
      shift[level] = median(got.far.map(yellowness)) - median(got.near.map(yellowness));
    }
    expect(shift.standard).toBeGreaterThan(8);
    expect(Math.abs(shift.low)).toBeLessThanOrEqual(3);
    expect(errors).toEqual([]);
  });
});

// The sign of `across` toward +z (way 101, heading +x) and toward +x (way 102, heading +z), read
// from the route ribbon's vertices.
const acrossSigns = (page) =>
  page.evaluate(() => {
    const mesh = window.__rig.scene.group('ways').children.find((m) => m.name === 'ways:route');
    const { position, across } = mesh.geometry.attributes;
    const sign = (near, side) => {
      for (let i = 0; i < position.count; i++) {
        const p = [position.getX(i), position.getZ(i)];
        if (near(p) && Math.abs(across.getX(i)) > 1) return Math.sign(across.getX(i)) * Math.sign(side(p));
      }
      return 0;
    };
    return { z: sign(([x, z]) => x > 40 && x < 60 && Math.abs(z) < 3, ([, z]) => z), x: sign(([x, z]) => Math.abs(x - 700) < 3 && z > 420 && z < 440, ([x]) => x - 700) };
  });

// Median luminance per across offset over a way's samples, both sides pooled. `at(along, across)`
// gives the world point; shots are [x, z] centres of 8 m pictures.
async function profile(page, { at, alongs, acrossList, shots, height = 7 }) {
  const byAcross = new Map(acrossList.map((c) => [c, []]));
  for (const [x, z] of shots) {
    const labelled = [];
    for (const a of alongs) for (const c of acrossList) for (const side of [-1, 1]) labelled.push([c, ...at(a, side * c)]);
    const got = await colours(page, { x, z, height, ways: true }, labelled.filter(([, px, pz]) => Math.hypot(px - x, pz - z) < height * 0.5));
    for (const [c, list] of Object.entries(got)) byAcross.get(Number(c)).push(...list.map(luminance));
  }
  return Object.fromEntries([...byAcross].map(([c, list]) => [c, median(list)]));
}

const range = (from, to, step) => Array.from({ length: Math.floor((to - from) / step) + 1 }, (_, i) => from + i * step);

describe("the wear on tw-place's ways", () => {
  it('lays one lane of wheel tracks on the 4.9 m carriageway and two on the 5 m one, dust at the asphalt edge, none on the kerb, and worn paint', async () => {
    const { page, errors } = await groundPage('tw-place', { ...CLOSE_SIZE, groundDetail: 'low' });
    const signs = await acrossSigns(page);
    expect(Math.abs(signs.z) * Math.abs(signs.x)).toBe(1);
    // Way 101 along z = 0 from x = 0 (its metres are x), 5 m wide, unpatched from 17 to 85 m.
    const acrossList = [0.3, 0.72, 1.25, 1.5, 1.97, 2.42, 2.55, 2.64];
    const wide = await profile(page, {
      at: (a, c) => [a, signs.z * c],
      alongs: range(20, 84, 0.5),
      acrossList,
      shots: range(24, 80, 7).map((x) => [x, 0]),
    });
    // Way 102 along x = 700 from z = 200 (its metres are z - 200), 4.9 m wide, between patches.
    const narrow = await profile(page, {
      at: (a, c) => [700 + signs.x * c, 200 + a],
      alongs: [...range(215.6, 223.6, 0.5), ...range(232.6, 240.6, 0.5)],
      acrossList: [0.3, 0.72, 1.25, 1.5, 1.97],
      shots: [[700, 419.6], [700, 436.6]],
    });
    // Tracks at ±1.25 ± 0.72 m on the 5 m way, at ±0.72 m on the 4.9 m one.
    expect(wide[1.25] - wide[1.97], '5 m: outer track').toBeGreaterThanOrEqual(1.5);
    expect(Math.abs(narrow[1.25] - narrow[1.97]), '4.9 m: nothing at 1.97 m').toBeLessThanOrEqual(1);
    expect(narrow[0.3] - narrow[0.72], '4.9 m: track at 0.72 m').toBeGreaterThanOrEqual(1.5);
    // Dust lightens the last 0.36 m of asphalt; the kerb's strip beyond (its ribbon is 0.35 m
    // wider, to 2.675 m) has none, though all of it lies within 0.36 m of the kerb's edge.
    expect(wide[2.42] - wide[1.5], 'dust').toBeGreaterThanOrEqual(4);
    expect(Math.abs(wide[2.64] - wide[2.55]), 'kerb').toBeLessThanOrEqual(1);
    // The centre dashes' paint wears toward the carriage colour from low; off leaves it whole.
    const centre = async () => {
      const out = [];
      for (const x of range(24, 80, 7)) {
        const got = await colours(page, { x, z: 0, height: 7, ways: true }, range(x - 3.4, x + 3.4, 0.05).map((a) => ['dash', a, 0]));
        out.push(...got.dash.map(luminance));
      }
      return out;
    };
    const low = await centre();
    await page.evaluate(() => window.__rig.scene.setGroundDetail('off'));
    const off = await centre();
    // Half the line is dashes: the asphalt's level from its lower fifth.
    const asphalt = [...off].sort((a, b) => a - b)[Math.floor(off.length * 0.2)];
    const worn = off.map((v, i) => [v, v - low[i]]).filter(([v]) => v > asphalt + 40).map(([, drop]) => drop);
    expect(worn.length, 'dash pixels').toBeGreaterThan(100);
    expect(median(worn), 'worn paint').toBeGreaterThanOrEqual(3);
    expect(Math.max(...worn), 'most worn').toBeGreaterThanOrEqual(8);
    expect(errors).toEqual([]);
  });

  it('patches only the 17 m cells whose noise b is at least 0.55, and gives the gravel way its texture', async () => {
    const { page, errors } = await groundPage('tw-place', { ...CLOSE_SIZE, groundDetail: 'low' });
    const signs = await acrossSigns(page);
    const { cover_noise_texture } = await import('../../src/world/build/cover.js');
    const noise = cover_noise_texture();
    // Way 101's cells 27 to 30 (459 to 527 m, 5 m wide): the first two patched, the others not.
    const cells = [27, 28, 29, 30];
    const contrast = {};
    for (const cell of cells) {
      const at = (17 * 256 + cell) * 4;
      const [r, g, b, a] = [0, 1, 2, 3].map((ch) => noise[at + ch] / 255);
      const u = [r * 0.6 + 0.05, r * 0.6 + 0.15 + g * 0.3 - 0.05];
      const v = [0.25, 0.45 + a * 0.4 - 0.05];
      const points = [];
      for (let uu = u[0]; uu <= u[1]; uu += 0.02) {
        const c = -2.5 + uu * 5;
        if (Math.abs(c) < 0.25) continue;
        for (let vv = v[0]; vv <= v[1]; vv += 0.02) points.push(['in', 17 * (cell + vv), signs.z * c]);
        for (const vv of [0.03, 0.08, 0.13, 0.9, 0.95]) points.push(['out', 17 * (cell + vv), signs.z * c]);
      }
      const got = await colours(page, { x: 17 * (cell + 0.5), z: 0, height: 16, ways: true }, points);
      contrast[cell] = { b, drop: median(got.out.map(luminance)) - median(got.in.map(luminance)) };
    }
    for (const cell of cells) {
      const { b, drop } = contrast[cell];
      if (b >= 0.55) expect(drop, `cell ${cell}`).toBeGreaterThanOrEqual(4);
      else expect(Math.abs(drop), `cell ${cell}`).toBeLessThanOrEqual(1);
    }
    expect(cells.filter((c) => contrast[c].b >= 0.55)).toEqual([27, 28]);
    // The gravel track's stretch along z = 300 (3 m wide): its texture only from low.
    const spreadAt = {};
    for (const level of ['off', 'low']) {
      await page.evaluate((l) => window.__rig.scene.setGroundDetail(l), level);
      const points = [];
      for (let x = 557; x <= 563; x += 0.05) for (let c = -1.2; c <= 1.2; c += 0.1) points.push(['gravel', x, 300 + c]);
      const got = await colours(page, { x: 560, z: 300, height: 7, ways: true }, points);
      const values = got.gravel.map(luminance);
      const mean = values.reduce((s, v) => s + v, 0) / values.length;
      spreadAt[level] = Math.sqrt(values.reduce((s, v) => s + (v - mean) ** 2, 0) / values.length);
      await env.screenshot(page.getByTestId('world-canvas'), `ground-gravel-${level}`);
    }
    expect(spreadAt.low).toBeGreaterThan(spreadAt.off + 1);
    expect(errors).toEqual([]);
  });
});

describe("tw-arena's ground", () => {
  it('polishes its all-paved tile', async () => {
    const { page, errors } = await rigs.open('tw-arena', { loops: true, pinnedLook: 'midday' });
    await page.waitForFunction(() => window.__rig.scene?.group('terrain').children.length > 0, null, { timeout: 60000, polling: 100 });
    const tiles = await page.evaluate(() => window.__rig.scene.group('terrain').children.map((m) => [m.material.roughness, m.material.metalness]));
    expect(tiles).toContainEqual([0.22, 0.65]);
    expect(errors).toEqual([]);
  });
});
