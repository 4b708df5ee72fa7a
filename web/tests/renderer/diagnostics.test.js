// The world view's diagnostics on tw-place: the read-out, the rate lines, the frame graph, the
// frame log's lines and the GPU memory account, and nothing drawn while they are off.

import { describe, expect, it, onTestFinished } from 'vitest';
import { launchChromium } from '../support/chromium.js';
import { openWorld, rig, rigPage, useRenderer } from '../support/renderer.js';

const env = useRenderer();

const SECOND_LINE = /^\d+\.\ds fps=\d+\.\d missed=\d+\/\d+@\d+Hz worst=\d+\.\dms drive=\d+\.\dms build=\d+\.\dms compile=\d+\.\dms draw=\d+\.\dms other=\d+\.\dms vis=visible stalls=\d+\/\d+\.\ds tiles=\d+ jitter=(\d+\.\d|-)ms gpu=\d+\.\dMB gpupeak=\d+\.\dMB at=(\d+\.\d|-)m$/;

describe('the diagnostics on tw-place', () => {
  it('show the read-out, the rate lines and a device-scaled frame graph', async () => {
    const scaled = await launchChromium({ contextOptions: { deviceScaleFactor: 2 } });
    const { page, errors } = await rigPage(scaled);
    await page.setViewportSize({ width: 800, height: 500 });
    // Running the page's clock would draw a frame per 16 ms whatever a frame costs, and at twice
    // the pixels a software painter on two cores takes over a second a frame with the ground's
    // detail: the ground stays low and the clock jumps past one refresh of the read-out (every
    // 500 ms), which fires it and draws one frame.
    expect((await openWorld(page, 'tw-place', { pinnedLook: 'midday', weather: 'clear', showDiagnostics: true, size: '800x450', groundDetail: 'low' })).ready).toBe(true);
    await page.clock.fastForward(600);
    const readout = await page.getByTestId('world-readout').textContent();
    expect(readout).toContain('  look    midday');
    expect(readout).toContain('  vernac  berlin');
    expect(readout).toMatch(/^0\.\d\d km {3}(terrain under road \d+\.\d m|off-tile) {3}\d+ tiles loaded\n {2}road {4}/);
    const rate = (await page.getByTestId('world-rate').textContent()).split('\n');
    expect(rate).toHaveLength(2);
    expect(rate[0]).toMatch(/^\d+\.\d fps {3}worst \d+\.\d ms {3}build \d+\.\d ms {3}draw \d+\.\d ms {3}other \d+\.\d ms {3}mounts \d+$/);
    expect(rate[1]).toMatch(/^gpu \d+\.\d MB \(geometry \d+\.\d, textures \d+\.\d\) {3}peak \d+\.\d MB$/);
    const graph = await rig(page, () => {
      const canvas = document.querySelector('canvas.frame-graph[data-testid=frame-graph]');
      const box = canvas.getBoundingClientRect();
      const ink = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data.some((v) => v !== 0);
      return { css: [box.width, box.height], buffer: [canvas.width, canvas.height], ink };
    });
    expect(graph).toEqual({ css: [300, 80], buffer: [600, 160], ink: true });
    await env.screenshot(page.locator('#world'), 'world-diagnostics');
    expect(errors).toEqual([]);
    await scaled.close();
  }, 180000);

  it('shows the frame graph alone with frameGraph, and draws nothing while off', async () => {
    const { page } = await rigPage(env);
    await openWorld(page, 'tw-place', { frameGraph: true });
    expect(await page.getByTestId('frame-graph').count()).toBe(1);
    expect(await page.getByTestId('world-readout').count()).toBe(0);
    await page.close();
    const off = await rigPage(env);
    await openWorld(off.page, 'tw-place');
    // Past a refresh of the read-out, with a frame drawn after it.
    await off.page.clock.fastForward(500);
    expect(await off.page.getByTestId('world-diagnostics').count()).toBe(0);
    // The trace is kept all the same.
    expect(await rig(off.page, () => window.__rig.scene.frameTrace.total)).toBeGreaterThan(0);
    await off.page.close();
  }, 180000);

  it('logs a line a second riding, a STALL for a held thread, and accounts the GPU memory', async () => {
    // The page's own clock, in a browser of its own: the thread is held in real time. A clock
    // pinned by an earlier check holds for every page of the file's browser, and its timers catch
    // up after a hold, which would count as ticks.
    const own = await launchChromium();
    onTestFinished(() => own.close());
    const page = await own.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    // A small view, and the thread held in the task after a frame of the view's: that frame goes
    // to the painter when its animation frame ends, so a software painter draws it during the hold
    // and the next frame comes before a tick. Held within the animation frame, the frame's drawing
    // would wait for the hold's end, and ticks would come while it is drawn (a frame on tw-place
    // takes up to 800 ms on a slow machine's software WebGL).
    await openWorld(page, 'tw-place', { size: '240x135' });
    // Riding a while: a line a second has come.
    const lines = (count) => page.waitForFunction(([source, n]) => window.__rig.logs.filter((line) => new RegExp(source).test(line)).length >= n, [SECOND_LINE.source, count], { timeout: 60000, polling: 100 });
    await lines(1);
    const heldAfter = await rig(page, () => new Promise((resolve) => requestAnimationFrame(() => {
      const next = new MessageChannel();
      next.port1.onmessage = () => {
        const until = performance.now() + 1200;
        while (performance.now() < until);
        resolve(window.__rig.scene.frameTrace.total);
      };
      next.port2.postMessage(null);
    })));
    // The gap is noted with the frame after the hold; it is the hold and whatever that frame keeps
    // the thread for, seconds more where the software painter is slow.
    await page.waitForFunction((total) => window.__rig.scene.frameTrace.total > total, heldAfter, { timeout: 60000 });
    // The STALL is told, and a line a second after it.
    await page.waitForFunction(() => window.__rig.logs.some((line) => line.startsWith('STALL ') && line.endsWith(' thread-held')), null, { timeout: 60000, polling: 100 });
    await lines(2);
    const logs = await rig(page, () => window.__rig.logs);
    expect(logs.filter((line) => SECOND_LINE.test(line)).length, logs.join('\n')).toBeGreaterThanOrEqual(2);
    expect(logs, logs.join('\n')).toContainEqual(expect.stringMatching(/^STALL \d+\.\ds \d+\.\ds vis=visible ticks=0\/\d+ thread-held$/));
    const gpu = await rig(page, () => ({ ...window.__rig.view.gpuMemory.megabytes() }));
    expect(gpu.geometry).toBeGreaterThan(0);
    expect(gpu.textures).toBeGreaterThan(0);
    expect(gpu.peak).toBeGreaterThanOrEqual(gpu.geometry + gpu.textures - 1e-9);
  }, 180000);
});
