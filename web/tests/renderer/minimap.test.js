import { describe, expect, it } from 'vitest';
import { collectErrors } from '../support/page-setup.js';
import { expectPictureGolden, openWorld, pinClock, useRenderer, withoutStreaming } from '../support/renderer.js';

const env = useRenderer();
const rig = (page, fn, arg) => page.evaluate(fn, arg);

async function minimapPage(props) {
  const page = await env.newPage();
  const errors = collectErrors(page);
  await pinClock(page);
  const { ready } = await openWorld(page, 'tw-place', { weather: 'clear', pinnedLook: 'midday', ...props });
  expect(ready).toBe(true);
  // The map's box over a bare world.
  await withoutStreaming(page);
  return { page, errors };
}

const state = (page) => rig(page, () => window.__rig.minimap.bus.minimap.state());

// Page time until the minimap has made every tile it wants; the world view held meanwhile, so
// that only the idle callbacks run.
async function tilesMade(page) {
  await rig(page, () => window.__rig.hold(true));
  for (let k = 0; k < 200; k++) {
    await page.clock.runFor(250);
    if ((await state(page)).inFlight === null) break;
  }
  await rig(page, () => window.__rig.hold(false));
}

// A pixel of a tile's unshaded or finished canvas.
const tilePixel = (page, key, which, col, row) =>
  rig(page, ([k, w, c, r]) => [...window.__rig.minimap.bus.minimap.tileCanvas(k)[w].getContext('2d').getImageData(c, r, 1, 1).data.slice(0, 3)], [key, which, col, row]);
const near = (actual, expected, within = 3) => actual.every((v, i) => Math.abs(v - expected[i]) <= within);

describe('the 3D minimap in the rig', () => {
  // Its second of page time draws the world every frame: on two cores of software painting that
  // alone can take a minute or more.
  it('draws into its box, places its camera, redraws about ten times a second, rebuilds at 360 m, and is freed when switched off', async () => {
    const { page, errors } = await minimapPage({ minimap: '3d' });
    await page.waitForFunction(() => window.__rig.minimap.bus.minimap?.miniScene?.centre);
    await tilesMade(page);
    await page.clock.runFor(300);
    const shot = await page.locator('.minimap-slot').screenshot({ animations: 'disabled' });
    await expectPictureGolden(shot, 'minimap-3d-tw-place', 0.02);

    // tw-place is Berlin: a height scale of 0.5, the camera 470 m from the rider point.
    const camera = await rig(page, () => {
      const mini = window.__rig.minimap.bus.minimap.miniScene;
      const rider = window.__rig.scene.rider.position;
      const at = mini.camera.position;
      return { back: Math.hypot(at.x - rider.x, at.z - rider.z), up: at.y - mini.heightAt(rider.x, rider.z) * mini.scale, ribbon: mini.ribbon };
    });
    expect(camera.back.toFixed(2)).toBe('328.66');
    expect(camera.up.toFixed(2)).toBe('335.98');
    expect(camera.ribbon).toMatchObject({ lineM: 7.5, casingM: 14 });

    // Redraws at least 92 ms apart by the page's clock; copies every frame.
    const drawn = async () => ({ ...(await state(page)).mini, at: await rig(page, () => performance.now()) });
    const before = await drawn();
    await page.clock.runFor(1000);
    const after = await drawn();
    const redraws = after.redraws - before.redraws;
    expect(redraws).toBeGreaterThan(0);
    expect((redraws - 1) * 92).toBeLessThanOrEqual(after.at - before.at);
    expect(after.copies - before.copies).toBeGreaterThan(redraws);

    // A box reaching past the canvas's right edge: nothing is drawn or copied.
    await rig(page, () => (document.querySelector('[data-testid=rig-minimap-frame]').style.right = '-40px'));
    const outside = await drawn();
    await page.clock.runFor(300);
    expect((await drawn()).copies).toBe(outside.copies);
    await rig(page, () => (document.querySelector('[data-testid=rig-minimap-frame]').style.right = '12px'));

    const rebuilt = await rig(page, () => {
      window.__rig.hold(true);
      const { bus } = window.__rig.minimap;
      const mini = bus.minimap.miniScene;
      const { x, z } = mini.centre;
      const builds = [];
      for (const d of [350, 360]) {
        bus.frame({ x: x + d * 0.6, z: z - d * 0.8, heading_rad: 0, others: [] });
        builds.push(mini.builds);
      }
      return builds;
    });
    expect(rebuilt[1] - rebuilt[0]).toBe(1);
    expect(rebuilt[0]).toBe(1);

    // Flat, then 3D, then off: each style is freed as the next comes.
    await rig(page, () => {
      window.__rig.hold(false);
      window.__rig.minimap.setStyle('flat');
    });
    await page.clock.runFor(500);
    const flat = await rig(page, () => ({ style: window.__rig.minimap.bus.minimap.style, canvases: document.querySelectorAll('.minimap-ground canvas').length }));
    expect(flat.style).toBe('flat');
    expect(flat.canvases).toBeGreaterThan(0);
    await rig(page, () => {
      window.__old = window.__rig.minimap.bus.minimap;
      window.__rig.minimap.setStyle('3d');
    });
    await page.clock.runFor(300);
    expect(await rig(page, () => ({ ground: document.querySelectorAll('.minimap-ground').length, old: window.__old.state().tiles.length, mini: window.__rig.minimap.bus.minimap.miniScene !== null }))).toEqual({ ground: 0, old: 0, mini: true });
    await rig(page, () => {
      window.__old = window.__rig.minimap.bus.minimap;
      window.__rig.minimap.setStyle('off');
    });
    await page.clock.runFor(100);
    expect(await rig(page, () => ({ slot: document.querySelectorAll('.minimap-slot').length, listening: window.__rig.minimap.bus.listening, old: window.__old.state() }))).toEqual({ slot: 0, listening: false, old: expect.objectContaining({ tiles: [], mini: null }) });
    expect(errors).toEqual([]);
    await page.close();
  }, 240000);
});

describe('the flat minimap and its tiles in the rig', () => {
  it('draws the map, shades pictures and drawn tiles apart at night, and places the mark and the dots', async () => {
    const { page, errors } = await minimapPage({ minimap: 'flat', pinnedLook: 'night', weather: 'cloudy' });
    // Pictures of midday only: tile 0,-1 in one green, and tile 1,0 not a JPEG at all.
    await rig(page, async () => {
      window.__rig.hold(true);
      const canvas = document.createElement('canvas');
      canvas.width = 512;
      canvas.height = 512;
      const ctx = canvas.getContext('2d');
      ctx.fillStyle = 'rgb(90, 140, 60)';
      ctx.fillRect(0, 0, 512, 512);
      const jpeg = new Uint8Array(await (await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.95))).arrayBuffer());
      const kept = new Map([['4|midday|0,-1', jpeg], ['4|midday|1,0', new Uint8Array([1, 2, 3, 4])]]);
      const store = { get: async (look, [ix, iz]) => kept.get(`4|${look}|${ix},${iz}`) ?? null };
      window.__rig.minimap.bus.setPictures({ store, made: new Set(['midday']) });
      window.__rig.minimap.bus.frame({ x: 600, z: 100, heading_rad: 0, others: [] });
    });
    await tilesMade(page);
    await rig(page, () => window.__rig.hold(true));
    const tiles = Object.fromEntries((await state(page)).tiles.map((t) => [t.key, t]));
    expect(tiles['0,0']).toEqual({ key: '0,0', source: 'drawn', bands: 8 });
    expect(tiles['0,-1'].source).toBe('picture');
    expect(tiles['1,0'].source).toBe('drawn');

    const { finish } = await rig(page, () => ({ finish: { grey: window.__rig.minimap.modules.finish.WEATHER_GREY } }));
    const alpha = 0.45 * ((0.82 - 0.3) / 0.7);
    const grey = (c) => c.map((v, i) => v * (1 - alpha) + finish.grey[i] * 255 * alpha);
    const night = [0.306, 0.354, 0.45];
    // The drawn map of tile 0,0: a building of the last leg, the route's centreline up the
    // corner's leg, and the nearer lake.
    const building = [47 / 1.5, 46 / 1.5].map(Math.floor);
    expect(await tilePixel(page, '0,0', 'unshaded', ...building)).toEqual([216, 206, 189]);
    const centreline = await rig(page, () => {
      const ctx = window.__rig.minimap.bus.minimap.tileCanvas('0,0').unshaded.getContext('2d');
      const row = ctx.getImageData(460, 100, 14, 1).data;
      const found = [];
      for (let k = 0; k < 14; k++) if (row[k * 4] === 80 && row[k * 4 + 1] === 83 && row[k * 4 + 2] === 90) found.push(460 + k);
      return found;
    });
    expect(centreline.length).toBeGreaterThan(0);
    expect(await tilePixel(page, '0,0', 'unshaded', Math.floor(220 / 1.5), Math.floor(210 / 1.5))).toEqual([56, 92, 117]);
    // Drawn at night: multiplied, then greyed; the midday picture greyed only.
    expect(near(await tilePixel(page, '0,0', 'canvas', ...building), grey([216, 206, 189].map((v, i) => v * night[i])))).toBe(true);
    expect(near(await tilePixel(page, '0,-1', 'canvas', 300, 300), grey([90, 140, 60]), 6)).toBe(true);

    // A pixel row across the ribbon on the corner's leg (x = 700 m is pixel 466.7).
    const across = await rig(page, () => [...window.__rig.minimap.bus.minimap.tileCanvas('0,0').canvas.getContext('2d').getImageData(456, 200, 22, 1).data]);
    // Widths by coverage: the red channel runs from the ground through the casing's colour to white.
    const red = Array.from({ length: 22 }, (_, k) => across[k * 4]);
    const ground = red[0];
    const casing = Math.min(...red);
    const first = red.findIndex((v) => v <= casing + 2);
    const last = red.findLastIndex((v) => v <= casing + 2);
    const share = (v, from, to) => Math.min(1, Math.max(0, (v - from) / (to - from)));
    const line = red.slice(first + 1, last).reduce((sum, v) => sum + share(v, casing, 255), 0);
    const outer = last - first + 1 + share(red[first - 1], ground, casing) + share(red[last + 1], ground, casing);
    expect(line).toBeCloseTo(3.5, 0);
    expect(Math.abs(line - 3.5)).toBeLessThan(0.3);
    expect(Math.abs(outer - 7.5)).toBeLessThan(0.3);

    const logs = await rig(page, () => window.__rig.logs.filter((line) => line.startsWith('MINIMAP')));
    expect(logs).toHaveLength(1);
    expect(logs[0]).toMatch(/MINIMAP drawn map tile -?\d+,-?\d+: \d+ ms in 8 bands, worst band \d+\.\d ms/);

    // Turned by 1.2 rad, a rider 100 m ahead sits straight above the mark; one far away is hidden.
    const placed = await rig(page, async () => {
      const pose = { x: 600, z: 100, heading_rad: 1.2 };
      const others = [{ id: 'a', x: pose.x + Math.sin(1.2) * 100, z: pose.z - Math.cos(1.2) * 100 }, { id: 'far', x: pose.x - 2000, z: pose.z }];
      window.__rig.minimap.bus.frame({ ...pose, others, othersCount: 2 });
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const mid = (el) => {
        const r = el.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      };
      const slot = document.querySelector('.minimap-slot').getBoundingClientRect();
      const dot = document.querySelector('[data-testid=hud-minimap-dot-a]');
      const style = getComputedStyle(dot);
      return {
        box: { w: slot.width, h: slot.height },
        mark: { x: mid(document.querySelector('[data-testid=hud-minimap-self-mark]')).x - slot.left, y: mid(document.querySelector('[data-testid=hud-minimap-self-mark]')).y - slot.top },
        dot: { x: mid(dot).x - slot.left, y: mid(dot).y - slot.top, size: style.width, rim: style.borderTopWidth },
        farHidden: document.querySelector('[data-testid=hud-minimap-dot-far]').hidden,
      };
    });
    expect(placed.box).toEqual({ w: 200, h: 150 });
    expect(Math.abs(placed.mark.x - 100)).toBeLessThan(1);
    expect(Math.abs(placed.mark.y - 112.5)).toBeLessThan(1);
    expect(Math.abs(placed.dot.x - placed.mark.x)).toBeLessThan(1);
    expect(placed.dot.y).toBeLessThan(placed.mark.y);
    expect([placed.dot.size, placed.dot.rim]).toEqual(['11px', '3px']);
    expect(placed.farHidden).toBe(true);
    const shot = await page.locator('.minimap-slot').screenshot({ animations: 'disabled' });
    await expectPictureGolden(shot, 'minimap-flat-tw-place-night', 0.02);
    await rig(page, () => (document.querySelector('[data-testid=rig-minimap-frame]').style.width = '420px'));
    await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-testid=hud-minimap-dot-a]')).width === '17px');
    expect(await rig(page, () => getComputedStyle(document.querySelector('[data-testid=hud-minimap-dot-a]')).borderTopWidth)).toBe('4px');
    expect(errors).toEqual([]);
    await page.close();
  });
});
