// What the renderer's browser tests share: the fixture worlds opened in the rig behind a scripted
// core, a pinned clock, and screenshots held to golden pictures within a tolerance.
//
// Goldens live in tests/renderer/goldens/ and are written only by `npm run goldens -- <name>`,
// which runs this suite with DOVOZUDI_GOLDEN=<name>: that one golden is rewritten from what the
// page draws, and must be looked at before it is committed.

import fs from 'node:fs/promises';
import path from 'node:path';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';
import { afterAll, afterEach, beforeAll, onTestFinished } from 'vitest';
import { resultsDir, useBrowser, webDir, whileViewHeld } from './browser-test.js';
import { installFakeCore, reply } from './fake-core.js';
import { launchChromium } from './chromium.js';
import { frameReplies } from './frame-core.js';
import { collectErrors, seedStorage } from './page-setup.js';
import { worldFiles } from '../worlds/make-worlds.js';

export const GOLDENS_DIR = path.join(webDir, 'tests/renderer/goldens');
export const GOLDEN_SIZE = '480x270';
// The moment every renderer test's page clock starts from.
export const PINNED_TIME = '2025-06-21T12:00:00Z';

let files = null;
export function fixtureBytes(name) {
  files ??= worldFiles();
  const bytes = files[`${name}.ksw`];
  if (bytes === undefined) throw new Error(`there is no fixture world ${name}`);
  return bytes;
}

let harnessOrigin = null;

// The browser hooks of a renderer test file; openWorld then opens pages on its harness.
export function useRenderer() {
  const env = useBrowser();
  beforeAll(() => {
    harnessOrigin = env.harness.url;
  });
  return env;
}

// The rig query of a fixture and its props.
function rigQuery(fixture, props) {
  return new URLSearchParams({ fixture, size: GOLDEN_SIZE, ...Object.fromEntries(Object.entries(props).map(([k, v]) => [k, String(v)])) });
}

// The core's replies of an openWorld, with the fixture's bytes and the pinned machine.
const worldReplies = (bytes, replies) => frameReplies({ load_world: bytes, machine_signals: { gpu: 'SwiftShader', memory_gb: 8 }, ...replies });

// Page errors and console errors into whichever list `sink.errors` is at the time, without
// Chromium's own favicon probe.
function routeErrors(page, sink) {
  page.on('pageerror', (err) => sink.errors.push(`pageerror: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (new URL(msg.location().url || 'about:blank').pathname === '/favicon.ico') return;
    sink.errors.push(`console: ${msg.text()} (${msg.location().url})`);
  });
}

const REPLY_FORM = ['value', 'reject', 'bytes', 'never', 'afterMs'];
const asReply = (value) => (value instanceof Uint8Array ? reply.bytes(value) : value !== null && typeof value === 'object' && REPLY_FORM.some((key) => Object.hasOwn(value, key)) ? value : reply.ok(value));

// One rig page for a file's checks: the first open() loads rig.html; each later one is a fresh
// mount in the same page (window.__rig.remount), with that check's stored settings and core
// replies and the page's clock set back to the pinned moment, so the modules, the build worker's
// code and the avatar bundle load once per file. The page lives in a browser context of its own
// (the file's other pages are closed after every check), at 1400 × 900 with its clock pinned,
// and its view is held between checks. open() answers { page, errors, fake, ready }.
// A check about what a page makes or asks only once opens it with { fresh: true }: a page of the
// file's own (env.newPage()) with its clock pinned, closed when the check ends, as is every page
// newPage() gives.
export function useRigPage(env) {
  let own = null;
  let page = null;
  let fake = null;
  let overridden = [];
  const sink = { errors: [] };
  const fresh = new Set();
  afterEach(async () => {
    if (page && !page.isClosed()) await page.evaluate(() => window.__rig?.hold(true)).catch(() => {});
    for (const open of fresh) await open.close().catch(() => {});
    fresh.clear();
  });
  afterAll(async () => {
    await own?.close();
  });
  return {
    async newPage() {
      const open = await env.newPage();
      fresh.add(open);
      return open;
    },
    async open(fixture, props = {}, { bytes = fixtureBytes(fixture), replies = {}, stored = RIG_SETTINGS, fresh: alone = false } = {}) {
      if (alone) {
        const open = await this.newPage();
        const errors = collectErrors(open);
        await pinClock(open);
        const { fake: core, ready } = await openWorld(open, fixture, props, { bytes, replies, stored });
        return { page: open, errors, fake: core, ready };
      }
      sink.errors = [];
      const query = rigQuery(fixture, props);
      if (!page || page.isClosed()) {
        own ??= await launchChromium();
        page = await own.newPage();
        await page.setViewportSize({ width: 1400, height: 900 });
        routeErrors(page, sink);
        await pinClock(page);
        ({ fake } = await openWorldAt(page, query, worldReplies(bytes, replies), stored, harnessOrigin));
        overridden = Object.keys(replies);
        return { page, errors: sink.errors, fake, ready: await page.evaluate(() => window.__rig.ready) };
      }
      await page.setViewportSize({ width: 1400, height: 900 });
      // What an earlier check changed of the replies goes back to the canned ones.
      const all = worldReplies(bytes, replies);
      const keys = new Set(['load_world', 'machine_signals', ...overridden, ...Object.keys(replies)]);
      overridden = Object.keys(replies);
      for (const key of keys) await fake.setReply(key, asReply(all[key]));
      fake.violations.length = 0;
      onTestFinished(() => fake.verify());
      await page.clock.setSystemTime(new Date(PINNED_TIME));
      const ready = await page.evaluate(
        ([search, settings]) => {
          // An earlier check's snapshot stream stops with its mount.
          if (window.__feed?.timer) clearInterval(window.__feed.timer);
          delete window.__feed;
          localStorage.clear();
          if (settings !== null) localStorage.setItem('kestrun:settings', settings);
          return window.__rig.remount(search);
        },
        [`?${query}`, stored === null ? null : JSON.stringify(stored)],
      );
      return { page, errors: sink.errors, fake, ready };
    },
  };
}

export async function pinClock(page, time = PINNED_TIME) {
  await page.clock.install({ time: new Date(time) });
}

// A page of `browser` (the file's renderer, or a browser of its own) at 1400 × 900 with its
// errors collected and the clock pinned: { page, errors }.
export async function rigPage(browser) {
  const page = await browser.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = collectErrors(page);
  await pinClock(page);
  return { page, errors };
}

// Runs fn in the page.
export const rig = (page, fn, arg) => page.evaluate(fn, arg);

// Streaming stopped and what it brought taken away, with the ways that lie on that ground, for
// checks that stand their own objects in a bare scene (the sky's planes, planted trees, the
// minimap's box): later pieces never come.
export async function withoutStreaming(page) {
  await page.evaluate(() => {
    const { scene } = window.__rig;
    scene.streamTo = () => {};
    // Nothing steps the uploader now: the checks' own forest tiles upload at once.
    scene.chunkUploads = null;
    for (const name of ['terrain', 'pavements', 'ways', 'water']) for (const piece of scene.group(name).children) piece.visible = false;
    for (const entry of scene.streamer.cover.values()) scene.run('releaseCover', entry);
    for (const entry of scene.streamer.distant.values()) scene.run('releaseDistantForest', entry);
  });
}

// With `on` false the view's frames still step, stream and upload, but draw nothing: for checks,
// or the stretches of them, that read only what the scene holds, where each drawn frame costs
// seconds of software painting. On again, it answers once two frames more have been drawn.
export async function setDrawing(page, on) {
  const total = await page.evaluate((draw) => {
    const { view, scene } = window.__rig;
    view.renderer.drawsWith ??= view.renderer.render;
    view.renderer.render = draw ? view.renderer.drawsWith : () => {};
    return scene.frameTrace.total;
  }, on);
  if (on) await page.waitForFunction((from) => window.__rig.scene.frameTrace.total >= from + 2, total, { timeout: 60000, polling: 50 });
}

// The settings record the rig's pages start from unless a test stores its own.
export const RIG_SETTINGS = Object.freeze({ graphicsChosen: true, resolution: '50' });

// Opens rig.html on a fixture with the given props (query values), behind a fake core that answers
// load_world with the fixture's bytes; waits for ready. `stored` is the settings record (null for
// none: a first launch). Answers { fake, ready }.
export async function openWorld(page, fixture, props = {}, { origin = harnessOrigin, bytes = fixtureBytes(fixture), replies = {}, stored = RIG_SETTINGS } = {}) {
  const { fake } = await openWorldAt(page, rigQuery(fixture, props), worldReplies(bytes, replies), stored, origin);
  const ready = await page.evaluate(() => window.__rig.ready);
  return { fake, ready };
}

async function openWorldAt(page, query, replies, stored, origin) {
  if (!origin) throw new Error('openWorld needs the harness: call useRenderer() in the test file');
  const fake = await installFakeCore(page, { replies });
  await seedStorage(page, origin, { 'kestrun:settings': stored });
  await page.goto(`${origin}/rig.html?${query}`);
  await page.waitForFunction(() => window.__rig !== undefined);
  return { fake };
}

async function writeResult(name, png) {
  await fs.mkdir(resultsDir, { recursive: true });
  const at = path.join(resultsDir, name);
  await fs.writeFile(at, PNG.sync.write(png));
  return at;
}

// Compares two PNG images; throws one sentence when more than `tolerance` (a share of the
// pixels) differ, after writing the actual picture and the difference into the test results.
export async function compareToGolden(actualBytes, goldenBytes, name, tolerance) {
  const actual = PNG.sync.read(actualBytes);
  const golden = PNG.sync.read(goldenBytes);
  if (actual.width !== golden.width || actual.height !== golden.height) {
    const at = await writeResult(`${name}-actual.png`, actual);
    throw new Error(`${name}: the page drew ${actual.width}×${actual.height} pixels, the golden holds ${golden.width}×${golden.height} (see ${at})`);
  }
  const diff = new PNG({ width: actual.width, height: actual.height });
  const differing = pixelmatch(actual.data, golden.data, diff.data, actual.width, actual.height, { threshold: 0.1 });
  const share = differing / (actual.width * actual.height);
  if (share > tolerance) {
    await writeResult(`${name}-actual.png`, actual);
    const at = await writeResult(`${name}-diff.png`, diff);
    throw new Error(`${name}: ${differing} pixels (${(share * 100).toFixed(2)} %) differ from the golden, more than the ${(tolerance * 100).toFixed(2)} % allowed (see ${at})`);
  }
  return { differing, share };
}

// A screenshot against tests/renderer/goldens/<name>.png, or written there when the run was asked
// to rewrite that one golden.
export async function expectPictureGolden(shot, name, tolerance, { goldensDir = GOLDENS_DIR } = {}) {
  const goldenPath = path.join(goldensDir, `${name}.png`);
  if (process.env.DOVOZUDI_GOLDEN === name) {
    await fs.mkdir(goldensDir, { recursive: true });
    await fs.writeFile(goldenPath, shot);
    return { rewritten: goldenPath };
  }
  let golden;
  try {
    golden = await fs.readFile(goldenPath);
  } catch {
    throw new Error(`${name}: there is no golden ${path.relative(webDir, goldenPath)}; write it with npm run goldens -- ${name}, look at it, and commit it`);
  }
  return compareToGolden(shot, golden, name, tolerance);
}

// The world canvas against its golden.
export async function expectGolden(page, name, tolerance = 0.001, options = {}) {
  const shot = await whileViewHeld(page, () => page.locator('[data-testid="world-canvas"]').screenshot({ animations: 'disabled' }));
  return expectPictureGolden(shot, name, tolerance, options);
}

// Feeds the rig one rider standing at d m, a snapshot every 100 ms from one timer the page keeps;
// a later call moves the rider.
export async function feedRiderAt(page, d) {
  await page.evaluate((at) => {
    const f = (window.__feed ??= { tick: 0, at: 0, timer: null });
    f.at = at;
    f.timer ??= setInterval(() => {
      f.tick += 2;
      window.__rig.push({ tick: f.tick, self_id: 0, riders: [{ id: 0, distance_m: f.at, lane: 0 }] });
    }, 100);
  }, d);
}
