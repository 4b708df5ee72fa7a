import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser, webDir } from '../support/browser-test.js';
import { collectErrors } from '../support/page-setup.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

// A stand-in heads-up display: the tour's targets, one more panel, and a text field.
function buildHud({ riders = true } = {}) {
  const display = document.createElement('div');
  display.id = 'display';
  display.style.cssText = 'position:fixed;inset:0;background:linear-gradient(#30435c,#1b2430);font:14px sans-serif;color:#fff';
  const box = (tag, attrs, css, text) => {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    el.style.cssText = `position:absolute;background:rgb(0 0 0 / 45%);border-radius:10px;padding:8px;box-sizing:border-box;${css}`;
    el.textContent = text;
    display.append(el);
    return el;
  };
  box('section', { class: 'panel', 'data-tour': 'power' }, 'left:24px;top:20px;width:200px;height:80px', '212 W');
  box('section', { class: 'panel', 'data-tour': 'pace' }, 'left:240px;top:20px;width:240px;height:80px', '32.4 km/h · 4.2 km · 7:48');
  box('section', { class: 'panel', 'data-tour': 'road' }, 'right:24px;top:110px;width:160px;height:90px', '+4 %');
  box('section', { class: 'panel', 'data-testid': 'hud-route-strip' }, 'right:24px;bottom:24px;width:360px;height:70px', 'route');
  if (riders) box('section', { class: 'panel', 'data-testid': 'hud-riders' }, 'right:24px;top:220px;width:220px;height:260px', 'riders');
  box('button', { 'data-testid': 'ride-menu-button' }, 'right:24px;top:20px;width:80px;height:60px', 'Menu');
  box('section', { class: 'panel' }, 'left:24px;bottom:24px;width:300px;height:120px', 'workout');
  box('input', { 'data-testid': 'hud-input', type: 'text' }, 'left:24px;top:120px;width:160px;height:32px;background:#fff;color:#000', '');
  document.body.append(display);
  return display;
}

async function tourPage({ width = 1400, height = 900, reducedMotion = false, riders = true } = {}) {
  const { page, errors } = await shared.open({
    bridge: false,
    viewport: { width, height },
    reducedMotion: reducedMotion ? 'reduce' : 'no-preference',
    clock: { install: new Date('2025-03-05T07:00:00Z'), pauseAt: 100 },
  });
  await page.evaluate(
    async ([hud, options]) => {
      // The tour of the check before, with its key and click listeners, goes.
      window.tour?.destroy();
      const display = new Function(`return (${hud})`)()(options);
      const { mountGameTour } = await window.harness.module('tour/index.js');
      window.store = { isSeen: false, marks: 0, seen: () => window.store.isSeen, markSeen: () => ((window.store.isSeen = true), (window.store.marks += 1)) };
      window.tour = mountGameTour(display, window.store, false);
    },
    [buildHud.toString(), { riders }],
  );
  return { page, errors };
}

const state = (page) => page.evaluate(() => window.tour.state);
const rect = (locator) => locator.evaluate((el) => el.getBoundingClientRect().toJSON());
const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// The caption where it is headed, not where its 1 s glide has got to.
const captionBox = (page) =>
  page.getByTestId('tour-caption').evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = parseFloat(el.style.left);
    const y = parseFloat(el.style.top);
    return { left: x, top: y, right: x + r.width, bottom: y + r.height, width: r.width, height: r.height, moves: Number(el.dataset.moves) };
  });

async function toStep(page, n) {
  for (let i = (await state(page)).index; i < n - 1; i += 1) await page.keyboard.press('ArrowRight');
  await page.clock.runFor(2000);
}

describe('the guided tour over the display', () => {
  it('names the world, walks the steps clear of the display\'s panels, and closes seen', async () => {
    const { page, errors } = await tourPage();
    await page.evaluate(() => window.tour.lifted({ id: 'paris-seine', name: 'Paris Seine' }));
    await page.clock.runFor(3000);
    expect(await page.getByTestId('tour-title').isVisible()).toBe(false);
    await page.clock.runFor(3000);
    expect(await page.getByTestId('tour-title').innerText()).toMatch(/You are riding in\s+Paris/i);
    await env.screenshot(page, 'tour-title');
    await page.clock.runFor(2600);
    expect(await state(page)).toEqual({ phase: 'steps', index: 0 });

    const panels = await page.locator('#display section.panel, #display [data-testid="ride-menu-button"]').evaluateAll((all) =>
      all.map((el) => el.getBoundingClientRect().toJSON()),
    );
    for (const step of [1, 2, 3, 4, 5, 6, 7]) {
      await toStep(page, step);
      const caption = await captionBox(page);
      expect(caption.moves, `step ${step}`).toBeLessThanOrEqual(8);
      expect(panels.filter((p) => overlap(caption, p)), `step ${step}`).toEqual([]);
      expect(await page.getByTestId('tour-caption').locator('.tour-number').innerText()).toBe(`0${step} / 07`);
      if ([1, 5, 7].includes(step)) await env.screenshot(page, `tour-step-${step}`);
    }
    expect(await page.getByTestId('tour-back').isDisabled()).toBe(false);
    await page.getByTestId('tour-next').click();
    expect(await state(page)).toMatchObject({ phase: 'closed' });
    expect(await page.evaluate(() => window.store.marks)).toBe(1);
    expect(await page.getByTestId('tour-caption').isVisible()).toBe(false);
    expect(errors).toEqual([]);
  });

  it('takes its corner marks away when closed on a step that has them', async () => {
    const { page } = await tourPage();
    await page.evaluate(() => window.tour.lifted({ id: 'paris-seine', name: 'Paris Seine' }));
    await page.clock.runFor(8600);
    await toStep(page, 2);
    expect(await page.locator('.tour-reticle').evaluate((el) => el.classList.contains('breathe'))).toBe(true);
    await page.getByTestId('tour-close').click();
    await page.clock.runFor(2000);
    await env.screenshot(page, 'tour-closed');
    expect(await page.locator('.tour-reticle').evaluate((el) => getComputedStyle(el).opacity)).toBe('0');
  });

  it('without a riders list the fifth caption is centred at 36 % and points at nothing', async () => {
    const { page } = await tourPage({ riders: false });
    await page.evaluate(() => window.tour.show({ id: 'x', name: '   ' }));
    expect(await page.getByTestId('tour-title').innerText()).toMatch(/the ride/i);
    await page.clock.runFor(4700);
    await toStep(page, 5);
    const caption = await captionBox(page);
    expect(caption.left).toBeCloseTo((1400 - caption.width) / 2, 1);
    expect(caption.top).toBeCloseTo(0.36 * 900, 1);
    expect(await page.locator('.tour').getAttribute('data-target')).toBeNull();
    expect(await page.locator('.tour-reticle').isHidden()).toBe(true);
  });

  it('takes the phone layout on a 550 px window', async () => {
    const { page } = await tourPage({ width: 550, height: 900 });
    await page.evaluate(() => window.tour.show({ id: 'stallwies', name: '' }));
    await page.clock.runFor(4700);
    expect(await page.locator('.tour').getAttribute('data-phone')).toBe('');
    const caption = await captionBox(page);
    expect(caption.left).toBeCloseTo(0.07 * 550, 1);
    expect(caption.width).toBeCloseTo(0.86 * 550, 0);
    await env.screenshot(page, 'tour-phone');
  });

  it('leaves keys typed in a field alone, and a click on the menu button closes', async () => {
    const { page } = await tourPage();
    await page.evaluate(() => window.tour.show({ id: 'arena', name: '' }));
    await page.clock.runFor(4700);
    await page.getByTestId('hud-input').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Escape');
    expect(await state(page)).toEqual({ phase: 'steps', index: 0 });
    await page.getByTestId('hud-input').evaluate((el) => el.blur());
    await page.keyboard.press('ArrowRight');
    expect(await state(page)).toEqual({ phase: 'steps', index: 1 });
    await page.getByTestId('ride-menu-button').click();
    expect(await state(page)).toMatchObject({ phase: 'closed' });
  });

  it('animates nothing when reduced motion is asked for', async () => {
    const { page } = await tourPage({ reducedMotion: true });
    await page.evaluate(() => window.tour.show({ id: 'loisach', name: '' }));
    await page.clock.runFor(100);
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    expect((await rect(page.locator('.tour-underline'))).width).toBe(120);
    await page.clock.runFor(4600);
    expect(await state(page)).toEqual({ phase: 'steps', index: 0 });
    await page.keyboard.press('ArrowRight');
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
  });
});

describe('the tour chunk', () => {
  const chunk = () =>
    fs
      .readdirSync(path.join(webDir, 'dist-harness/assets'))
      .find((name) => name.endsWith('.js') && fs.readFileSync(path.join(webDir, 'dist-harness/assets', name), 'utf8').includes('"Tour Display"'));

  async function lazyPage(abort) {
    const page = await env.newPage();
    const errors = collectErrors(page);
    const fetched = [];
    const name = chunk();
    await page.route(`**/assets/${name}`, (route) => {
      fetched.push(name);
      return abort ? route.abort() : route.continue();
    });
    await openHarness(page, env.harness.url);
    await page.evaluate(async () => {
      const { lazyTour } = await window.harness.module('tour/lazy.js');
      const display = document.createElement('div');
      document.body.append(display);
      window.tour = lazyTour(display, { seen: () => false, markSeen() {} }, false);
    });
    return { page, errors, fetched };
  }

  it('is fetched only at the first lifted', async () => {
    const { page, fetched } = await lazyPage(false);
    expect(fetched).toEqual([]);
    await page.evaluate(() => window.tour.lifted({ id: 'arena', name: '' }));
    expect(fetched).toHaveLength(1);
    expect(await page.getByTestId('tour').count()).toBe(1);
    await page.evaluate(() => window.tour.show({ id: 'arena', name: '' }));
    expect(fetched).toHaveLength(1);
    await page.evaluate(() => window.tour.destroy());
    expect(await page.getByTestId('tour').count()).toBe(0);
    await page.close();
  });

  it('an aborted chunk leaves no tour and no error', async () => {
    const { page, errors, fetched } = await lazyPage(true);
    expect(fetched).toEqual([]);
    await page.evaluate(() => window.tour.show({ id: 'arena', name: '' }));
    expect(fetched).not.toHaveLength(0);
    expect(await page.getByTestId('tour').count()).toBe(0);
    expect(errors.filter((e) => !e.includes('net::ERR_FAILED'))).toEqual([]);
    await page.close();
  });
});
