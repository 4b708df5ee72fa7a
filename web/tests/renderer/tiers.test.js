// What each graphics tier changes in the world view, each value stored in the settings record the
// rig mounts from, and the first launch on the software renderer.

import { describe, expect, it } from 'vitest';
import { rig, RIG_SETTINGS, useRenderer, useRigPage } from '../support/renderer.js';

const env = useRenderer();
// Every check mounts afresh in one page.
const rigs = useRigPage(env);

// What the view shows of each tier.
const viewState = () => {
  const { scene, view } = window.__rig;
  return {
    view: scene.view,
    fogFar: scene.fittedLook.fogFar,
    groundLevel: scene.groundTier.level,
    treeReach: scene.trees?.nearReach ?? null,
    buffer: view.bufferSizes().canvas,
    antialias: view.renderer.getContext().getContextAttributes().antialias,
  };
};

describe('the tiers on tw-place, each through the settings record', () => {
  it.each([
    ['viewDistance', 'near', (s) => expect([s.view, s.fogFar <= 950]).toEqual([{ aheadM: 1200, fogFarMaxM: 950 }, true])],
    ['viewDistance', 'medium', (s) => expect(s.view).toEqual({ aheadM: 2000, fogFarMaxM: 1650 })],
    ['groundDetail', 'off', (s) => expect(s.groundLevel).toBe(0)],
    ['groundDetail', 'high', (s) => expect(s.groundLevel).toBe(3)],
    ['treeDetail', 'low', (s) => expect(s.treeReach).toBe(70)],
    ['treeDetail', 'high', (s) => expect(s.treeReach).toBe(500)],
    ['resolution', '75', (s) => expect(s.buffer).toEqual({ width: 360, height: 202 })],
    ['resolution', '100', (s) => expect(s.buffer).toEqual({ width: 480, height: 270 })],
    ['antialiasing', false, (s) => expect(s.antialias).toBe(false)],
  ])('%s %s', async (setting, value, check) => {
    const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday' }, { stored: { ...RIG_SETTINGS, [setting]: value } });
    expect(ready).toBe(true);
    const state = await rig(page, viewState);
    check(state);
    expect(errors).toEqual([]);
  }, 120000);

  it('takes the resolution while it runs, and antialiasing only at the next mount', async () => {
    const { page } = await rigs.open('tw-place', {}, { stored: { ...RIG_SETTINGS, resolution: '100', antialiasing: true } });
    expect(await rig(page, viewState)).toMatchObject({ buffer: { width: 480, height: 270 }, antialias: true });
    await rig(page, () => window.__rig.view.setResolution('50'));
    expect((await rig(page, viewState)).buffer).toEqual({ width: 240, height: 135 });
  }, 120000);

  it.each([
    [true, true],
    [false, false],
  ])('glows on tw-arena with glowEffects %s', async (glowEffects, on) => {
    const { page, ready } = await rigs.open('tw-arena', { loops: true }, { stored: { ...RIG_SETTINGS, glowEffects } });
    expect(ready).toBe(true);
    expect(await rig(page, () => window.__rig.view.glowState().on)).toBe(on);
  }, 120000);
});

describe('a first launch on the software renderer', () => {
  it('stores light "75" from the core’s signals, and the world view follows it', async () => {
    const { page, errors, ready } = await rigs.open('tw-place', { pinnedLook: 'midday' }, { stored: null, replies: { machine_signals: { gpu: 'SwiftShader', memory_gb: 8 } } });
    expect(ready).toBe(true);
    const stored = await rig(page, () => JSON.parse(localStorage.getItem('kestrun:settings')));
    expect(stored).toMatchObject({ viewDistance: 'far', buildingDetail: 'standard', treeDetail: 'low', groundDetail: 'off', waterQuality: 'medium', minimap: 'flat', resolution: '75', graphicsChosen: false });
    // Half a second on: its timers fire and the view draws a frame (running the clock would
    // draw one every 16 ms, each seconds long in software).
    await page.clock.fastForward(500);
    const state = await rig(page, () => ({
      ratio: window.__rig.view.renderer.getPixelRatio(),
      buffer: window.__rig.view.bufferSizes().canvas,
      treeReach: window.__rig.scene.trees?.nearReach ?? null,
      groundLevel: window.__rig.scene.groundTier.level,
      forest: window.__rig.scene.forest ?? null,
      distant: window.__rig.scene.streamer.distant.size,
    }));
    expect(state).toEqual({ ratio: 0.75, buffer: { width: 360, height: 202 }, treeReach: 70, groundLevel: 0, forest: null, distant: 0 });
    expect(errors).toEqual([]);
  }, 120000);
});
