// Shared set-up of the browser test files: a browser context of its own (in the Chromium its test
// worker shares with the worker's other files), the built page and the component harness each on
// a loopback server under the release policy, and a place for screenshots.

import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { launchChromium } from './chromium.js';
import { LOAD_MS } from './page-setup.js';
import { serveDirectory } from './static-server.js';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const resultsDir = path.join(webDir, 'test-results');

// Registers the hooks; the returned object is filled in before the first test runs.
export function useBrowser() {
  const env = {
    browser: null,
    app: null,
    harness: null,
    async newPage() {
      const page = await env.browser.newPage();
      await page.setViewportSize({ width: 1400, height: 900 });
      return page;
    },
    // A picture of a page or of one element (a locator) into the test results.
    async screenshot(target, name, options = {}) {
      await fs.mkdir(resultsDir, { recursive: true });
      const page = typeof target.page === 'function' ? target.page() : target;
      await whileViewHeld(page, () => target.screenshot({ path: path.join(resultsDir, `${name}.png`), animations: 'disabled', ...options }));
    },
  };
  let launchPages = new Set();
  beforeAll(async () => {
    env.app = await serveDirectory(path.join(webDir, 'dist'));
    env.harness = await serveDirectory(path.join(webDir, 'dist-harness'));
    env.browser = await launchChromium();
    await env.browser.context.addInitScript(holdEndlessAnimations);
    launchPages = new Set(env.browser.context.pages());
  });
  // A check that failed before closing its page leaves it drawing (a world view draws every
  // frame): closed here, so the checks after it get the machine.
  afterEach(async () => {
    for (const page of env.browser?.context.pages() ?? []) {
      if (!launchPages.has(page)) await page.close().catch(() => {});
    }
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.app?.close();
    await env.harness?.close();
  });
  return env;
}

// Endless CSS animations (a control that glows, a spinner) run on the page's real time, which the
// pinned clock does not hold: each repaints every frame while its page is open, in software, and
// takes most of a core from the checks. Held where they start or come round again, they keep their
// first frame, which is also what a screenshot shows (Playwright sets them back for a picture).
function holdEndlessAnimations() {
  const hold = (event) => {
    for (const animation of event.target.getAnimations?.() ?? []) {
      if (animation.animationName === event.animationName && animation.effect?.getComputedTiming().iterations === Infinity) animation.pause();
    }
  };
  document.addEventListener('animationstart', hold, true);
  document.addEventListener('animationiteration', hold, true);
}

// Runs take() with the rig's world view, if the page has one drawing, held still. A view that
// draws every frame makes a screenshot wait for frames that take seconds each in software WebGL;
// held, the canvas keeps the frame it drew last, which is what the picture then shows.
export async function whileViewHeld(page, take) {
  const held = await page
    .evaluate(() => {
      const view = window.__rig?.view;
      if (!view || view.hold) return false;
      view.hold = true;
      return true;
    })
    .catch(() => false);
  try {
    return await take();
  } finally {
    if (held) await page.evaluate(() => (window.__rig.view.hold = false)).catch(() => {});
  }
}

// Opens the harness page and waits until it can mount components.
export async function openHarness(page, origin) {
  await page.goto(`${origin}/`, { waitUntil: 'commit' });
  await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready', null, { timeout: LOAD_MS });
}
