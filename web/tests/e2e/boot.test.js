import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, webDir } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { collectErrors, holdRequests, pinMachine, readStorage, seedStorage, throwingStorage } from '../support/page-setup.js';
import { RELEASE_POLICY } from '../support/static-server.js';

const env = useBrowser();
const SETTINGS = 'kestrun:settings';
const MAIN_SCRIPT = '**/assets/index-*.js';

async function mounted(page) {
  await page.locator('[data-mounted="true"]').waitFor({ state: 'attached' });
}

// The main script is held, so the document stops short of DOMContentLoaded once the splash decided.
async function splashDecided(page) {
  await page.goto(`${env.app.url}/`, { waitUntil: 'commit' });
  await page.locator('#boot[data-at]').waitFor({ state: 'attached' });
}

function splash(page) {
  return page.evaluate(() => {
    const boot = document.getElementById('boot');
    const mark = boot?.querySelector('.boot-mark');
    return boot && { welcome: boot.classList.contains('welcome'), visibility: getComputedStyle(mark).visibility, at: boot.dataset.at };
  });
}

describe('production bundle', () => {
  it('has no inline script, so the release policy can forbid them', async () => {
    const html = await fs.readFile(path.join(webDir, 'dist', 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.map(([, attributes]) => attributes.match(/src="([^"]+)"/)?.[1])).toEqual([
      expect.stringMatching(/^\/assets\/index-[\w-]{8,}\.js$/),
      '/boot.js',
    ]);
    expect(scripts.every(([, , body]) => body.trim() === '')).toBe(true);
    expect(html).not.toMatch(/\son[a-z]+\s*=/i);
    expect(html).toMatch(/<script type="module" crossorigin/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin/);
    const assets = await fs.readdir(path.join(webDir, 'dist', 'assets'));
    expect(assets.filter((f) => f.endsWith('.map'))).toEqual([]);
    expect(assets.some((f) => /^barlow-condensed-latin-800-italic-.*\.woff2$/.test(f))).toBe(true);
  });

  it('serves the page under the release policy and runs without a violation', async () => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    await seedStorage(page, env.app.url, {});
    const response = await page.goto(`${env.app.url}/`);
    const policy = response.headers()['content-security-policy'];
    expect(policy).toContain("script-src 'self' 'sha256-");
    expect(policy).toContain(`style-src ${RELEASE_POLICY['style-src']}`);
    await mounted(page);
    expect(await page.locator('#boot').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('splash', () => {
  it.each([
    ['nothing stored', false, null],
    ['the value null', false, 'null'],
    ['an unfinished first launch', false, '{"setupDone":false}'],
    ['text that does not parse', false, '{"setupDone":tru'],
    ['an empty record', true, '{}'],
    ['a finished setup', true, '{"setupDone":true}'],
  ])('with %s shows the wordmark: %s, and the page mounts', async (_, welcome, stored) => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    await seedStorage(page, env.app.url, { [SETTINGS]: stored });
    const main = await holdRequests(page, MAIN_SCRIPT);
    await splashDecided(page);
    const shown = await splash(page);
    expect(shown).toMatchObject({ welcome, visibility: welcome ? 'visible' : 'hidden' });
    expect(Number(shown.at)).toBeGreaterThanOrEqual(0);
    await main.release();
    await mounted(page);
    expect(await page.locator('#boot').count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    ['splash-first-launch', null, 'no-preference'],
    ['splash-returning', '{"setupDone":true}', 'no-preference'],
    ['splash-returning-reduced-motion', '{"setupDone":true}', 'reduce'],
  ])('%s looks right', async (name, stored, reducedMotion) => {
    const page = await env.newPage();
    await page.emulateMedia({ reducedMotion });
    await seedStorage(page, env.app.url, { [SETTINGS]: stored });
    const main = await holdRequests(page, MAIN_SCRIPT);
    await splashDecided(page);
    await page.evaluate(() => document.fonts.ready);
    const animations = await page.evaluate(() =>
      [...document.querySelectorAll('#boot .boot-mark span')].map((span) => getComputedStyle(span).animationName),
    );
    expect(animations.every((a) => a === (reducedMotion === 'reduce' ? 'none' : 'boot-fade, boot-focus'))).toBe(true);
    await env.screenshot(page, name);
    await main.release();
    await page.close();
  });

  it('for a returning rider hands the wordmark to the overlay in the same place', async () => {
    const page = await env.newPage();
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await seedStorage(page, env.app.url, { [SETTINGS]: '{"setupDone":true}' });
    const main = await holdRequests(page, MAIN_SCRIPT);
    await splashDecided(page);
    await page.evaluate(() => document.fonts.ready);
    const boxes = (selector) =>
      page.evaluate(
        (s) => [...document.querySelectorAll(s)].map((el) => el.getBoundingClientRect().toJSON()),
        selector,
      );
    const before = await boxes('#boot .boot-mark span');
    await main.release();
    await mounted(page);
    await page.locator('.welcome-back .cover').waitFor({ state: 'detached' });
    const after = await boxes('.welcome-back .mark span');
    expect(after).toHaveLength(8);
    expect(after).toEqual(before);
    await env.screenshot(page, 'mounted-returning');
    await page.close();
  });
});

describe('settings at the first load', () => {
  it('writes the repaired record at once, and a reload keeps it as it was', async () => {
    const page = await env.newPage();
    await seedStorage(page, env.app.url, { [SETTINGS]: { riderMassKg: -3, setupDone: false, stray: 1 } });
    // The first write is the repaired record; the first launch's onboarding may write again after it.
    await page.addInitScript((key) => {
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function recordFirst(name, value) {
        if (name === key && window.__firstWrite === undefined) window.__firstWrite = value;
        return setItem.call(this, name, value);
      };
    }, SETTINGS);
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    // A local first launch has no scene built yet, so its onboarding finishes on its own.
    await page.waitForFunction(() => document.querySelector('[data-mounted]').dataset.screen === 'hub');
    const record = JSON.parse(await page.evaluate(() => window.__firstWrite));
    expect(Object.keys(record)).toHaveLength(48);
    expect(record).toMatchObject({ riderMassKg: 75, setupDone: false, graphicsChosen: false });
    expect(record).not.toHaveProperty('stray');
    expect(record.riderId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await env.screenshot(page, 'mounted-first-launch');
    const written = await readStorage(page, SETTINGS);
    await page.reload();
    await mounted(page);
    expect(await readStorage(page, SETTINGS)).toBe(written);
    await page.close();
  });

  it('with a storage that throws starts from the defaults and still mounts', async () => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    const fake = await installFakeCore(page, { replies: { machine_signals: null } });
    await throwingStorage(page);
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--interface-size'))).toBe('0.72');
    expect((await fake.callsOf('machine_signals')).length).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('applies the stored interface size before the mount', async () => {
    const page = await env.newPage();
    await seedStorage(page, env.app.url, { [SETTINGS]: { setupDone: true, interfaceSize: 'large' } });
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    expect(await page.evaluate(() => document.documentElement.style.getPropertyValue('--interface-size'))).toBe('0.85');
    await page.close();
  });

  it.each([
    ['an RTX 3060 the core names, 8 cores', { cores: 8, gpu: 'ANGLE (software)' }, { gpu: 'NVIDIA GeForce RTX 3060/PCIe/SSE2', memory_gb: 16 }, 'best', '100'],
    ['the same with 4 cores', { cores: 4, gpu: 'ANGLE (software)' }, { gpu: 'NVIDIA GeForce RTX 3060/PCIe/SSE2', memory_gb: 16 }, 'light', '75'],
    ['an Iris Xe the page sees, a core with nothing to add', { cores: 8, memoryGb: 8, gpu: 'Intel(R) Iris(R) Xe Graphics' }, { gpu: '', memory_gb: 0 }, 'balanced', '100'],
    ['no bridge and llvmpipe', { cores: 8, memoryGb: 8, gpu: 'llvmpipe (LLVM 15.0.6, 256 bits)' }, undefined, 'light', '75'],
  ])('a first launch on %s starts with %s graphics at %s %%', async (_, machine, signals, preset, resolution) => {
    const page = await env.newPage();
    const fake = signals === undefined ? null : await installFakeCore(page, { replies: { machine_signals: signals } });
    await pinMachine(page, machine);
    await seedStorage(page, env.app.url, {});
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    const record = JSON.parse(await readStorage(page, SETTINGS));
    const presets = await import('../../src/core/graphics.js');
    expect(presets.presetOf(record)).toBe(preset);
    expect(record.resolution).toBe(resolution);
    expect(await page.evaluate(() => window.__releasedContexts)).toBe(1);
    if (fake) expect((await fake.callsOf('machine_signals')).map((call) => call.params)).toEqual([0]);
    await page.close();
  });

  it('a stored record, even an array, means no machine probe', async () => {
    const page = await env.newPage();
    const fake = await installFakeCore(page, { replies: { machine_signals: null } });
    await seedStorage(page, env.app.url, { [SETTINGS]: '[]' });
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    expect(await fake.callsOf('machine_signals')).toEqual([]);
    await page.close();
  });
});

describe('context menu', () => {
  it('opens only in text fields', async () => {
    const page = await env.newPage();
    await seedStorage(page, env.app.url, {});
    await page.goto(`${env.app.url}/`);
    await mounted(page);
    const opens = await page.evaluate(() => {
      const fields = {
        text: '<input type="text">',
        untyped: '<input>',
        number: '<input type="number">',
        search: '<input type="search">',
        textarea: '<textarea></textarea>',
        editable: '<div contenteditable="true">x</div>',
        checkbox: '<input type="checkbox">',
        select: '<select><option>a</option></select>',
        button: '<button>b</button>',
        page: '<p>words</p>',
      };
      const result = {};
      for (const [name, markup] of Object.entries(fields)) {
        const holder = document.createElement('div');
        holder.insertAdjacentHTML('beforeend', markup);
        document.body.append(holder);
        result[name] = holder.firstElementChild.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
        holder.remove();
      }
      return result;
    });
    expect(opens).toEqual({
      text: true,
      untyped: true,
      number: true,
      search: true,
      textarea: true,
      editable: true,
      checkbox: false,
      select: false,
      button: false,
      page: false,
    });
    await page.close();
  });
});
