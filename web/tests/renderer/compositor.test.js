// Riders drawn into filmed footage, in Chromium's software GL: the filmed view on the harness over
// a straight test road (lens centred, camera 1.5 m above the road), its footage and layers on the
// stand-in video host. The video is held paused and snapshots come every 100 ms, so each draws.
// Decoded layer reds differ from those written by a few steps, so the checks here are on the
// rules' outcomes, on pixels at projected points and on counts.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openHarness, resultsDir, webDir } from '../support/browser-test.js';
import { launchChromium } from '../support/chromium.js';
import { expectPictureGolden } from '../support/renderer.js';
import { serveDirectory } from '../support/static-server.js';
import { control, servicesBinary, servicesBuilt, startServices, videoHostPolicy } from '../support/video-host.js';
import { layersCase, plain } from '../video/make-video.js';

const built = servicesBuilt();
if (!built) console.warn(`compositor checks skipped: ${servicesBinary} is not built (cmake --build --preset ci --target kestrun-services)`);

const SECONDS = 30;
const ROUTE_DIR = 'package/r/riders';
// The rider's block on the right half, in layer pixels (one half is 160 × 96): round the point
// 1 m above the self rider's feet 5 m ahead.
const BLOCK = { x: 72, y: 58, w: 16, h: 16, value: 53 };
const CASES = {
  near: { left: 53 },
  far: { left: 188 },
  block: { left: 188, block: BLOCK },
};
const NOON = [{ at_s: 0, azimuth_deg: 160, elevation_deg: 62, intensity: 3, shadow_strength: 0.55, temperature_k: 5800, ambient: 1.1 }];

function track() {
  const frames = [];
  for (let t = 0; t <= SECONDS; t += 1) {
    frames.push({ t_s: t, distance_m: 10 * t, position_m: [0, 1.5, -10 * t], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 6 });
  }
  return {
    version: 4,
    lens: { kind: 'pinhole', width_px: 320, height_px: 180, fx: 300, fy: 300, cx: 160, cy: 90, k1: 0, k2: 0, p1: 0, p2: 0 },
    layer_size: { width_px: 160, height_px: 96 },
    lighting: NOON,
    draw_range: [{ at_s: 0, ahead_m: 60, max_riders: 8 }],
    frames,
  };
}

describe.skipIf(!built)('riders drawn into the footage', () => {
  let work;
  let services;
  let harness;
  let browser;
  let token;
  const url = (file) => `${services.video}/${token}/${ROUTE_DIR}/${file}`;

  beforeAll(async () => {
    work = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-riders-'));
    const dir = path.join(work, 'video', ROUTE_DIR);
    await fs.mkdir(dir, { recursive: true });
    await Promise.all([
      plain(path.join(dir, 'plain.mp4'), SECONDS),
      ...Object.entries(CASES).map(([name, c]) => layersCase(path.join(dir, `layers-${name}.mp4`), { seconds: SECONDS, ...c })),
    ]);
    services = await startServices(path.join(work, 'state'), path.join(work, 'video'));
    token = (await control(services, 'POST', '/video-token', { expires_in_s: 3600 })).token;
    harness = await serveDirectory(path.join(webDir, 'dist-harness'), { policy: videoHostPolicy(services) });
    browser = await launchChromium({ ignoreHTTPSErrors: true });
  });

  afterAll(async () => {
    await browser?.close();
    await harness?.close();
    await services?.stop();
    if (work) await fs.rm(work, { recursive: true, force: true });
  });

  // The view with the compositor over one layers case; snapshots of `riders` (the self rider
  // id 1) every 100 ms. Answers helpers on the page.
  async function mountRiders({ layers = 'far', riders = [{ id: 1, distance_m: 25 }], kits = undefined, props = {}, init = null, size = { width: 640, height: 360 } } = {}) {
    const page = await browser.newPage();
    await page.setViewportSize(size);
    const errors = [];
    page.on('pageerror', (error) => errors.push(String(error)));
    if (process.env.DEBUG_RIDERS) page.on('console', (m) => console.log('PAGE', m.type(), m.text()));
    if (init) await page.addInitScript(init);
    await openHarness(page, harness.url);
    const route = { route_id: 'filmed/riders', camera_track: track(), video_url: url('plain.mp4'), layers_url: url(`layers-${layers}.mp4`), levels: [] };
    await page.evaluate(async ({ route, props }) => {
      const handlers = [];
      window.stream = {
        subscribe(handler, onLive) {
          handlers.push(handler);
          onLive();
          return () => handlers.splice(handlers.indexOf(handler), 1);
        },
      };
      await harness.mount('filmed/FilmedView.svelte', { route, fit: 'whole', snapshots: window.stream, ...props }, ['onReady', 'onFailed']);
      window.setSnapshot = (snapshot) => (window.snapshot = snapshot);
      setInterval(() => window.snapshot && handlers.forEach((h) => h(window.snapshot)), 100);
    }, { route, props });
    const setRiders = (list, more = {}) =>
      page.evaluate(({ list, more }) => window.setSnapshot({ self_id: 1, riders: list.map((r) => ({ speed_ms: 0.05, offset: 0, cadence_rpm: 0, ...r })), ...more }), { list, more });
    await setRiders(riders, kits ? { kits } : {});
    const readout = () => page.evaluate(() => harness.component.handle().compositor?.readout() ?? null);
    // Waits until the compositor has drawn `frames` more frames (with a layers picture, unless
    // the layers cannot be decoded).
    const settle = async (frames = 12) => {
      await expect.poll(async () => (await readout())?.stats.drawn ?? 0, { timeout: 30000 }).toBeGreaterThan(0);
      if (!init) await expect.poll(async () => (await readout()).stats.readBacks, { timeout: 30000 }).toBeGreaterThan(0);
      const from = (await readout()).stats.drawn;
      await expect.poll(async () => (await readout()).stats.drawn, { timeout: 30000 }).toBeGreaterThanOrEqual(from + frames);
      return readout();
    };
    // The riders canvas's RGBA at a point given as shares of the picture.
    const canvasAt = (point) =>
      page.evaluate(({ u, v }) => {
        const source = document.querySelector('[data-testid="filmed-riders"]');
        const c = new OffscreenCanvas(source.width, source.height);
        const ctx = c.getContext('2d');
        ctx.drawImage(source, 0, 0);
        return [...ctx.getImageData(Math.floor(u * source.width), Math.floor(v * source.height), 1, 1).data];
      }, point);
    // The riders canvas's alpha over the whole picture, as a flat array.
    const alphaMask = () =>
      page.evaluate(() => {
        const source = document.querySelector('[data-testid="filmed-riders"]');
        const c = new OffscreenCanvas(source.width, source.height);
        const ctx = c.getContext('2d');
        ctx.drawImage(source, 0, 0);
        const d = ctx.getImageData(0, 0, source.width, source.height).data;
        return { width: source.width, height: source.height, alpha: Array.from({ length: d.length / 4 }, (_, i) => d[i * 4 + 3]) };
      });
    // The page's picture of the view, as pixels; with riders false the riders canvas is hidden.
    const picture = async (riders = true) => {
      await page.evaluate((on) => (document.querySelector('[data-testid="filmed-riders"]').style.visibility = on ? 'visible' : 'hidden'), riders);
      const bytes = await page.getByTestId('filmed-view').screenshot({ animations: 'disabled' });
      await page.evaluate(() => (document.querySelector('[data-testid="filmed-riders"]').style.visibility = 'visible'));
      return { bytes, png: PNG.sync.read(bytes) };
    };
    return { page, errors, readout, settle, setRiders, canvasAt, alphaMask, picture };
  }

  const pixelOf = (png, { u, v }) => {
    const i = (Math.floor(v * png.height) * png.width + Math.floor(u * png.width)) * 4;
    return [png.data[i], png.data[i + 1], png.data[i + 2]];
  };
  // Kept in the test results to be looked at, then held to its golden.
  async function golden(bytes, name) {
    await fs.mkdir(resultsDir, { recursive: true });
    await fs.writeFile(path.join(resultsDir, `${name}.png`), bytes);
    await expectPictureGolden(bytes, name, 0.01);
  }
  const near = (a, b, within) => a.every((x, i) => Math.abs(x - b[i]) <= within);

  it('hides the rider behind near scenery and shows it in front of far scenery', async () => {
    const hidden = await mountRiders({ layers: 'near' });
    const r1 = await hidden.settle();
    expect(r1.placed).toMatchObject([{ id: 1, self: true, ahead_m: 5, visible: false }]);
    const probe = r1.placed[0].probeAt;
    expect(probe.u).toBeCloseTo(0.5, 3);
    expect((await hidden.canvasAt(probe))[3]).toBe(0);
    const footage = pixelOf((await hidden.picture(false)).png, probe);
    expect(near(pixelOf((await hidden.picture()).png, probe), footage, 6)).toBe(true);
    expect(hidden.errors).toEqual([]);
    await hidden.page.close();

    const shown = await mountRiders({ layers: 'far' });
    const r2 = await shown.settle();
    expect(r2.placed).toMatchObject([{ id: 1, visible: true }]);
    expect(r2.visibility[0].instant).toBe(0);
    const drawn = await shown.canvasAt(r2.placed[0].probeAt);
    expect(drawn[3]).toBe(255);
    const { png, bytes } = await shown.picture();
    // The rider's own colour there, not the footage's.
    expect(near(pixelOf(png, probe), drawn.slice(0, 3), 3)).toBe(true);
    expect(near(pixelOf((await shown.picture(false)).png, probe), drawn.slice(0, 3), 30)).toBe(false);
    await golden(bytes, 'compositor-noon');
    await shown.page.close();
  });

  it('cuts a road user in front of the rider sharply and draws the rider round it', async () => {
    const free = await mountRiders({ layers: 'far' });
    await free.settle();
    const before = await free.alphaMask();
    await free.page.close();

    const cut = await mountRiders({ layers: 'block' });
    const r = await cut.settle();
    expect(r.placed[0].visible).toBe(true);
    const after = await cut.alphaMask();
    // The block in picture pixels (the picture is 640 × 360 over layers of 160 × 96), and a band of
    // two layer pixels round it where decoding smears the block's edge.
    const sx = after.width / 160;
    const sy = after.height / 96;
    const inBlock = (x, y, pad) => x >= (BLOCK.x - pad) * sx && x < (BLOCK.x + BLOCK.w + pad) * sx && y >= (BLOCK.y - pad) * sy && y < (BLOCK.y + BLOCK.h + pad) * sy;
    let inside = 0;
    let insideDrawnBefore = 0;
    let outsideBefore = 0;
    let outsideKept = 0;
    for (let y = 0; y < after.height; y += 1) {
      for (let x = 0; x < after.width; x += 1) {
        const i = y * after.width + x;
        if (inBlock(x, y, -1)) {
          if (before.alpha[i] === 255) {
            insideDrawnBefore += 1;
            if (after.alpha[i] === 0) inside += 1;
          }
        } else if (!inBlock(x, y, 2) && before.alpha[i] === 255) {
          outsideBefore += 1;
          if (after.alpha[i] === 255) outsideKept += 1;
        }
      }
    }
    expect(insideDrawnBefore).toBeGreaterThan(200);
    expect(inside).toBe(insideDrawnBefore);
    expect(outsideBefore).toBeGreaterThan(2000);
    expect(outsideKept).toBe(outsideBefore);
    await cut.page.close();
  });

  it('shows every rider where the layers cannot be decoded', async () => {
    const view = await mountRiders({ layers: 'near', init: () => delete window.VideoDecoder });
    const r = await view.settle();
    expect(r.placed[0].visible).toBe(true);
    expect(r.stats.readBacks).toBe(0);
    expect((await view.canvasAt(r.placed[0].probeAt))[3]).toBe(255);
    await view.page.close();
  });

  it('reads the layers once per footage frame, resizes its targets only with the picture and lights by the view’s keyframes', async () => {
    const view = await mountRiders({ layers: 'far' });
    const first = await view.settle();
    expect(first.stats.readBacks).toBe(1);
    expect(first.stats.resizes).toBe(1);
    expect(first.targets).toEqual({ rider: { width: 960, height: 540 }, cut: { width: 640, height: 360 } });
    await view.page.setViewportSize({ width: 800, height: 450 });
    const resized = await view.settle();
    expect(resized.stats.resizes).toBe(2);
    expect(resized.targets.cut).toEqual({ width: 800, height: 450 });
    expect((await view.settle()).stats).toMatchObject({ resizes: 2, readBacks: 1 });

    const sunset = [{ ...NOON[0], temperature_k: 1500, elevation_deg: 5, azimuth_deg: 270 }];
    expect(first.light.colour).not.toBe('ff6c00');
    await view.page.evaluate((lighting) => harness.set({ lighting }), sunset);
    const lit = await view.settle(2);
    expect(lit.light.colour).toBe('ff6c00');
    expect(lit.light.direction[0]).toBeCloseTo(-Math.cos((5 * Math.PI) / 180), 6);
    await view.page.close();
  });

  it('dresses other riders from their kits, shares their materials and keeps their avatars', async () => {
    const view = await mountRiders({ layers: 'far' });
    const kits = await view.page.evaluate(async () => {
      const { kitCatalogue, numbersFor } = await harness.module('kit/catalogue.js');
      const jerseys = kitCatalogue().items.filter((i) => i.slot === 'jersey' && i.design !== undefined);
      return [numbersFor({ jersey: jerseys[1].id }), numbersFor({ jersey: jerseys[2].id })];
    });
    const others = [{ id: 2, distance_m: 33, offset: -0.6 }, { id: 3, distance_m: 38, offset: 0.5 }, { id: 4, distance_m: 45, offset: 0.1 }];
    await view.setRiders([{ id: 1, distance_m: 25 }, ...others], { kits: { 2: kits[0], 3: kits[1], 4: kits[0] } });
    const r = await view.settle();
    expect(r.placed.map((p) => p.id)).toEqual([1, 2, 3, 4]);
    const standee = (id) => r.standees.find((s) => s.id === id);
    const materials = new Set([2, 3, 4].flatMap((id) => standee(id).materials));
    expect(standee(2).materials).toEqual(standee(4).materials);
    expect(materials.size).toBe(2 * standee(2).materials.length);

    await view.setRiders([{ id: 1, distance_m: 25 }, others[0], others[2]], { kits: { 2: kits[0], 4: kits[0] } });
    const gone = await view.settle(3);
    expect(gone.standees.find((s) => s.id === 3)).toMatchObject({ shown: false, avatars: 1 });
    await view.setRiders([{ id: 1, distance_m: 25 }, ...others], { kits: { 2: kits[0], 3: kits[1], 4: kits[0] } });
    const back = await view.settle(3);
    expect(back.standees.find((s) => s.id === 3)).toMatchObject({ shown: true, avatars: 1, avatarId: standee(3).avatarId });
    const { bytes } = await view.picture();
    await golden(bytes, 'compositor-riders');
    expect(view.errors).toEqual([]);
    await view.page.close();
  });

  it('cycles the developer views over the footage', async () => {
    const view = await mountRiders({ layers: 'block', props: { showDiagnostics: true } });
    await view.settle();
    for (const name of ['footage', 'depth', 'road-users', 'cut']) {
      await expect.poll(async () => (await view.readout()).view).toBe(name);
      await expect(view.page.getByRole('button', { name: `View: ${name}` }).count()).resolves.toBe(1);
      await view.settle(3);
      const { bytes } = await view.picture();
      await golden(bytes, `compositor-view-${name}`);
      await view.page.getByRole('button', { name: `View: ${name}` }).click();
    }
    // Gap and side move the self rider; reset puts it back.
    await view.page.getByLabel('Gap').fill('12');
    await view.page.getByLabel('Side').fill('-1');
    const moved = await view.settle(2);
    expect(moved.placed[0]).toMatchObject({ ahead_m: 12, feet: [expect.closeTo(-1, 6), 0, expect.any(Number)] });
    await view.page.getByRole('button', { name: 'Reset' }).click();
    expect((await view.settle(2)).placed[0]).toMatchObject({ ahead_m: 5, feet: [0, 0, expect.any(Number)] });
    await view.page.close();
  });
});
