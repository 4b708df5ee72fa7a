import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, webDir } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { collectErrors } from '../support/page-setup.js';
import { afterTasks, sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env, {
  setup: (page) => page.route('**/flags/*.svg', (route) => route.fulfill({ status: 200, contentType: 'image/svg+xml', body: '<svg xmlns="http://www.w3.org/2000/svg"/>' })),
});
const fixtures = path.join(webDir, '../libs/client/tests/ride/fixtures');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name), 'utf8'));
const FREE_RIDE = fixture('snapshot_free_ride_two_riders.json');
const WORKOUT_SNAPSHOT = fixture('snapshot_workout_three_riders.json');

const HAVEL = { id: 'havel-loop', name: 'Havel loop', has_world: true, filmed: false, loops: true };
const WORKOUT = {
  name: 'Threshold over-unders',
  rider_ftp_w: 250,
  blocks: [
    { kind: 'power', duration_s: 600, from_permille: 500, to_permille: 700, zone: 'endurance' },
    { kind: 'power', duration_s: 1200, from_permille: 1050, to_permille: 1050, zone: 'threshold' },
    { kind: 'power', duration_s: 600, from_permille: 500, to_permille: 400, zone: 'recovery' },
  ],
};
const FTP_TEST = { ramp_block: 3, shown_ramp_blocks: 4, ended: false, can_skip: false, can_end: true };
const WORLD = new Uint8Array([1, 2, 3, 4]);

// The ride screen in the harness over a real state record, with the fake core and a view double.
async function rideScreen({
  route = HAVEL,
  replies = {},
  handlers = {},
  viewport = { width: 1280, height: 800 },
  clock = false,
  tourSeen = true,
  admin = false,
  workout = null,
  graphicsChosen = false,
  override = undefined,
} = {}) {
  const { page, fake, errors } = await shared.open({
    viewport,
    clock: clock ? { install: new Date('2025-03-01T07:00:00Z'), pauseAt: new Date('2025-03-01T07:00:01Z') } : null,
    replies: { load_world: WORLD, log_frame_stats: null, ride_go: null, shift: null, workout_control: null, ...replies },
    handlers,
  });
  await page.evaluate(
    async ({ route, tourSeen, admin, workout, graphicsChosen, override }) => {
      // Each test starts as a first ride, with the graphics override it asks for or none.
      if (override !== undefined) window.__dovozudiGraphics = override;
      else delete window.__dovozudiGraphics;
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const { routeProfile } = await harness.module('core/ride.js');
      const { events } = await harness.module('core/bridge.js');
      const { rideViewDouble } = await harness.local('ride-view-double.js');
      const store = createSettingsStore();
      if (tourSeen) store.markTourSeen();
      if (graphicsChosen) store.setAntialiasing(!store.settings.antialiasing);
      const app = new AppState({ store, bridge: true });
      const profile = routeProfile({
        name: route.name,
        loops: route.loops,
        points: [
          { distance_m: 0, elevation_m: 40 },
          { distance_m: 2200, elevation_m: 82 },
          { distance_m: 5000, elevation_m: 40 },
        ],
      });
      app.devices.connectTrainer({ id: 'kickr', name: 'Kickr Core' });
      app.devices.trainerHeldState = 'connected';
      app.ride.beginRideLoad(route.name, 'roads', route.id);
      app.ride.chooseRoute(route, profile, 1000001, [{ id: 1000001, name: 'Steady Eddie', w_per_kg: 3.2 }], workout);
      app.ride.admin = admin;
      window.app = app;
      window.rideView = rideViewDouble();
      await harness.mount('ride/RideScreen.svelte', { ...app.slices, store: app.store, source: events.snapshot, createViewHost: () => window.rideView.create() });
    },
    { route, tourSeen, admin, workout, graphicsChosen, override },
  );
  const state = () =>
    page.evaluate(() => ({
      screen: app.navigation.screen,
      rideStatus: app.ride.rideStatus,
      rideFailure: app.ride.rideFailure,
      loading: app.ride.loading.phase,
      mounted: rideView.last()?.mounted ?? null,
    }));
  const ready = async (forRiding = true) => {
    await expect.poll(async () => (await state()).mounted).not.toBe(null);
    await page.evaluate((on) => rideView.last().ready(on), forRiding);
  };
  const emit = async (event, payload) => {
    await fake.emit(event, payload);
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  };
  const args = async (name) => (await fake.callsOf(name)).map((call) => call.args);
  return { page, fake, errors, state, ready, emit, args };
}

describe('loading the ride', () => {
  it('loads a server film by the rest of its id, and goes once when the view is ready', async () => {
    const film = { hls: 'https://cdn.example/abc/index.m3u8' };
    const { page, state, ready, args, errors } = await rideScreen({
      route: { id: 'filmed/abc', name: 'Alpine film', filmed: true, loops: false },
      replies: { load_server_filmed_route: film },
    });
    expect(await args('load_server_filmed_route')).toEqual([{ route_id: 'abc' }]);
    await expect.poll(async () => (await state()).mounted).toEqual({ world: null, filmed: film, route: 'Alpine film' });
    expect(await page.getByTestId('ride-menu-button').count()).toBe(0);
    await ready(true);
    await page.evaluate(() => rideView.last().ready(true));
    await expect.poll(() => args('ride_go')).toHaveLength(1);
    expect((await state()).loading).toBe('done');
    await expect.poll(() => page.getByTestId('ride-menu-button').count()).toBe(1);
    expect(await args('load_world')).toEqual([]);
    expect(errors).toEqual([]);
  });

  it.each([
    ['an empty world', { load_world: reply.bytes(new Uint8Array()) }, { sentence: "This road's map isn't on this computer. Reinstalling Dovozudi should fix it.", detail: 'load_world answered no world for havel-loop' }],
    ['a rejection with a sentence alone', { load_world: reply.fail({ sentence: 'The map store is locked.' }) }, { sentence: 'The map store is locked.', detail: null }],
    ['a rejection with an object detail', { load_world: reply.fail({ sentence: 'No map.', detail: { code: 3 } }) }, { sentence: 'No map.', detail: null }],
  ])('fails the load on %s, back where the ride started', async (_name, replies, failure) => {
    const { page, state } = await rideScreen({ replies });
    await expect.poll(async () => (await state()).rideFailure).toEqual(failure);
    expect(await state()).toMatchObject({ screen: 'roads', rideStatus: 'idle', mounted: null });
  });

  it('fails a film that will not play, with the addresses hidden, and goes to the hub', async () => {
    const { page, state, ready } = await rideScreen({
      route: { id: 'filmed/abc', name: 'Alpine film', filmed: true, loops: false },
      replies: { load_server_filmed_route: { hls: 'x' } },
    });
    await expect.poll(async () => (await state()).mounted).not.toBe(null);
    await page.evaluate(() => rideView.last().failPlayback('manifest 404 at https://cdn.example/abc/index.m3u8?sig=9'));
    expect(await state()).toMatchObject({ screen: 'hub', rideFailure: { sentence: "This road's video can't be loaded.", detail: 'manifest 404 at …' } });
    void ready;
  });

  it('ignores a late answer after the screen has gone', async () => {
    const { page, state } = await rideScreen({ clock: true, replies: { load_world: reply.after(300, reply.bytes(new Uint8Array())) } });
    await page.evaluate(() => harness.mount('core/Icon.svelte', { name: 'back' }));
    await page.clock.runFor(500);
    await afterTasks(page);
    expect(await state()).toMatchObject({ rideFailure: null, screen: 'ride', mounted: null });
  });
});

describe('finishing the ride', () => {
  it('sends one finish for a ride_ended during a finish and ignores one after it', async () => {
    const { page, fake, state, ready, emit, args } = await rideScreen({
      replies: { finish_ride: reply.after(200, { summary: { duration_s: 1800 }, samples: [], ride_id: 7, blocks: [], ftp_test: null }) },
    });
    await ready();
    await emit('ride_ended', null);
    await emit('ride_ended', null);
    await expect.poll(async () => (await state()).screen).toBe('summary');
    expect(await args('finish_ride')).toHaveLength(1);
    expect(await page.evaluate(() => [app.ride.rideId, app.ride.powerBests, app.ride.segmentTimes])).toEqual([7, null, []]);
    await fake.emit('ride_ended', null);
    await afterTasks(page);
    expect(await args('finish_ride')).toHaveLength(1);
  });

  it('shows a failing finish under the confirmation and stays on the ride', async () => {
    const { page, state, ready } = await rideScreen({ replies: { finish_ride: reply.fail({ sentence: 'The ride could not be saved.' }) } });
    await ready();
    await page.getByTestId('ride-menu-button').click();
    await page.getByTestId('ride-menu-end').click();
    const confirm = page.getByTestId('ride-end-confirm');
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe('Keep riding');
    await confirm.getByRole('button', { name: 'End ride' }).click();
    await expect.poll(() => page.getByTestId('ride-finish-error').innerText()).toBe('The ride could not be saved.');
    expect((await state()).screen).toBe('ride');
    await page.keyboard.press('Escape');
    expect(await confirm.count()).toBe(0);
    expect(await page.getByTestId('ride-menu').count()).toBe(1);
  });
});

describe('workout controls and the menu', () => {
  it('sends the controls of the table from the keys, the menu and the HUD', async () => {
    const { page, ready, emit, args } = await rideScreen({ workout: WORKOUT });
    await ready();
    await emit('snapshot', { ...WORKOUT_SNAPSHOT, workout: { ...WORKOUT_SNAPSHOT.workout, easier_offered: true } });
    for (const key of ['KeyE', 'BracketLeft', 'BracketRight', 'KeyS', 'KeyD']) await page.keyboard.press(key);
    await page.keyboard.press('Shift+KeyE');
    await page.getByTestId('ride-menu-button').click();
    for (const id of ['ride-menu-erg', 'ride-menu-easier', 'ride-menu-harder', 'ride-menu-skip']) await page.getByTestId(id).click();
    expect(await page.getByTestId('ride-menu-erg').getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('ride-menu-intensity').innerText()).toBe('100%');
    await page.getByRole('button', { name: 'Make it 5% easier' }).click();
    await page.getByRole('button', { name: 'Keep going' }).click();
    const erg = { kind: 'toggle_erg' };
    const down = { kind: 'step_intensity', steps: -1 };
    const up = { kind: 'step_intensity', steps: 1 };
    const skip = { kind: 'skip_block' };
    await expect.poll(() => args('workout_control')).toHaveLength(10);
    expect((await args('workout_control')).map((a) => a.control)).toEqual([
      erg, down, up, skip, erg, down, up, skip, { kind: 'accept_easier' }, { kind: 'decline_easier' },
    ]);
    // A search field takes its keys.
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.type = 'search';
      document.body.append(input);
      input.focus();
    });
    await page.keyboard.press('PageDown');
    await page.keyboard.press('KeyE');
    expect(await args('shift')).toEqual([]);
    expect(await args('workout_control')).toHaveLength(10);
  });

  it('fixes ERG and intensity in an FTP test, offers Observe to an admin and follows the badge', async () => {
    const { page, ready, emit, args, errors } = await rideScreen({ workout: WORKOUT, admin: true });
    await ready();
    await emit('snapshot', { ...WORKOUT_SNAPSHOT, workout: { ...WORKOUT_SNAPSHOT.workout, ftp_test: FTP_TEST } });
    await page.getByTestId('ride-menu-button').click();
    for (const id of ['ride-menu-erg', 'ride-menu-easier', 'ride-menu-harder', 'ride-menu-skip']) expect(await page.getByTestId(id).isDisabled()).toBe(true);
    expect(await page.getByTestId('ride-menu-ftp-note').innerText()).toBe('ERG and intensity are fixed for an FTP test.');
    await page.getByTestId('ride-menu-done').click();
    await page.keyboard.press('KeyS');
    await expect.poll(() => args('workout_control')).toEqual([{ control: { kind: 'end_effort' } }]);
    await emit('snapshot', { ...WORKOUT_SNAPSHOT, workout: { ...WORKOUT_SNAPSHOT.workout, ftp_test: { ...FTP_TEST, can_skip: true, can_end: false } } });
    expect(await page.getByTestId('ride-menu-skip').isDisabled()).toBe(false);
    expect(await page.getByTestId('ride-menu-done').count()).toBe(0);

    await page.getByTestId('ride-menu-observe').click();
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    expect(await page.getByTestId('observer-overlay').locator('[data-testid^="observer-rider-"]').evaluateAll((buttons) => buttons.map((b) => [b.dataset.testid, b.innerText]))).toEqual([
      ['observer-rider-17', 'Anna (you)'],
      ['observer-rider-1000001', 'Steady Eddie (pacer)'],
      ['observer-rider-42', 'Bram'],
    ]);
    await page.getByTestId('observer-overlay').getByRole('button', { name: 'Bram' }).click();
    await page.getByRole('button', { name: 'Fly' }).click();
    await page.keyboard.press('KeyD');
    await page.getByRole('button', { name: 'Back to my ride' }).click();
    expect(await page.evaluate(() => [rideView.follows, rideView.flies])).toEqual([[17, 42, 17], [false, false, true, false]]);
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('observer-overlay').count()).toBe(0);
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    expect(await args('workout_control')).toHaveLength(1);

    expect(await page.getByTestId('ride-reconnecting').count()).toBe(0);
    await emit('ride_reconnecting', true);
    expect(await page.getByTestId('ride-reconnecting').innerText()).toBe('Reconnecting…');
    await emit('ride_reconnecting', false);
    expect(await page.getByTestId('ride-reconnecting').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('keeps Observe from a rider who is not an admin and notes a loop only on a looping route', async () => {
    const plain = await rideScreen({ route: { ...HAVEL, id: 'stallwies', name: 'Stallwies', loops: false } });
    await plain.ready();
    await plain.page.getByTestId('ride-menu-button').click();
    expect(await plain.page.getByTestId('ride-menu-observe').count()).toBe(0);
    expect(await plain.page.getByTestId('ride-menu-loop-note').count()).toBe(0);

    const { page, ready, emit } = await rideScreen({ admin: true });
    await ready();
    await emit('snapshot', FREE_RIDE);
    await page.getByTestId('ride-menu-button').click();
    const note = page.getByTestId('ride-menu-loop-note');
    expect(await note.locator('b').innerText()).toBe('This route loops');
    expect(await note.innerText()).toBe("This route loops — there's no finish line, so end the ride here when you're done.");
    await env.screenshot(page, 'ride-screen-menu-open');
    // Escape closes the menu and the focus goes back to its button; a press outside closes it too.
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.dataset.testid)).toBe('ride-menu-button');
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('ride-menu').count()).toBe(1);
    await page.mouse.click(300, 500);
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    await page.keyboard.press('Escape');
    await page.getByTestId('ride-menu-devices').click();
    expect(await page.getByTestId('ride-menu-trainer').innerText()).toContain('Kickr Core');
    expect(await page.getByTestId('ride-menu-trainer').innerText()).toContain('Connected · in use by this ride');
    expect(await page.getByTestId('ride-menu-device-tiles').count()).toBe(1);
    await page.keyboard.press('Escape');
    expect(await page.getByTestId('ride-menu').getAttribute('data-pane')).toBe('main');
  });
});

describe('the graphics correction', () => {
  const TIMING = { correction: true, correctionTiming: { delayMs: 100, windowMs: 200 } };
  const settingsOf = (page) => page.evaluate(() => [app.settings.buildingDetail, app.settings.resolution]);

  it('lowers one step after three frames in the window and shows the toast', async () => {
    const { page, ready, emit } = await rideScreen({ clock: true, override: TIMING });
    await emit('snapshot', FREE_RIDE);
    await page.evaluate(() => (rideView.frames = { frames: 3, maxGapMs: 100 }));
    const before = await settingsOf(page);
    await ready();
    await page.clock.runFor(400);
    const after = await settingsOf(page);
    expect(after).not.toEqual(before);
    expect(await page.evaluate(() => app.settings.graphicsChosen)).toBe(false);
    await expect.poll(() => page.getByTestId('hud-graphics-toast').count()).toBe(1);
    await page.clock.runFor(2000);
    expect(await settingsOf(page)).toEqual(after);
  });

  it.each([
    ['a 1200 ms frame gap', { override: TIMING, frames: { frames: 3, maxGapMs: 1200 } }],
    ['a page hidden during the window', { override: TIMING, frames: { frames: 3, maxGapMs: 100 }, hide: true }],
    ['graphics the rider chose', { override: TIMING, frames: { frames: 3, maxGapMs: 100 }, graphicsChosen: true }],
    ['a filmed road', { override: TIMING, frames: { frames: 3, maxGapMs: 100 }, filmed: true }],
  ])('changes nothing with %s', async (_name, { override, frames, hide = false, graphicsChosen = false, filmed = false }) => {
    const { page, ready } = await rideScreen({
      clock: true,
      override,
      graphicsChosen,
      ...(filmed ? { route: { id: 'river', name: 'River film', filmed: true, loops: false }, replies: { load_filmed_route: { file: 'a.mp4' } } } : {}),
    });
    await page.evaluate((f) => (rideView.frames = f), frames);
    const before = await settingsOf(page);
    await ready();
    await page.clock.runFor(150);
    if (hide) {
      await page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
    }
    await page.clock.runFor(300);
    expect(await settingsOf(page)).toEqual(before);
    expect(await page.getByTestId('hud-graphics-toast').count()).toBe(0);
  });

  it('opens no window under automation without an override', async () => {
    const { page, ready } = await rideScreen({ clock: true });
    await ready();
    await page.clock.runFor(40_000);
    expect(await page.evaluate(() => rideView.frameWindowCalls)).toBe(0);
  });
});

describe('the tour on the ride screen', () => {
  const phase = (page) =>
    page.evaluate(() => ({ title: document.querySelector('[data-testid="tour"]')?.dataset.state === 'title', seen: app.settings.tourSeen }));
  // In steps of a second, as a rider's machine would draw them.
  const runFor = async (page, ms) => {
    for (let left = ms; left > 0; left -= 1000) {
      await page.clock.runFor(Math.min(1000, left));
    }
  };
  // The tour's script arrives on its own, a few ticks of the clock after the load; its settle time runs from then.
  const lifted = async (page) => {
    for (let i = 0; i < 50; i += 1) {
      if (await page.evaluate(() => document.querySelector('[data-testid="tour"]') !== null)) return;
      await page.clock.runFor(10);
    }
    throw new Error('the tour was never mounted');
  };

  it('shows the title at 4 s and closes seen at 52.2 s', async () => {
    const { page, ready, emit } = await rideScreen({ clock: true, tourSeen: false, workout: WORKOUT });
    await emit('snapshot', WORKOUT_SNAPSHOT);
    await ready();
    await lifted(page);
    await page.clock.runFor(3900);
    expect((await phase(page)).title).toBe(false);
    await page.clock.runFor(200);
    expect(await page.getByTestId('tour-title').innerText()).toMatch(/You are riding in\s+Havel/i);
    await runFor(page, 52_100 - 4100);
    expect(await page.getByTestId('tour-caption').isVisible()).toBe(true);
    expect(await page.evaluate(() => app.settings.tourSeen)).toBe(false);
    await page.clock.runFor(200);
    expect(await page.evaluate(() => app.settings.tourSeen)).toBe(true);
    expect(await page.getByTestId('tour-caption').isVisible()).toBe(false);
  });

  it('centres the fifth caption for a lone rider', async () => {
    const { page, ready, emit } = await rideScreen({ clock: true, tourSeen: false });
    await emit('snapshot', { ...FREE_RIDE, riders: FREE_RIDE.riders.filter((r) => r.id === FREE_RIDE.self_id) });
    await ready();
    await lifted(page);
    await runFor(page, 4000 + 3800 + 800 + 4 * 5600 + 2000);
    const caption = page.getByTestId('tour-caption');
    expect(await caption.innerText()).toMatch(/05 \/ 07[\s\S]*ride together/i);
    const top = await caption.evaluate((el) => parseFloat(el.style.top));
    expect(Math.abs(top - 0.36 * 800)).toBeLessThan(1);
  });

  it('closes on Escape in the title and leaves the menu as it was', async () => {
    const { page, ready } = await rideScreen({ clock: true, tourSeen: false });
    await ready();
    await lifted(page);
    await page.clock.runFor(4500);
    expect((await phase(page)).title).toBe(true);
    await page.keyboard.press('Escape');
    expect(await phase(page)).toEqual({ title: false, seen: true });
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    // Show tour plays it again from the title.
    await page.getByTestId('ride-menu-button').click();
    await page.getByTestId('ride-menu-tour').click();
    expect(await page.getByTestId('ride-menu').count()).toBe(0);
    await page.clock.runFor(200);
    expect((await phase(page)).title).toBe(true);
  });
});

describe('the frozen ride', () => {
  it('shows the one snapshot, is marked ready, and starts no tour or bike sounds', async () => {
    const page = await env.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    const errors = collectErrors(page);
    await page.goto(`${env.app.url}/?frozen=40`);
    await page.waitForFunction(() => window.__hudReady === true, null, { polling: 100 });
    await expect.poll(() => page.getByTestId('hud-watts').count()).toBe(1);
    expect(await page.locator('.tour').count()).toBe(0);
    // The stand-in has drawn the road once it has sized its canvas.
    await expect.poll(() => page.evaluate(() => document.querySelector('.stand-in-view')?.width ?? 0)).toBeGreaterThan(1);
    await env.screenshot(page, 'ride-screen-frozen');
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe('the ramp test on the ride screen', () => {
  const library = JSON.parse(fs.readFileSync(path.join(webDir, 'tests/fixtures/workouts/list-workouts.json'), 'utf8'));
  const RAMP = { ...library.find((w) => w.id === 'builtin:ftp-ramp-test'), rider_ftp_w: 200 };
  const LAST = RAMP.blocks.length - 1;
  // A scripted RampTestView snapshot: the block, the step, the steps shown and what the test allows.
  const watts = (block) => Math.round((block.from_permille * RAMP.rider_ftp_w) / 1000);
  const ramp = (block_index, ramp_block, shown, { can_skip, can_end, ended = null, coaching = null }) => {
    const block = RAMP.blocks[block_index];
    const next = RAMP.blocks[block_index + 1] ?? null;
    // Half way through the block: 2:30 into the warm-up, 0:30 into a step, 2:30 into the cool-down.
    const elapsed = block_index === 0 ? 150 : ramp_block !== null ? 300 + 60 * (ramp_block - 1) + 30 : 300 + 60 * shown + 150;
    return {
      ...WORKOUT_SNAPSHOT,
      ride_ons_received: [],
      workout: {
        ...WORKOUT_SNAPSHOT.workout,
        clock_ticks: 20 * elapsed,
        total_ticks: null,
        block_index,
        block_time_left_ticks: 20 * (block.duration_s / 2),
        target_w: watts(block),
        commanded_watts: watts(block),
        zone: block.zone,
        next_target_w: next ? watts(next) : null,
        next_duration_ticks: next ? 20 * next.duration_s : null,
        set_position: null,
        cadence_cue: null,
        coaching,
        ftp_test: { ramp_block, shown_ramp_blocks: shown, shown_ticks: 20 * (600 + 60 * shown), can_skip, can_end, ended },
      },
    };
  };
  const WARMUP = ramp(0, null, 2, { can_skip: true, can_end: false, coaching: { kind: 'ramp_starts_in', seconds: 30, first_w: 112 } });
  const STEP_7 = ramp(7, 7, 9, { can_skip: false, can_end: true });
  const STEP_12 = ramp(12, 12, 15, { can_skip: false, can_end: true, coaching: { kind: 'near_release', trigger_rpm: 70, cadence_rpm: 64 } });
  const COOLDOWN = ramp(LAST, null, 15, { can_skip: true, can_end: false, ended: 'done', coaching: { kind: 'ramp_ended', end: 'done' } });

  it('lets D and "I\'m done" end the ramp only while it can end, and Skip only while it can skip', async () => {
    // A failing end_effort is ignored: the ramp goes on and nothing shows.
    const { page, ready, emit, args, errors } = await rideScreen({ workout: RAMP, replies: { workout_control: reply.fail('No ramp to end.') } });
    await ready();
    const phase = () => page.getByTestId('hud-workout').locator('.clock').innerText();
    const controls = async () => (await args('workout_control')).map((a) => a.control.kind);
    const menuShows = async () => {
      if ((await page.getByTestId('ride-menu').count()) === 0) await page.getByTestId('ride-menu-button').click();
      for (const id of ['ride-menu-erg', 'ride-menu-easier', 'ride-menu-harder']) expect(await page.getByTestId(id).isDisabled()).toBe(true);
      expect(await page.getByTestId('ride-menu-ftp-note').innerText()).toBe('ERG and intensity are fixed for an FTP test.');
      return { skip: !(await page.getByTestId('ride-menu-skip').isDisabled()), done: (await page.getByTestId('ride-menu-done').count()) === 1 };
    };
    const closeMenu = async () => {
      await page.keyboard.press('Escape');
      await expect.poll(() => page.getByTestId('ride-menu').count()).toBe(0);
    };

    // The warm-up: D does nothing, there is no "I'm done", Skip works from the key and the menu.
    await emit('snapshot', WARMUP);
    await expect.poll(phase).toBe('Warmup');
    expect(await page.getByTestId('hud-coaching').innerText()).toBe('Ramp starts in 30s — 112 W');
    await page.keyboard.press('KeyD');
    await page.keyboard.press('KeyS');
    expect(await menuShows()).toEqual({ skip: true, done: false });
    await page.getByTestId('ride-menu-skip').click();
    await expect.poll(controls).toEqual(['skip_block', 'skip_block']);
    await closeMenu();

    // On a step: D and "I'm done" end the effort; Skip, key or menu, does not.
    await emit('snapshot', STEP_7);
    await expect.poll(phase).toBe('Block 7');
    await page.keyboard.press('KeyS');
    await page.keyboard.press('Shift+KeyD');
    await page.keyboard.press('KeyD');
    await expect.poll(controls).toEqual(['skip_block', 'skip_block', 'end_effort']);
    expect(await menuShows()).toEqual({ skip: false, done: true });
    expect(await page.getByTestId('ride-menu-done').innerText()).toBe("I'm done");
    await env.screenshot(page, 'ride-screen-ramp-menu');
    await page.getByTestId('ride-menu-done').click();
    await expect.poll(controls).toEqual(['skip_block', 'skip_block', 'end_effort', 'end_effort']);
    await closeMenu();

    await emit('snapshot', STEP_12);
    await expect.poll(phase).toBe('Block 12');
    // The warm-up, the 15 steps shown and the cool-down.
    expect(await page.getByTestId('hud-workout').locator('.bar').count()).toBe(17);
    expect(await page.getByTestId('hud-coaching').innerText()).toBe("Cadence up — ERG gets heavier below 70 rpm, you're at 64 — press D when you're done");
    await env.screenshot(page, 'ride-screen-ramp-hud');

    // The cool-down: the ramp cannot end twice, and Skip works again.
    await emit('snapshot', COOLDOWN);
    await expect.poll(phase).toBe('Cooldown');
    expect(await page.getByTestId('hud-coaching').innerText()).toBe('Ramp ended — cool down, or end the ride to see your result');
    await page.keyboard.press('KeyD');
    expect(await menuShows()).toEqual({ skip: true, done: false });
    await closeMenu();
    await page.keyboard.press('KeyS');
    await expect.poll(controls).toEqual(['skip_block', 'skip_block', 'end_effort', 'end_effort', 'skip_block']);
    expect((await page.evaluate(() => app.navigation.screen))).toBe('ride');
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(errors).toEqual([]);
  });
});
