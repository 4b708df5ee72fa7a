import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);
const MORNING = new Date(2025, 2, 5, 9, 0);

// clock: a page clock stopped at MORNING, moved by the check; fixed: a time standing still.
async function harnessPage(size = { width: 1280, height: 800 }, { clock = false, fixed = null } = {}) {
  return shared.open({
    bridge: false,
    viewport: size,
    clock: fixed ? { fixed } : clock ? { install: MORNING, pauseAt: new Date(MORNING.getTime() + 1000) } : null,
  });
}

const running = (page) => page.evaluate(() => document.querySelector('[data-testid=celebration]').dataset.running);

// Moves the page's clock in steps of 20 ms until the celebration is over, for at most `ms`.
async function untilOver(page, ms) {
  for (let left = ms; left > 0 && (await running(page)) === 'true'; left -= 20) await page.clock.runFor(20);
}

// Counts the animation frames the page asks for from now on.
const countFrames = (page) =>
  page.evaluate(() => {
    window.framesAsked = 0;
    const ask = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (callback) => {
      window.framesAsked += 1;
      return ask(callback);
    };
  });

describe('the still backdrop', () => {
  it('paints each scenery in two lights (a sheet)', async () => {
    const { page, errors } = await harnessPage({ width: 1320, height: 580 });
    await page.evaluate(async () => {
      const { SCENERIES, paintStill } = await harness.module('backdrop/paint.js');
      const sheet = document.getElementById('app');
      sheet.style.cssText = 'display:grid;grid-template-columns:repeat(4,320px);gap:8px;padding:8px;background:#000';
      for (const scenery of SCENERIES) {
        for (const light of ['midday', 'night']) {
          const canvas = document.createElement('canvas');
          canvas.width = 320;
          canvas.height = 180;
          canvas.title = `${scenery} ${light}`;
          paintStill(canvas.getContext('2d'), 320, 180, scenery, light);
          sheet.append(canvas);
        }
      }
    });
    await env.screenshot(page, 'still-backdrop-sheet');
    expect(errors).toEqual([]);
  });

  it('reports its first paint once and its look, repaints only on a change, and asks for no frames', async () => {
    const { page, errors } = await harnessPage(undefined, { clock: true });
    await countFrames(page);
    await page.evaluate(() => harness.mount('backdrop/StillBackdrop.svelte', { scenery: 'munich', light: 'dawn', lifted: true }, ['onPainted', 'onLook']));
    const still = page.getByTestId('still-backdrop');
    await still.waitFor();
    expect(await still.getAttribute('data-light')).toBe('dawn');
    await page.evaluate(() => harness.set({ light: 'night', scenery: 'lake' }));
    await page.waitForFunction(() => document.querySelector('[data-testid=still-backdrop] canvas')?.dataset.light === 'night', null, { polling: 50 });
    const before = await page.evaluate(() => window.framesAsked);
    await page.clock.runFor(600);
    const calls = await page.evaluate(() => harness.calls.map((c) => [c.name, ...c.args]));
    expect(calls).toEqual([['onPainted'], ['onLook', 'dawn'], ['onLook', 'night']]);
    expect(await page.evaluate(() => document.querySelector('[data-testid=still-backdrop] canvas').dataset.scenery)).toBe('lake');
    expect(await page.evaluate(() => window.framesAsked)).toBe(before);
    expect(before).toBe(0);
    expect(errors).toEqual([]);
  });

  it('without a pinned light takes the hour\'s and says which', async () => {
    const { page } = await harnessPage(undefined, { fixed: new Date(2025, 2, 5, 22, 0) });
    await page.evaluate(() => harness.mount('backdrop/StillBackdrop.svelte', { scenery: 'nowhere', light: null }, ['onPainted', 'onLook']));
    await page.getByTestId('still-backdrop').waitFor();
    expect(await page.getByTestId('still-backdrop').getAttribute('data-scenery')).toBe('mountains');
    expect(await page.evaluate(() => harness.calls.filter((c) => c.name === 'onLook').map((c) => c.args[0]))).toEqual(['night']);
  });
});

describe('the celebration', () => {
  it('fires from its host, plays the rocket and the burst once, leaves the page clickable and is gone within 2 s', async () => {
    const { page, errors } = await harnessPage(undefined, { clock: true });
    await page.evaluate(() => harness.mount('./CelebrationFrame.svelte'));
    const canvas = page.getByTestId('celebration');
    await page.evaluate(async () => {
      const { celebrate } = await harness.module('core/celebration.js');
      window.firedAt = performance.now();
      window.fired = celebrate('level-up');
    });
    expect(await page.evaluate(() => window.fired)).toBe(true);
    await page.waitForFunction(() => document.querySelector('[data-testid=celebration]').dataset.running === 'true');
    await page.clock.runFor(900);
    await env.screenshot(page, 'celebration-burst');
    await page.getByTestId('under').click();
    expect(await page.evaluate(() => window.clicks)).toBe(1);
    // A second call while one runs adds nothing.
    await page.evaluate(async () => (await harness.module('core/celebration.js')).celebrate('level-up'));
    await untilOver(page, 3000);
    expect(await running(page)).toBe('false');
    expect(await page.evaluate(() => performance.now() - window.firedAt)).toBeLessThan(2100);
    expect(await page.evaluate(() => window.played)).toEqual([['Rocket', 0], ['Burst', 0.7]]);
    expect(await canvas.isVisible()).toBe(false);
    expect(errors).toEqual([]);
  });

  it('for a level gained fires three rockets 0.26 s apart and a shower of bike parts, gone within 3 s', async () => {
    const { page, errors } = await harnessPage(undefined, { clock: true });
    await page.evaluate(() => harness.mount('./CelebrationFrame.svelte'));
    await page.evaluate(async () => {
      window.firedAt = performance.now();
      (await harness.module('core/celebration.js')).celebrate('full');
    });
    await page.waitForFunction(() => document.querySelector('[data-testid=celebration]').dataset.running === 'true');
    await page.clock.runFor(1100);
    await env.screenshot(page, 'celebration-full');
    await untilOver(page, 4000);
    expect(await running(page)).toBe('false');
    expect(await page.evaluate(() => performance.now() - window.firedAt)).toBeLessThan(3100);
    const played = await page.evaluate(() => window.played);
    expect(played.map(([voice, at]) => [voice, Math.round(at * 100) / 100])).toEqual([
      ['Rocket', 0], ['Burst', 0.7], ['Rocket', 0.26], ['Burst', 0.96], ['Rocket', 0.52], ['Burst', 1.22],
    ]);
    expect(errors).toEqual([]);
  });

  it('under reduced motion draws nothing and stays silent', async () => {
    const { page } = await harnessPage(undefined, { clock: true });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await page.evaluate(() => harness.mount('./CelebrationFrame.svelte'));
    await page.evaluate(async () => (await harness.module('core/celebration.js')).celebrate('level-up'));
    await page.clock.runFor(300);
    expect(await page.getByTestId('celebration').getAttribute('data-running')).toBe('false');
    expect(await page.evaluate(() => window.played)).toEqual([]);
  });
});
