// The sky in the rig: the dome's structure and colours for each look and weather, the clock's
// look, the haze meeting the sky at the horizon, the arena's after-dark record and the cloud noise.

import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { LOOKS, lookOfHour, smoothstep } from '../../src/world/sky/looks.js';
import { whileViewHeld } from '../support/browser-test.js';
import { expectGolden, openWorld, pinClock, useRenderer, useRigPage, withoutStreaming } from '../support/renderer.js';

const env = useRenderer();
// The checks mount afresh in one page, but for those about the page's own clock or what each
// load of a page makes.
const rigs = useRigPage(env);

// The sky's own time in every picture here, so that clouds and stars hold still.
const SKY_CLOCK_S = 40;
const LEVELS = 4;


async function skyPage(fixture, props = {}, { fresh = false } = {}) {
  const { page, errors, ready } = await rigs.open(fixture, props, { fresh });
  expect(ready).toBe(true);
  // The sky alone: the checks' own planes are all that stands under it.
  await withoutStreaming(page);
  await page.evaluate((t) => window.__rig.scene.overrideSkyClock(t), SKY_CLOCK_S);
  return { page, errors };
}

// Two drawn frames after a change.
const settle = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

// The frame drawn last, the view held while it is taken.
async function shot(page) {
  return PNG.sync.read(await whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' })));
}

// The median colour of a 5 × 5 block centred on (x, y).
function median(png, x, y) {
  const channels = [[], [], []];
  for (let dy = -2; dy <= 2; dy++) {
    for (let dx = -2; dx <= 2; dx++) {
      const i = ((y + dy) * png.width + (x + dx)) * 4;
      for (let c = 0; c < 3; c++) channels[c].push(png.data[i + c]);
    }
  }
  return channels.map((list) => list.sort((a, b) => a - b)[12]);
}

const rowMean = (png, y) => {
  const sum = [0, 0, 0];
  for (let x = 0; x < png.width; x++) for (let c = 0; c < 3; c++) sum[c] += png.data[(y * png.width + x) * 4 + c];
  return sum.map((v) => v / png.width);
};

const saturation = ([r, g, b]) => (Math.max(r, g, b) - Math.min(r, g, b)) / Math.max(r, g, b, 1);

// The height of the view ray through a canvas pixel.
function rayHeight(page, x, y) {
  return page.evaluate(
    ([px, py]) => {
      const { scene } = window.__rig;
      const canvas = scene.camera;
      const ndc = new window.__rig.three.Vector3((px / 480) * 2 - 1, 1 - (py / 270) * 2, 0.5).unproject(canvas);
      return ndc.sub(canvas.position).normalize().y;
    },
    [x, y],
  );
}

describe('the sky over tw-place', () => {
  it('holds the lights and the dome in "sky", the dome centred on the camera, and hazes every fogged material', async () => {
    const { page, errors } = await skyPage('tw-place', { pinnedLook: 'midday', weather: 'clear' });
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
    await settle(page);
    const seen = await page.evaluate(() => {
      const { scene, view } = window.__rig;
      const sky = scene.groups.get('sky');
      const dome = sky.getObjectByName('sky-dome');
      const fogged = [];
      scene.scene.traverse((o) => {
        for (const m of o.isMesh ? [o.material].flat() : []) if (m.fog) fogged.push(m.customProgramCacheKey());
      });
      const shadow = scene.sun.shadow;
      return {
        children: sky.children.map((o) => o.type),
        dome: { radius: dome.geometry.parameters.radius, segments: [dome.geometry.parameters.widthSegments, dome.geometry.parameters.heightSegments], order: dome.renderOrder, depthWrite: dome.material.depthWrite, fog: dome.material.fog, side: dome.material.side },
        centred: dome.position.distanceTo(scene.camera.position),
        shadow: [shadow.mapSize.x, shadow.mapSize.y, shadow.camera.right, shadow.camera.near, shadow.camera.far, shadow.intensity, shadow.bias, shadow.normalBias],
        shadowType: view.renderer.shadowMap.type,
        fogged: fogged.length,
        unhazed: fogged.filter((k) => !k.includes('|aerial-haze')).length,
        programs: view.renderer.info.programs.filter((p) => p.cacheKey.includes('|aerial-haze')).length,
      };
    });
    expect(seen.children).toEqual(['HemisphereLight', 'DirectionalLight', 'Object3D', 'AmbientLight', 'Mesh']);
    expect(seen.dome).toEqual({ radius: 6000, segments: [24, 16], order: -1, depthWrite: false, fog: false, side: 1 });
    expect(seen.centred).toBeLessThan(1e-6);
    expect(seen.shadow).toEqual([2048, 2048, 260, 210, 990, 0.85, -0.00015, 0.06]);
    expect(seen.shadowType).toBe(1);
    expect(seen.fogged).toBeGreaterThan(0);
    expect(seen.unhazed).toBe(0);
    expect(seen.programs).toBeGreaterThan(0);
    expect(errors).toEqual([]);
  });

  it('draws each look’s gradient at the top in clear weather, greyer when cloudy, stars only at night', async () => {
    const { page, errors } = await skyPage('tw-place', { pinnedLook: 'midday', weather: 'clear' });
    const h = await rayHeight(page, 240, 2);
    const top = {};
    const low = {};
    for (const weather of ['clear', 'cloudy']) {
      for (const key of Object.keys(LOOKS)) {
        const state = await page.evaluate(
          ([k, w]) => {
            const { scene } = window.__rig;
            scene.applyLook(k);
            scene.setWeather(w);
            const u = scene.skyDome.material.uniforms;
            return { overcast: u.overcast.value, clouds: u.cloudCover.value, stars: u.starWeight.value };
          },
          [key, weather],
        );
        await settle(page);
        const png = await shot(page);
        await env.screenshot(page.getByTestId('world-canvas'), `sky-${key}-${weather}`);
        top[`${key}-${weather}`] = median(png, 240, 2);
        // Below the horizon, where no cloud is drawn, the overcast alone greys the sky.
        low[`${key}-${weather}`] = median(png, 60, 250);
        expect(state.stars > 0, key).toBe(key === 'night');
        if (weather === 'clear') {
          expect(state).toMatchObject({ overcast: 0, clouds: 0 });
          const look = LOOKS[key];
          const s = smoothstep(0, 0.6, h);
          const expected = look.skyBottom.map((b, i) => 255 * (b + (look.skyTop[i] - b) * s));
          top[`${key}-${weather}`].forEach((v, i) => expect(Math.abs(v - expected[i]), `${key} channel ${i}: ${v} for ${expected[i].toFixed(1)}`).toBeLessThanOrEqual(LEVELS));
        } else {
          expect(state.overcast).toBeCloseTo(0.7616, 6);
          expect(saturation(low[`${key}-cloudy`]), key).toBeLessThan(saturation(low[`${key}-clear`]));
        }
      }
    }
    expect(errors).toEqual([]);
  });

  it('keeps the clock’s 17:30 look at 17:45 until 18:00', async () => {
    const page = await rigs.newPage();
    await pinClock(page, '2025-06-21T17:45:00');
    expect((await openWorld(page, 'tw-place')).ready).toBe(true);
    const hour = () => page.evaluate(() => window.__rig.scene.appliedLook.hour);
    const local = await page.evaluate(() => new Date().getHours() + new Date().getMinutes() / 60);
    // The page's own time zone decides the clock's hour.
    const expected = Math.floor(local * 2) / 2;
    expect(await hour()).toBe(expected);
    // Held, and jumped forward: the minutes need no frames, only the schedule's timer.
    await page.evaluate(() => window.__rig.hold(true));
    await page.clock.fastForward(14 * 60 * 1000);
    expect(await hour()).toBe(expected);
    await page.clock.fastForward(60 * 1000);
    expect(await hour()).toBe((expected + 0.5) % 24);
    await page.close();
  });

  it('meets the sky with a fogged plane past the fog’s far end, at midday and at night', async () => {
    const { page } = await skyPage('tw-place', { pinnedLook: 'midday', weather: 'clear' });
    await page.evaluate(() => {
      const { scene, three: THREE } = window.__rig;
      const cam = scene.camera;
      const ahead = new THREE.Vector3();
      cam.getWorldDirection(ahead);
      ahead.y = 0;
      ahead.normalize();
      // 30 km across and 12 km along the view, from 3.2 km ahead: all of it past the fog's far end.
      const plane = new THREE.Mesh(new THREE.PlaneGeometry(30000, 12000).rotateX(-Math.PI / 2), new THREE.MeshStandardMaterial({ color: 0xff00ff, emissive: 0x400040 }));
      plane.name = 'test-plane';
      plane.rotation.y = Math.atan2(ahead.x, ahead.z);
      plane.position.copy(cam.position).addScaledVector(ahead, 3200 + 6000);
      plane.position.y = cam.position.y - 300;
      scene.add('terrain', plane);
      scene.hazeEveryFoggedMaterial();
      const horizon = cam.position.clone().addScaledVector(ahead, 15000).project(cam);
      window.__horizonRow = Math.round(((1 - horizon.y) / 2) * 270);
    });
    for (const key of ['midday', 'night']) {
      await page.evaluate((k) => window.__rig.scene.applyLook(k), key);
      await settle(page);
      const png = await shot(page);
      await env.screenshot(page.getByTestId('world-canvas'), `sky-haze-${key}`);
      const row = await page.evaluate(() => window.__horizonRow);
      const above = rowMean(png, row - 8);
      const below = rowMean(png, row + 12);
      above.forEach((v, i) => expect(Math.abs(below[i] - v), `${key} channel ${i}: ${below[i]} below, ${v} above`).toBeLessThanOrEqual(Math.max(v * 0.1, 3)));
    }
    // Without its haze the plane stands out there: the rows compared were the plane's.
    await page.evaluate(() => {
      const u = window.__rig.scene.hazeUniforms;
      u.hazeDensity.value = 0;
      u.hazeFogNear.value = 1e6;
      u.hazeFogFar.value = 2e6;
    });
    await settle(page);
    const bare = await shot(page);
    const row = await page.evaluate(() => window.__horizonRow);
    expect(Math.abs(rowMean(bare, row + 12)[1] - rowMean(bare, row - 8)[1])).toBeGreaterThan(20);
  });

  it('darkens a masked plane under the rider at midday, nothing when the rider is hidden or outside the square', async () => {
    const { page } = await skyPage('tw-place', { pinnedLook: 'midday', weather: 'clear' });
    await page.waitForFunction(() => window.__rig.scene.riders.self !== null && window.__rig.scene.rider.children.length > 0);
    await page.clock.runFor(200);
    const spots = await page.evaluate(async () => {
      const { scene, three: THREE } = window.__rig;
      const { patchRiderShadowMask } = window.__rig.sky;
      const at = scene.rider.position.clone();
      const plane = new THREE.Mesh(new THREE.PlaneGeometry(200, 200).rotateX(-Math.PI / 2), new THREE.MeshStandardMaterial({ color: 0x808080, roughness: 1 }));
      plane.position.set(at.x, at.y + 0.005, at.z);
      scene.add('terrain', plane);
      patchRiderShadowMask(plane.material);
      scene.hazeEveryFoggedMaterial();
      // The torso's shadow, 1.2 m up, along the sun onto the ground; and 3 m sunward of it.
      const sun = scene.sunDirection;
      const spot = at.clone().add(new THREE.Vector3(-sun.x, 0, -sun.z).multiplyScalar(1.2 / sun.y));
      const sunward = spot.clone().add(new THREE.Vector3(sun.x, 0, sun.z).normalize().multiplyScalar(3));
      const outside = at.clone().add(new THREE.Vector3(30, 0, 2));
      const pixel = (p) => {
        const v = p.clone().project(scene.camera);
        return [Math.round(((v.x + 1) / 2) * 480), Math.round(((1 - v.y) / 2) * 270)];
      };
      return { spot: pixel(spot), sunward: pixel(sunward), outside: pixel(outside) };
    });
    await settle(page);
    const lit = await shot(page);
    await env.screenshot(page.getByTestId('world-canvas'), 'sky-rider-shadow');
    const lum = (png, [x, y]) => median(png, x, y).reduce((a, b) => a + b, 0) / 3;
    // The darkest block near the predicted spot: the rider's shape is not a point.
    const near = (png, [x, y]) => Math.min(...[-6, -3, 0, 3, 6].flatMap((dx) => [-6, -3, 0, 3, 6].map((dy) => lum(png, [x + dx, y + dy]))));
    const drawn = await page.evaluate(() => window.__rig.scene.riderShadow.drawn);
    expect(drawn).toBeGreaterThan(0);
    expect(near(lit, spots.spot), `${near(lit, spots.spot)} in the shadow, ${lum(lit, spots.sunward)} sunward`).toBeLessThanOrEqual(0.7 * lum(lit, spots.sunward));
    // Hidden, the rider darkens nothing, and nothing outside the square ever changed.
    await page.evaluate(() => {
      window.__rig.hold(true);
      window.__rig.scene.rider.visible = false;
      const { view, scene } = window.__rig;
      scene.renderRiderShadows(view.renderer);
      view.renderer.render(scene.scene, scene.camera);
    });
    const hidden = await shot(page);
    expect(Math.abs(near(hidden, spots.spot) - lum(hidden, spots.sunward))).toBeLessThanOrEqual(LEVELS);
    expect(median(hidden, ...spots.outside)).toEqual(median(lit, ...spots.outside));
  });

  it('makes the cloud noise once, on the first cloudy frame, the same bytes on two loads', async () => {
    const digests = [];
    for (let load = 0; load < 2; load++) {
      const { page } = await skyPage('tw-place', { pinnedLook: 'midday', weather: 'clear' }, { fresh: true });
      await settle(page);
      expect(await page.evaluate(() => window.__rig.scene.skyDome.material.uniforms.noise.value)).toBeNull();
      await page.evaluate(() => window.__rig.scene.setWeather('cloudy'));
      await settle(page);
      await page.evaluate(() => window.__rig.scene.setWeather('some_clouds'));
      await settle(page);
      const seen = await page.evaluate(async () => {
        const texture = window.__rig.scene.skyDome.material.uniforms.noise.value;
        const digest = await crypto.subtle.digest('SHA-256', texture.image.data);
        return { id: texture.uuid, size: [texture.image.width, texture.image.height], digest: Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('') };
      });
      expect(seen.size).toEqual([256, 256]);
      digests.push(seen.digest);
      await page.close();
    }
    expect(digests[1]).toBe(digests[0]);
  });

  it('draws midday clear and night cloudy as their goldens', async () => {
    for (const [look, weather] of [
      ['midday', 'clear'],
      ['night', 'cloudy'],
    ]) {
      const { page, errors } = await skyPage('tw-place', { pinnedLook: look, weather });
      await page.waitForFunction(() => window.__rig.scene.riders.self !== null);
      await page.clock.runFor(200);
      await settle(page);
      await env.screenshot(page.getByTestId('world-canvas'), `sky-golden-${look}-${weather}`);
      await expectGolden(page, `sky-${look}-${weather}`, 0.01);
      expect(errors).toEqual([]);
    }
  });
});

describe('the sky over tw-arena', () => {
  it('takes the after-dark record at night, midday’s own light at midday, and blends the glow', async () => {
    const { page } = await skyPage('tw-arena', { pinnedLook: 'night', loops: true });
    const lights = () => page.evaluate(() => ({ colour: window.__rig.scene.sun.color.toArray(), intensity: window.__rig.scene.sunIntensity(), hazed: window.__rig.view.renderer.info.programs.filter((p) => p.cacheKey.includes('|aerial-haze')).length }));
    expect(await lights()).toEqual({ colour: [0.6, 0.7, 1], intensity: 0.3, hazed: 0 });
    await page.evaluate(() => window.__rig.scene.applyLook('midday'));
    const midday = await lights();
    expect(midday.colour).toEqual([1, 0.96, 0.86]);
    expect(midday.intensity).toBeCloseTo(2.1, 9);
    // Halfway from golden hour to night the glow is the mean of those two entries.
    const glow = await page.evaluate((look) => {
      window.__rig.scene.applyLook(look);
      return window.__rig.scene.currentGlow;
    }, lookOfHour((19.4 + 22.6) / 2));
    expect(glow.strength).toBeCloseTo(0.625, 9);
    expect(glow.threshold).toBeCloseTo(0.635, 9);
    expect(glow.radius).toBeCloseTo(0.65, 9);
    await page.evaluate(() => window.__rig.scene.applyLook('night'));
    await settle(page);
    await env.screenshot(page.getByTestId('world-canvas'), 'sky-arena-night');
    await page.evaluate(() => window.__rig.scene.applyLook('midday'));
    await settle(page);
    await env.screenshot(page.getByTestId('world-canvas'), 'sky-arena-midday');
  });
});
