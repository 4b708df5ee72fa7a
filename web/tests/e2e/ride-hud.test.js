import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, webDir } from '../support/browser-test.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env, {
  setup: (page) =>
    page.route('**/flags/*.svg', (route) => {
      const code = path.basename(new URL(route.request().url()).pathname);
      const file = path.join(webDir, 'node_modules/flag-icons/flags/4x3', code);
      return fs.existsSync(file) ? route.fulfill({ path: file, contentType: 'image/svg+xml' }) : route.fulfill({ status: 404 });
    }),
});
const fixtures = path.join(webDir, '../libs/client/tests/ride/fixtures');
const fixture = (name) => JSON.parse(fs.readFileSync(path.join(fixtures, name), 'utf8'));
const FREE_RIDE = fixture('snapshot_free_ride_two_riders.json');
const EIGHT = fixture('snapshot_workout_eight_riders.json');
const CALLBACKS = ['onAcceptEasier', 'onDeclineEasier', 'onWorkoutView', 'onGearHintShown'];

const WORKOUT = {
  name: 'Threshold over-unders',
  rider_ftp_w: 250,
  blocks: [
    { kind: 'power', duration_s: 480, from_permille: 450, to_permille: 700, zone: 'endurance' },
    { kind: 'power', duration_s: 240, from_permille: 1050, to_permille: 1050, zone: 'threshold', set_position: { repeat: 1, of: 3, part: 'on' } },
    { kind: 'power', duration_s: 120, from_permille: 600, to_permille: 600, zone: 'recovery', set_position: { repeat: 1, of: 3, part: 'off' } },
    { kind: 'power', duration_s: 240, from_permille: 1050, to_permille: 1050, zone: 'threshold', set_position: { repeat: 2, of: 3, part: 'on' } },
    { kind: 'power', duration_s: 120, from_permille: 600, to_permille: 600, zone: 'recovery', set_position: { repeat: 2, of: 3, part: 'off' } },
    { kind: 'power', duration_s: 240, from_permille: 1050, to_permille: 1050, zone: 'threshold', set_position: { repeat: 3, of: 3, part: 'on' } },
    { kind: 'max_effort', duration_s: 30 },
    { kind: 'power', duration_s: 930, from_permille: 550, to_permille: 400, zone: 'recovery' },
  ],
};
const ROSTER = [{ id: 1000001, name: 'Steady Eddie', w_per_kg: 3.2 }];
const SETTINGS = { riderMassKg: 75, showDraft: true, roadAheadKm: 2, minimap: '3d' };

// The harness page with the fake core, the HUD mounted on a hilly 5 km loop.
async function hud({ viewport = { width: 1280, height: 800 }, props = {}, clock = false } = {}) {
  const { page, fake, errors } = await shared.open({
    viewport,
    clock: clock ? { install: new Date('2025-03-01T07:00:00Z'), pauseAt: new Date('2025-03-01T07:00:01Z') } : null,
    replies: { shift: null, ride_on: null },
  });
  await page.evaluate(
    async ({ props, callbacks }) => {
      const { routeProfile } = await harness.module('core/ride.js');
      const route = routeProfile({
        name: 'Havel loop',
        loops: true,
        points: [
          { distance_m: 0, elevation_m: 40 },
          { distance_m: 1000, elevation_m: 55 },
          { distance_m: 2200, elevation_m: 82 },
          { distance_m: 3000, elevation_m: 64 },
          { distance_m: 4000, elevation_m: 45 },
          { distance_m: 4600, elevation_m: 52 },
          { distance_m: 5000, elevation_m: 40 },
        ],
      });
      await harness.mount('ride/hud/RideHud.svelte', { route, ...props }, callbacks);
    },
    { props: { roster: ROSTER, pacerId: 1000001, settings: SETTINGS, ...props }, callbacks: CALLBACKS },
  );
  const emit = async (snapshot) => {
    await fake.emit('snapshot', snapshot);
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  };
  return { page, fake, errors, emit };
}

const count = (page, id) => page.getByTestId(id).count();

// A guided-tour caption on screen as the graphics are lowered.
function lowerWithCaption(page) {
  return page.evaluate(() => {
    const layer = document.createElement('div');
    layer.className = 'tour';
    layer.innerHTML = '<section class="tour-caption" style="position:fixed;left:10px;top:10px;width:200px;height:60px">Caption</section>';
    document.body.append(layer);
    harness.set({ graphicsLowered: true });
  });
}

describe('the ride heads-up display', () => {
  it('shows each panel only under its condition, with the tour marks', async () => {
    const { page, emit, errors } = await hud({ props: { workout: null, settings: { ...SETTINGS, showDraft: false } } });
    await emit(FREE_RIDE);
    await expect.poll(() => page.getByTestId('hud-watts').innerText()).toContain('185');
    const present = async () =>
      Object.fromEntries(
        await Promise.all(
          ['hud-target', 'hud-bpm', 'hud-draft', 'hud-workout', 'hud-road-ahead', 'hud-gradient', 'hud-gears', 'hud-riders', 'hud-route-strip'].map(
            async (id) => [id, await count(page, id)],
          ),
        ),
      );
    expect(await present()).toEqual({
      'hud-target': 0, 'hud-bpm': 0, 'hud-draft': 0, 'hud-workout': 0, 'hud-road-ahead': 1, 'hud-gradient': 0, 'hud-gears': 0,
      'hud-riders': 1, 'hud-route-strip': 1,
    });
    expect(await page.getByRole('region', { name: 'Road ahead' }).count()).toBe(1);
    await env.screenshot(page, 'ride-hud-free-ride');

    await page.evaluate(({ workout, settings }) => harness.set({ workout, settings }), { workout: WORKOUT, settings: SETTINGS });
    await emit(EIGHT);
    await expect.poll(() => count(page, 'hud-workout')).toBe(1);
    expect(await present()).toEqual({
      'hud-target': 1, 'hud-bpm': 1, 'hud-draft': 1, 'hud-workout': 1, 'hud-road-ahead': 0, 'hud-gradient': 0, 'hud-gears': 1,
      'hud-riders': 1, 'hud-route-strip': 1,
    });
    expect(await page.getByTestId('hud-draft').innerText()).toContain('−46');
    expect(await page.getByTestId('hud-coaching').innerText()).toBe("Cadence 85–95 rpm — you're at 79");
    expect(await page.getByTestId('hud-gradient-readout').getAttribute('data-place')).toBe('under-map');
    for (const mark of ['power', 'pace', 'road']) expect(await page.locator(`[data-tour="${mark}"]`).count()).toBeGreaterThan(0);
    // Everything the tour sees as a panel is one, and nothing else is.
    const sections = await page.locator('.ride-hud section').evaluateAll((all) => all.map((s) => s.classList.contains('panel')));
    expect(sections.every(Boolean)).toBe(true);
    expect(await page.locator('.ride-hud .panel:not(section)').count()).toBe(0);
    const calls = await page.evaluate(() => harness.calls.map((call) => call.name));
    expect(calls).toContain('onWorkoutView');
    expect(calls.filter((name) => name === 'onGearHintShown')).toHaveLength(1);

    // Without the map panel's map, a workout ride gives the gradient its own panel.
    await page.evaluate((settings) => harness.set({ settings }), { ...SETTINGS, minimap: 'off' });
    await expect.poll(() => count(page, 'hud-gradient')).toBe(1);
    expect(await page.locator('.minimap-slot').count()).toBe(0);
    expect(await page.getByRole('region', { name: 'Minimap' }).count()).toBe(1);
    expect(errors).toEqual([]);
  });

  it('shifts with − and +, cheers riders that can be cheered and no others', async () => {
    const { page, fake, emit } = await hud({ props: { workout: WORKOUT } });
    await emit(EIGHT);
    await page.getByRole('button', { name: 'Shift easier' }).click();
    await page.getByRole('button', { name: 'Shift harder' }).click();
    expect((await fake.callsOf('shift')).map((call) => call.args)).toEqual([{ direction: 'easier' }, { direction: 'harder' }]);
    await page.getByTitle('Cheer Bram').click();
    expect((await fake.callsOf('ride_on')).map((call) => call.args)).toEqual([{ target: 42 }]);
    const kinds = await page.locator('[data-testid="hud-rider-row"]').evaluateAll((rows) => rows.map((row) => [row.dataset.rider, row.tagName]));
    const tagOf = Object.fromEntries(kinds);
    expect([tagOf['17'], tagOf['1000001'], tagOf['42']]).toEqual(['DIV', 'DIV', 'BUTTON']);
    // A snapshot without the own rider leaves the last view showing.
    await emit({ ...EIGHT, self_id: 999, riders: EIGHT.riders.slice(1) });
    await emit({ ...EIGHT, riders: 'broken' });
    expect(await page.getByTestId('hud-watts').innerText()).toContain('268');
    expect(await count(page, 'hud-rider-row')).toBe(8);
  });

  it('forgets the scripted ride at the first live snapshot', async () => {
    const { page, fake } = await hud({ clock: true });
    await page.evaluate(async () => {
      const { createSnapshotIntake } = await harness.module('ride/intake.js');
      const { snapshotsUntilLive } = await harness.module('ride/streams.js');
      window.intake = createSnapshotIntake({ stream: snapshotsUntilLive });
    });
    // The scripted loop ticks every 100 ms of the page's clock.
    await page.clock.runFor(300);
    expect(await page.evaluate(() => window.intake.buffer.entries.length)).toBeGreaterThanOrEqual(3);
    const before = await page.evaluate(() => window.intake.ridersAt(performance.now()).map((r) => r.id));
    expect(before).toEqual([1, 2]);
    await fake.emit('snapshot', FREE_RIDE);
    const after = await page.evaluate(() => ({
      ticks: window.intake.buffer.entries.map((e) => e.tick),
      drawn: window.intake.drawnByRider.size,
    }));
    expect(after).toEqual({ ticks: [1910], drawn: 0 });
    // The scripted loop has stopped: later frames hold only the live riders.
    await page.clock.runFor(350);
    const riders = await page.evaluate(() => ({
      ids: window.intake.ridersAt(performance.now()).map((r) => r.id),
      ticks: window.intake.buffer.entries.map((e) => e.tick),
      drawn: [...window.intake.drawnByRider.keys()],
    }));
    expect(riders).toEqual({ ids: [5, 77], ticks: [1910], drawn: [5, 77] });
  });

  it('shows a cheer for 4 s and the graphics notice after the tour caption, for 8 s', async () => {
    const { page, emit } = await hud({ clock: true });
    await emit(EIGHT);
    const toasts = () => page.getByTestId('hud-toast').allInnerTexts();
    expect((await toasts()).map((text) => text.trim())).toEqual(['Cheer from Bram']);
    await page.clock.runFor(3999);
    expect(await toasts()).toHaveLength(1);
    await page.clock.runFor(1);
    expect(await toasts()).toHaveLength(0);

    await lowerWithCaption(page);
    const notice = () => count(page, 'hud-graphics-toast');
    await page.clock.runFor(10000);
    expect(await notice()).toBe(0);
    await page.evaluate(() => document.querySelector('.tour').remove());
    await page.clock.runFor(500);
    expect(await page.getByTestId('hud-graphics-toast').innerText()).toBe(
      'Graphics lowered to keep the ride smooth. Change it in Settings → Graphics.',
    );
    await page.clock.runFor(7999);
    expect(await notice()).toBe(1);
    await page.clock.runFor(1);
    expect(await notice()).toBe(0);
  });

  it('shows the graphics notice after 30 s even while a caption stays', async () => {
    const { page, emit } = await hud({ clock: true });
    await emit(FREE_RIDE);
    await lowerWithCaption(page);
    await page.clock.runFor(29999);
    expect(await count(page, 'hud-graphics-toast')).toBe(0);
    await page.clock.runFor(1);
    expect(await count(page, 'hud-graphics-toast')).toBe(1);
  });

  it('shows a name with markup as plain text in the row and the toast', async () => {
    const { page, emit } = await hud({ clock: true });
    const dialogs = [];
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      dialog.dismiss();
    });
    const name = '<img src=x onerror=alert(1)>';
    await emit({ ...EIGHT, names: { ...EIGHT.names, 42: name } });
    const row = page.locator('[data-rider="42"] [data-testid="hud-rider-name"]');
    expect(await row.innerText()).toBe(name);
    expect((await page.getByTestId('hud-toast').innerText()).trim()).toBe(`Cheer from ${name}`);
    expect(await page.getByTitle(`Cheer ${name}`).count()).toBe(1);
    expect(await page.locator('.ride-hud img:not(.flag)').count()).toBe(0);
    expect(dialogs).toEqual([]);
  });

  it.each([
    ['wide', { width: 1280, height: 800 }],
    ['upright', { width: 390, height: 844 }],
    ['landscape', { width: 844, height: 390 }],
  ])('lays out a workout ride with gears and eight riders: %s', async (name, viewport) => {
    const { page, emit, errors } = await hud({ viewport, props: { workout: WORKOUT }, clock: true });
    await page.evaluate(() => {
      document.body.style.background = 'linear-gradient(#5d7f9c, #8fa7b3 55%, #4b5a3a 56%, #34402a)';
      document.getElementById('app').style.cssText = 'position:fixed;inset:0';
    });
    // Two snapshots a second apart draw a short power trace.
    for (const [i, power] of [[0, 240], [1, 268]]) {
      const riders = EIGHT.riders.map((r, k) => (k === 0 ? { ...r, power_w: power } : r));
      const cheers = i === 0 ? {} : { ride_ons_received: undefined };
      await emit({ ...EIGHT, ...cheers, tick: EIGHT.tick + i * 20, riders, workout: { ...EIGHT.workout, clock_ticks: EIGHT.workout.clock_ticks + i * 400 } });
    }
    await page.clock.runFor(400);
    await env.screenshot(page, `ride-hud-${name}`);
    const narrow = name !== 'wide';
    expect(await page.locator('.minimap-corner').count()).toBe(narrow ? 1 : 0);
    expect(await count(page, 'hud-route-strip')).toBe(narrow ? 0 : 1);
    expect(await page.locator('.pacer-tag').first().isVisible()).toBe(!narrow);
    expect(await page.locator('.row:not(.sample) .ridden').first().isVisible()).toBe(!narrow);
    if (narrow) {
      const heights = await page.locator('button[data-testid="hud-rider-row"]').evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height));
      expect(Math.max(...heights)).toBeLessThan(26);
    }
    expect(errors).toEqual([]);
  });
  it.each([
    [true, 'none', 'rgba(14, 19, 28, 0.9)'],
    [false, 'blur(6px)', 'rgba(12, 16, 24, 0.72)'],
  ])('lays the panels on a plain ground when painting on the CPU (%s)', async (plainGround, filter, ground) => {
    const { page, emit, errors } = await hud({ props: { workout: WORKOUT, plainGround } });
    await page.evaluate(() => {
      document.body.style.background = '#16202c';
      document.getElementById('app').style.cssText = 'position:fixed;inset:0';
    });
    await emit(EIGHT);
    await expect.poll(() => count(page, 'hud-workout')).toBe(1);
    const look = await page.getByTestId('hud-workout').evaluate((panel) => {
      const style = getComputedStyle(panel);
      return { filter: style.backdropFilter, ground: style.backgroundColor };
    });
    expect(look).toEqual({ filter, ground });
    await env.screenshot(page, `ride-hud-${plainGround ? 'plain-ground' : 'blurred-ground'}`);
    expect(errors).toEqual([]);
  });
  it('draws the ramp test: the phase for the clock, the shown steps, the trace on the shown length, the press-D cue', async () => {
    const library = JSON.parse(fs.readFileSync(path.join(webDir, 'tests/fixtures/workouts/list-workouts.json'), 'utf8'));
    const plan = { ...library.find((w) => w.ftp_test === 'ramp'), rider_ftp_w: 200 };
    const { page, emit, errors } = await hud({ props: { workout: plan } });
    const state = (block_index, ramp_block, shown, tick, extra = {}) => ({
      ...EIGHT.workout,
      clock_ticks: tick,
      total_ticks: null,
      block_index,
      set_position: null,
      cadence_cue: null,
      ftp_test: { ramp_block, shown_ramp_blocks: shown, shown_ticks: 20 * (600 + 60 * shown), can_skip: false, can_end: ramp_block !== null, ended: null },
      ...extra,
    });
    const QUIET = { ...EIGHT, ride_ons_received: [] };
    const phase = () => page.getByTestId('hud-workout').locator('.clock').innerText();
    const bars = () => page.getByTestId('hud-workout').locator('.bar').count();
    await emit({ ...QUIET, workout: state(0, null, 2, 2000) });
    await expect.poll(phase).toBe('Warmup');
    for (let i = 0; i <= 12; i++) {
      const tick = 20 * (300 + 60 * i);
      await emit({ ...QUIET, tick: QUIET.tick + i * 20, workout: state(i + 1, i + 1, Math.min(40, i + 3), tick) });
    }
    await emit({
      ...EIGHT,
      tick: QUIET.tick + 400,
      workout: state(12, 12, 15, 20 * 1020, { coaching: { kind: 'near_release', trigger_rpm: 70, cadence_rpm: 64 } }),
    });
    await expect.poll(phase).toBe('Block 12');
    expect(await bars()).toBe(17);
    expect(await page.getByTestId('hud-coaching').innerText()).toBe("Cadence up — ERG gets heavier below 70 rpm, you're at 64 — press D when you're done");
    expect(await page.getByTestId('hud-workout').locator('.trace polyline').getAttribute('points')).not.toBe('');
    await env.screenshot(page, 'ride-hud-ramp');
    await emit({ ...QUIET, tick: QUIET.tick + 420, workout: state(plan.blocks.length - 1, null, 15, 20 * 1100) });
    await expect.poll(phase).toBe('Cooldown');
    expect(errors).toEqual([]);
  });
});
