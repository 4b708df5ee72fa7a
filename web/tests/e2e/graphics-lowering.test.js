// The automatic lowering through the real world view: the ride screen on tw-place behind the fake
// core, its frames held to 22 a second with 300 ms gaps, steps balanced "100" down to "75" while
// the view runs on.

import fs from 'node:fs';
import path from 'node:path';
import { expect, it } from 'vitest';
import { openHarness, useBrowser, webDir } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { collectErrors, pauseClockAt } from '../support/page-setup.js';
import { worldFiles } from '../worlds/make-worlds.js';

const env = useBrowser();
const FREE_RIDE = JSON.parse(fs.readFileSync(path.join(webDir, '../libs/client/tests/ride/fixtures/snapshot_free_ride_two_riders.json'), 'utf8'));
const PLACE = { id: 'tw-place', name: 'tw-place', has_world: true, filmed: false, loops: false };

it('lowers balanced "100" to "75" on a 22 fps ride, shows the toast, and the running view follows', async () => {
  const page = await env.newPage();
  await page.setViewportSize({ width: 320, height: 200 });
  const errors = collectErrors(page);
  const fake = await installFakeCore(page, { replies: { load_world: worldFiles()['tw-place.ksw'], log_frame_stats: null, ride_go: null } });
  await page.route('**/flags/*.svg', (route) => route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg"/>' }));
  await page.clock.install({ time: new Date('2025-06-21T12:00:00Z') });
  // 22 frames a second on the page's clock: 21 a 30th of a second apart, then a 300 ms gap.
  // While window.skipRaster is set, the frames run whole but their draws are not rasterised:
  // software GL takes over a second a frame, and the measured window's pictures are never read.
  await page.addInitScript(() => {
    for (const context of [WebGLRenderingContext, WebGL2RenderingContext]) {
      for (const name of ['drawArrays', 'drawElements', 'drawArraysInstanced', 'drawElementsInstanced', 'drawRangeElements']) {
        const draw = context.prototype[name];
        if (draw) {
          context.prototype[name] = function skippable(...args) {
            if (!window.skipRaster) draw.apply(this, args);
          };
        }
      }
    }
    let n = 0;
    window.requestAnimationFrame = (callback) => setTimeout(() => callback(performance.now()), n++ % 22 === 21 ? 300 : 700 / 21);
    window.cancelAnimationFrame = (id) => clearTimeout(id);
    window.__dovozudiGraphics = { correction: true, correctionTiming: { delayMs: 100, windowMs: 2000 } };
  });
  await openHarness(page, env.harness.url);
  await pauseClockAt(page, new Date('2025-06-21T12:00:00Z'), new Date('2025-06-21T12:00:01Z'));
  await page.evaluate(async (route) => {
    localStorage.clear();
    const { AppState } = await harness.module('core/app-state.svelte.js');
    const { createSettingsStore } = await harness.module('core/settings.svelte.js');
    const { routeProfile } = await harness.module('core/ride.js');
    const { events } = await harness.module('core/bridge.js');
    const store = createSettingsStore();
    store.markTourSeen();
    const app = new AppState({ store, bridge: true });
    const profile = routeProfile({ name: route.name, loops: false, points: [{ distance_m: 0, elevation_m: 15 }, { distance_m: 2500, elevation_m: 15 }] });
    app.devices.connectTrainer({ id: 'kickr', name: 'Kickr Core' });
    app.devices.trainerHeldState = 'connected';
    app.ride.beginRideLoad(route.name, 'roads', route.id);
    app.ride.chooseRoute(route, profile, 1000001, [], null);
    window.app = app;
    await harness.mount('ride/RideScreen.svelte', { ...app.slices, store: app.store, source: events.snapshot });
  }, PLACE);
  const graphics = () => page.evaluate(() => [app.settings.buildingDetail, app.settings.treeDetail, app.settings.resolution, app.settings.graphicsChosen]);
  expect(await graphics()).toEqual(['standard', 'standard', '100', false]);

  // Streaming runs on the page's clock: step it until the view is ready and drawn.
  for (let i = 0; i < 300 && !(await page.evaluate(() => app.ride.loading.phase === 'done')); i += 1) await page.clock.runFor(100);
  const canvas = page.locator('[data-testid=world-canvas]');
  await canvas.evaluate((el) => (el.dataset.mounted = 'first'));
  const before = await canvas.evaluate((el) => [el.width, el.height]);
  expect(before).toEqual([320, 200]);
  // The heads-up display, and with it the toast, comes with the first snapshot.
  await fake.emit('snapshot', FREE_RIDE);

  await page.evaluate(() => (window.skipRaster = true));
  await page.clock.runFor(2500);
  await page.evaluate(() => (window.skipRaster = false));
  expect(await graphics()).toEqual(['standard', 'standard', '75', false]);
  // The toast waits for the loading screen's caption to go.
  const toast = page.getByTestId('hud-graphics-toast');
  for (let i = 0; i < 60 && (await toast.count()) === 0; i += 1) await page.clock.runFor(500);
  expect(await toast.textContent()).toContain('Graphics lowered to keep the ride smooth.');
  // The same canvas, drawn at three quarters.
  expect(await canvas.evaluate((el) => [el.dataset.mounted, el.width, el.height])).toEqual(['first', 240, 150]);
  expect(errors, errors.join('\n')).toEqual([]);
  await page.close();
}, 300000);
