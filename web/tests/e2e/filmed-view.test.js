// The filmed view in Chromium, its footage and layers on the stand-in video host (kestrun-services)
// behind issued tokens: engines, quality, sync to snapshots, renewal, the load limit and the layers.
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import { webDir } from '../support/browser-test.js';
import { launchChromium } from '../support/chromium.js';
import { sharedHarness } from '../support/shared-harness.js';
import { serveDirectory } from '../support/static-server.js';
import { control, servicesBinary, servicesBuilt, startServices, videoHostPolicy } from '../support/video-host.js';
import { makeVideos, straightTrack } from '../video/make-video.js';

const built = servicesBuilt();
if (!built) console.warn(`filmed view tests skipped: ${servicesBinary} is not built (cmake --build --preset ci --target kestrun-services)`);

const SECONDS = 60;
const ROUTE_DIR = 'package/r/x';

const videoRequests = async (services) => (await control(services, 'GET', '/log')).requests.filter((r) => r.service === 'video' && r.method === 'GET');

describe.skipIf(!built)('the filmed view in Chromium', () => {
  let work;
  let services;
  let harness;
  let browser;
  let tokA;
  let tokB;
  const url = (token, file) => `${services.video}/${token}/${ROUTE_DIR}/${file}`;
  const track = straightTrack(SECONDS);
  const film = (token, more = {}) => ({
    route_id: 'filmed/x',
    camera_track: track,
    video_url: url(token, 'hls/master.m3u8'),
    layers_url: url(token, 'layers.mp4'),
    levels: [2160, 1440, 720],
    ...more,
  });

  beforeAll(async () => {
    work = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-filmed-'));
    await makeVideos({ seconds: SECONDS, into: path.join(work, 'video', ROUTE_DIR) });
    services = await startServices(path.join(work, 'state'), path.join(work, 'video'));
    tokA = (await control(services, 'POST', '/video-token', { expires_in_s: 3600 })).token;
    tokB = (await control(services, 'POST', '/video-token', { expires_in_s: 3600 })).token;
    harness = await serveDirectory(path.join(webDir, 'dist-harness'), { policy: videoHostPolicy(services) });
    browser = await launchChromium({ ignoreHTTPSErrors: true });
  });

  afterAll(async () => {
    await browser?.close();
    await harness?.close();
    await services?.stop();
    if (work) await fs.rm(work, { recursive: true, force: true });
  });

  // The checks share one harness page of this file's browser.
  const shared = sharedHarness(
    {
      newPage: () => browser.newPage(),
      get harness() {
        return harness;
      },
    },
    { setup: (page) => page.route('**/flags/*.svg', (route) => route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg"/>' })) },
  );

  // The view alone on the harness, with a snapshot stream the test drives and the layer pictures
  // it is handed read back: [{ time, left, block }] of red values, or null without layers.
  async function mountView(props, { clock = false, routes = null } = {}) {
    const { page, pageErrors: errors } = await shared.open({
      bridge: false,
      viewport: { width: 640, height: 360 },
      clock: clock ? { install: new Date('2025-03-01T07:00:00Z') } : null,
    });
    if (routes) {
      await routes(page);
      onTestFinished(() => page.unrouteAll({ behavior: 'ignoreErrors' }));
    }
    await page.evaluate(async (props) => {
      const handlers = [];
      window.stream = {
        subscribe(handler, onLive) {
          const entry = { handler, onLive, live: false };
          handlers.push(entry);
          return () => handlers.splice(handlers.indexOf(entry), 1);
        },
        emit(snapshot) {
          for (const entry of handlers) {
            if (!entry.live) {
              entry.live = true;
              entry.onLive();
            }
            entry.handler(snapshot);
          }
        },
      };
      window.layerReads = [];
      const canvas = new OffscreenCanvas(1, 1);
      const draw = (time, frame) => {
        if (frame === null) return window.layerReads.push({ time, layers: null });
        canvas.width = frame.displayWidth;
        canvas.height = frame.displayHeight;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(frame, 0, 0);
        const red = (x, y) => ctx.getImageData(x, y, 1, 1).data[0];
        window.layerReads.push({ time, layers: { left: red(40, 48), block: red(frame.displayWidth / 2 + 72, 48), outside: red(frame.displayWidth - 8, 8) } });
      };
      window.renewed = 0;
      const renew = props.renewTo
        ? async () => {
            window.renewed += 1;
            return props.renewTo;
          }
        : undefined;
      await harness.mount('filmed/FilmedView.svelte', { ...props, renewTo: undefined, snapshots: window.stream, draw, renew }, ['onReady', 'onFailed']);
    }, props);
    const calls = (name) => page.evaluate((name) => harness.calls.filter((c) => c.name === name).map((c) => c.args), name);
    const video = () =>
      page.evaluate(() => {
        const v = document.querySelector('video');
        return { time: v.currentTime, rate: v.playbackRate, paused: v.paused, muted: v.muted, preload: v.preload, cross: v.crossOrigin, inline: v.playsInline };
      });
    const engine = () => page.getByTestId('filmed-view').getAttribute('data-engine');
    const emit = (distance_m, speed_ms) => page.evaluate(({ distance_m, speed_ms }) => window.stream.emit({ self_id: 1, riders: [{ id: 1, distance_m, speed_ms }] }), { distance_m, speed_ms });
    return { page, errors, calls, video, engine, emit };
  }

  it('plays the master with hls.js at the chosen level and follows the live snapshots', async () => {
    await control(services, 'DELETE', '/log');
    const view = await mountView({ route: film(tokA), quality: 1080 });
    await expect.poll(view.engine).toBe('hls.js');
    await expect.poll(() => view.calls('onReady'), { timeout: 30000 }).toEqual([[true]]);
    expect(await view.video()).toMatchObject({ muted: true, preload: 'auto', cross: 'anonymous', inline: true, paused: true, time: 0 });
    const segments = (await videoRequests(services)).map((r) => r.path).filter((p) => p.endsWith('.ts'));
    expect(segments.length).toBeGreaterThan(0);
    expect(segments.every((p) => p.includes('/hls/720/'))).toBe(true);

    // 0.5 s ahead at the filmer's 10 m/s: 1.125 times, playing.
    await view.emit(10, 10);
    await expect.poll(async () => (await view.video()).rate).toBeCloseTo(1.125, 3);
    expect((await view.video()).paused).toBe(false);
    // 30 s ahead: a seek.
    await view.emit(5 + 10 * 30, 10);
    await expect.poll(async () => (await view.video()).time).toBeGreaterThan(29.5);
    // Nearly standing: a pause.
    await view.emit(5 + 10 * 30.2, 0.05);
    await expect.poll(async () => (await view.video()).paused).toBe(true);
    expect(await view.calls('onFailed')).toEqual([]);
    expect(view.errors).toEqual([]);
  });

  it('plays a plain file and hands the decoded layers to the compositor', async () => {
    const view = await mountView({ route: film(tokA, { video_url: url(tokA, 'plain.mp4'), levels: [] }) });
    await expect.poll(view.engine).toBe('plain');
    await expect.poll(() => view.calls('onReady'), { timeout: 30000 }).toEqual([[true]]);
    await view.emit(5 + 10 * 2, 10);
    await expect.poll(() => view.page.evaluate(() => window.layerReads.filter((r) => r.layers !== null).length), { timeout: 20000 }).toBeGreaterThan(5);
    // What overlays read: the footage time shown, and the picture's box fitted whole into the view.
    const read = await view.page.evaluate(() => {
      const v = document.querySelector('video');
      return { ...harness.component.readout(), current: v.currentTime, size: [v.videoWidth, v.videoHeight] };
    });
    expect(Math.abs(read.mediaTime - read.current)).toBeLessThan(0.5);
    const scale = Math.min(640 / read.size[0], 360 / read.size[1]);
    const [w, h] = [read.size[0] * scale, read.size[1] * scale];
    expect(read.box).toEqual({ left: (640 - w) / 2, top: (360 - h) / 2, width: w, height: h });
    await fs.mkdir(path.join(webDir, 'test-results'), { recursive: true });
    await view.page.getByTestId('filmed-view').screenshot({ path: path.join(webDir, 'test-results', 'filmed-view-plain.png') });
    const reads = await view.page.evaluate(() => window.layerReads.filter((r) => r.layers !== null));
    for (const { layers } of reads) {
      expect(Math.abs(layers.left - 52)).toBeLessThanOrEqual(5);
      expect(Math.abs(layers.block - 60)).toBeLessThanOrEqual(5);
      expect(layers.outside).toBeLessThanOrEqual(5);
    }
    expect(view.errors).toEqual([]);
  });

  it('plays on without layers from a file one picture wide', async () => {
    const view = await mountView({ route: film(tokA, { video_url: url(tokA, 'plain.mp4'), layers_url: url(tokA, 'layers-160.mp4') }) });
    await expect.poll(() => view.calls('onReady'), { timeout: 30000 }).toEqual([[true]]);
    await view.emit(5 + 10 * 1, 10);
    await expect.poll(async () => (await view.video()).time, { timeout: 10000 }).toBeGreaterThan(1.5);
    const reads = await view.page.evaluate(() => window.layerReads);
    expect(reads.length).toBeGreaterThan(0);
    expect(reads.every((r) => r.layers === null)).toBe(true);
    expect(await view.calls('onFailed')).toEqual([]);
  });

  it('re-signs every later request after a renewal', async () => {
    // Segments come slowly, so that hls.js is still reading them when the renewal comes.
    const onTheirWay = new Set();
    const slow = async (page) => {
      page.on('request', (request) => request.url().startsWith(services.video) && onTheirWay.add(request));
      page.on('requestfinished', (request) => onTheirWay.delete(request));
      page.on('requestfailed', (request) => onTheirWay.delete(request));
      await page.route('**/*.ts', (route) => setTimeout(() => route.continue().catch(() => {}), 250));
    };
    const view = await mountView({ route: film(tokA, { renew_in_s: 2 }), renewTo: film(tokB, { renew_in_s: 3600 }) }, { routes: slow });
    await expect.poll(() => view.calls('onReady'), { timeout: 30000 }).toEqual([[true]]);
    await view.emit(10, 10);
    await expect.poll(() => view.page.evaluate(() => window.renewed), { timeout: 10000 }).toBe(1);
    // What was already on its way when the renewal came lands before the log starts over.
    const before = [...onTheirWay];
    await expect.poll(() => before.filter((request) => onTheirWay.has(request)).length, { timeout: 10000 }).toBe(0);
    await control(services, 'DELETE', '/log');
    // Far on, so that new segments and layer blocks are read.
    await view.emit(5 + 10 * 50, 10);
    await expect.poll(async () => (await videoRequests(services)).filter((r) => r.path.endsWith('.ts')).length, { timeout: 20000 }).toBeGreaterThan(0);
    await expect.poll(async () => (await videoRequests(services)).filter((r) => r.path.endsWith('layers.mp4')).length, { timeout: 20000 }).toBeGreaterThan(0);
    const later = await videoRequests(services);
    expect(later.map((r) => r.path).filter((p) => !p.startsWith(`/${tokB}/`))).toEqual([]);
    expect(later.every((r) => r.status < 300)).toBe(true);
  });

  it('fails a film that does not buffer within 30 s', async () => {
    const view = await mountView(
      { route: film(tokA, { video_url: url(tokA, 'plain.mp4') }) },
      { clock: true, routes: (page) => page.route('**/plain.mp4', () => {}) },
    );
    await expect.poll(view.engine).toBe('plain');
    await view.page.clock.runFor(29000);
    expect(await view.calls('onFailed')).toEqual([]);
    await view.page.clock.runFor(1500);
    await expect.poll(() => view.calls('onFailed')).toEqual([['the video did not buffer in time']]);
    expect(await view.calls('onReady')).toEqual([]);
  });

  // The ride screen with its real filmed host, over the fake core.
  async function rideScreen(reply) {
    const { page, fake } = await shared.open({
      viewport: { width: 1280, height: 800 },
      replies: { load_server_filmed_route: reply, ride_go: null, log_frame_stats: null },
    });
    await page.evaluate(async () => {
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const { routeProfile } = await harness.module('core/ride.js');
      const { events } = await harness.module('core/bridge.js');
      const store = createSettingsStore();
      store.markTourSeen();
      const app = new AppState({ store, bridge: true });
      const route = { id: 'filmed/abc', name: 'Alpine film', filmed: true, loops: false };
      const profile = routeProfile({ name: route.name, loops: false, points: [{ distance_m: 0, elevation_m: 40 }, { distance_m: 600, elevation_m: 40 }] });
      app.devices.connectTrainer({ id: 'kickr', name: 'Kickr Core' });
      app.devices.trainerHeldState = 'connected';
      app.ride.beginRideLoad(route.name, 'roads', route.id);
      app.ride.chooseRoute(route, profile, 1000001, [{ id: 1000001, name: 'Steady Eddie', w_per_kg: 3.2 }], null);
      window.app = app;
      await harness.mount('ride/RideScreen.svelte', { ...app.slices, store: app.store, source: events.snapshot });
    });
    const state = () => page.evaluate(() => ({ screen: app.navigation.screen, rideFailure: app.ride.rideFailure, loading: app.ride.loading.phase }));
    return { page, fake, state };
  }

  it('rides a server film on the ride screen: ready goes once', async () => {
    const ride = await rideScreen(film(tokA));
    await expect.poll(() => ride.page.getByTestId('filmed-view').getAttribute('data-engine')).toBe('hls.js');
    await expect.poll(async () => (await ride.state()).loading, { timeout: 30000 }).toBe('done');
    await expect.poll(async () => (await ride.fake.callsOf('ride_go')).length).toBe(1);
    await ride.page.waitForTimeout(500);
    expect(await ride.fake.callsOf('ride_go')).toHaveLength(1);
    expect(await ride.fake.callsOf('load_server_filmed_route')).toHaveLength(1);
  });

  it('fails a server film that will not load, its address hidden', async () => {
    const ride = await rideScreen(film('not-issued', { video_url: url('not-issued', 'plain.mp4') }));
    await expect.poll(async () => (await ride.state()).rideFailure, { timeout: 30000 }).toEqual({
      sentence: "This road's video can't be loaded.",
      detail: 'the footage at … could not be loaded',
    });
    expect((await ride.state()).screen).toBe('hub');
  });
});
