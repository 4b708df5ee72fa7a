// Opening the progression views (rider chip, kit room, reveals, earnings card) in the component
// harness, shared by their browser tests and their screenshot goldens.

import { onTestFinished } from 'vitest';
import { openHarness } from './browser-test.js';
import { installFakeCore } from './fake-core.js';
import { itemsView } from './items-view.js';
import { collectErrors, pauseClockAt } from './page-setup.js';

export const NOW = new Date('2026-06-17T10:00:00Z');

// Mounts the progression frame of tests/harness/KitFrame.svelte in the harness with the fake core
// on a paused clock (installed at NOW), on a page of env (useBrowser or useRenderer).
// options: view ('room', 'chip', 'earned'), props, settings (over the store's), replies,
// handlers, reduced, size, held (animation frames are held until drawFrames(), so that a long run
// of the clock costs no software rendering of the stage).
export async function openKitFrame(env, options = {}) {
  const page = await env.newPage();
  onTestFinished(() => page.close().catch(() => {}));
  await page.setViewportSize(options.size ?? { width: 1280, height: 860 });
  if (options.reduced) await page.emulateMedia({ reducedMotion: 'reduce' });
  const errors = collectErrors(page);
  const fake = await installFakeCore(page, {
    replies: { items_status: itemsView(), mark_revealed: null, haptic: null, progress_status: { state: 'hidden' }, ...options.replies },
    handlers: options.handlers,
  });
  await openHarness(page, env.harness.url);
  await pauseClockAt(page, NOW, new Date(NOW.getTime() + 1000));
  if (options.held) {
    await page.evaluate(() => {
      const held = [];
      const ask = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (callback) => held.push(callback);
      window.drawFrames = () => {
        window.requestAnimationFrame = ask;
        held.splice(0).forEach((callback) => ask(callback));
      };
    });
  }
  await page.evaluate(
    async ({ view, props, settings }) => {
      localStorage.clear();
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const store = createSettingsStore({});
      if (settings.lastRiderLevelShown) store.setLastRiderLevelShown(settings.lastRiderLevelShown);
      if (settings.vibration === false) store.setVibration(false);
      const app = new AppState({ store, bridge: true, desktop: true });
      app.navigation.screen = 'kit';
      if (settings.kitFocus) app.navigation.kitFocus = settings.kitFocus;
      window.app = app;
      await harness.mount('./KitFrame.svelte', { app, view, ...props }, ['onSeeItem']);
    },
    { view: options.view ?? 'room', props: options.props ?? {}, settings: options.settings ?? {} },
  );
  const advance = (ms) => page.clock.runFor(ms);
  const drawFrames = async (ms) => {
    await page.evaluate(() => window.drawFrames?.());
    await page.clock.runFor(ms);
  };
  const played = (voice) => page.evaluate((v) => window.played.filter(([name]) => v === undefined || name === v), voice);
  return { page, fake, errors, advance, played, drawFrames };
}

