// The ride screen's world host in the component harness: the world view mounted on a baked world,
// fed by a snapshot stream, readiness told, the observer's choices carried, and the drawn crank
// angle reaching the bike sounds, and a time of day chosen while it runs reaching its look.

import { expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { LOAD_MS, collectErrors } from '../support/page-setup.js';
import { worldFiles } from '../worlds/make-worlds.js';

const env = useBrowser();

it('mounts the world, says it is ready, hands the drawn crank angle to the bike sounds and shows a time of day chosen while it runs', async () => {
  const page = await env.newPage();
  const errors = collectErrors(page);
  await installFakeCore(page);
  await page.addInitScript(() => (window.__dovozudiAudioTap = true));
  await openHarness(page, env.harness.url);
  const bytes = Array.from(worldFiles()['tw-place.ksw']);
  await page.evaluate(async (file) => {
    const { createWorldHost } = await window.harness.module('ride/worldHost.js');
    const { BikeSounds } = await window.harness.module('sound/bike.js');
    const { SILENT_ENGINE } = await window.harness.module('core/sound.js');
    const { createSettingsStore } = await window.harness.module('core/settings.svelte.js');
    const memory = new Map();
    const storage = { getItem: (k) => memory.get(k) ?? null, setItem: (k, v) => memory.set(k, v), removeItem: (k) => memory.delete(k) };
    const store = createSettingsStore({ storage, mobile: false });
    store.setResolution('50');
    store.setLookPin('midday');
    window.store = store;
    const handlers = new Set();
    const stream = { subscribe: (h) => (handlers.add(h), () => handlers.delete(h)) };
    const bike = new BikeSounds({ engine: SILENT_ENGINE });
    bike.follow(stream);
    const el = document.createElement('div');
    el.style.cssText = 'position:relative;width:320px;height:180px';
    document.body.append(el);
    const host = createWorldHost({ settings: () => store.settings, onSelfCrank: (angle) => bike.crank(angle) });
    window.readies = [];
    host.onReady((ok) => window.readies.push(ok));
    host.mount(el, { world: new Uint8Array(file).buffer, snapshots: stream });
    window.host = host;
    let tick = 0;
    window.feed = setInterval(() => {
      tick += 2;
      const snapshot = { tick, self_id: 4, riders: [{ id: 4, distance_m: 50 + tick * 0.45, speed_ms: 9, gradient: 0, power_w: 200, cadence_rpm: 90, offset: 0 }] };
      for (const h of handlers) h(snapshot);
    }, 100);
  }, bytes);
  // The world streams and draws in real time, in software WebGL: on a loaded two-core machine its
  // first frames, and the frame that takes up a new look, have each taken over 30 s.
  await page.waitForFunction(() => window.readies.length > 0, null, { timeout: LOAD_MS });
  expect(await page.evaluate(() => window.readies)).toEqual([true]);
  await page.waitForFunction(() => typeof window.__dovozudiBike?.state().crank_rad === 'number', null, { timeout: LOAD_MS });
  const first = await page.evaluate(() => window.__dovozudiBike.state().crank_rad);
  await page.waitForFunction((a) => window.__dovozudiBike.state().crank_rad > a + 1, first, { timeout: LOAD_MS });
  // The observer's choices reach the view's drive.
  await page.evaluate(() => {
    window.host.follow(4);
    window.host.fly(true);
  });
  // The next frames' drive takes them up.
  await page.waitForFunction(() => window.host.view.scene.drawUnseen === true, null, { timeout: LOAD_MS });
  const flying = await page.evaluate(() => ({ unseen: window.host.view.scene.drawUnseen, frames: window.host.frameWindow().frames }));
  expect(flying.unseen).toBe(true);
  expect(flying.frames).toBeGreaterThan(0);
  // Flying draws the whole world each frame, which software GL on a busy machine takes seconds
  // over: back on the road for the look's frames.
  await page.evaluate(() => window.host.fly(false));
  // A time of day chosen while the view runs reaches the scene's look at once.
  const look = () => page.evaluate(() => ({ key: window.host.view.scene.appliedLook?.key, shown: document.querySelector('.world').dataset.look, top: window.host.view.scene.appliedLook?.skyTop }));
  expect(await look()).toEqual({ key: 'midday', shown: 'midday', top: [0.25, 0.53, 0.82] });
  await page.evaluate(() => window.store.setLookPin('night'));
  await page.waitForFunction(() => document.querySelector('.world').dataset.look === 'night', null, { timeout: LOAD_MS });
  expect((await look()).top).toEqual([0.03, 0.05, 0.11]);
  // Back to the clock: the half hour's look, a blend of two, never the pinned night itself.
  await page.evaluate(() => window.store.setLookPin(null));
  await page.waitForFunction(() => window.host.view.scene.appliedLook?.key !== 'night', null, { timeout: LOAD_MS });
  await page.evaluate(() => {
    clearInterval(window.feed);
    window.host.destroy();
  });
  expect(await page.locator('[data-testid=world-canvas]').count()).toBe(0);
  expect(errors).toEqual([]);
  await page.close();
}, 120000);
