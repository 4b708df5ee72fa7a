import fs from 'node:fs';
import { describe, expect, it, onTestFinished } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { afterTasks, sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`../fixtures/devices/${name}.json`, import.meta.url), 'utf8'));
const TRAINERS = fixture('device-search-trainer');
const CONNECTED = fixture('connected-trainer');
const NO_ADAPTER = fixture('device-search-heart-rate-no-adapter');
const LOCKED = fixture('device-search-shifter-locked');
const SHIFTER = fixture('shifter-view');
const LOCKED_NOTE = 'Locked by Zwift — use the right-hand Click';

// The devices frame of the harness over a fresh app state. setup: [operation, ...arguments] calls
// of the devices slice made first; waitingRide: a ride start waits on the trainer.
async function frame({ view = 'screen', replies = {}, size = { width: 1280, height: 800 }, setup = [], waitingRide = false } = {}) {
  const { page, fake, errors } = await shared.open({
    viewport: size,
    replies: { start_device_search: null, stop_device_search: null, ...replies },
  });
  await page.evaluate(
    async ({ view, setup, waitingRide }) => {
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const { startRide } = await harness.module('core/ride.js');
      const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
      app.navigation.screen = 'devices';
      window.app = app;
      for (const [operation, ...args] of setup) app.devices[operation](...args);
      // The usage tracker's shown panels, in the order they came and went.
      window.surfaces = [];
      app.navigation.usage = {
        surface(name) {
          window.surfaces.push(`+${name}`);
          return { remove: () => window.surfaces.push(`-${name}`) };
        },
      };
      if (waitingRide) {
        app.dialogs.healthNoticeAccepted = true;
        app.navigation.screen = 'hub';
        app.dialogs.beforeRiding(() => startRide(app, { id: 'arena', name: 'Arena' }, 'hub', null, app.devices.rideTrainerId));
      }
      await harness.mount('./DevicesFrame.svelte', { app, view });
    },
    { view, setup, waitingRide },
  );
  const names = async () => (await fake.calls()).map((c) => (c.name === 'start_device_search' ? `start:${c.args.kind}` : c.name));
  // The app state's values at dotted paths ("connectedTrainer.id"); one path gives its value alone.
  const app = async (...paths) => {
    const values = await page.evaluate(
      (list) => list.map((path) => path.split('.').reduce((value, key) => value?.[key] ?? null, window.app)),
      paths,
    );
    return paths.length === 1 ? values[0] : values;
  };
  return { page, fake, errors, names, app };
}

const pill = (page, id) => page.locator(`.radar [data-pill-id="${id}"]`);
const sheet = (page) => page.locator('[data-device-search-sheet]');
const hint = (page) => page.getByTestId('devices-hint');
const button = (scope, name) => scope.getByRole('button', { name, exact: true });
// Every animation that ends has ended.
const settle = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));

describe('the devices room', () => {
  it('hands its search to the sheet and takes it back one tick after the sheet stopped; leaving stops it', async () => {
    const { page, fake, names } = await frame();
    await expect.poll(names).toEqual(['start:trainer']);
    await page.locator('[data-kind-card="heart_rate"]').click();
    await expect.poll(names).toEqual(['start:trainer', 'stop_device_search', 'start:heart_rate']);
    await page.locator('[data-kind-detail="trainer"]').getByRole('button', { name: 'All devices' }).click();
    await sheet(page).waitFor();
    await expect.poll(names).toEqual(['start:trainer', 'stop_device_search', 'start:heart_rate', 'stop_device_search', 'start:trainer']);
    expect(await page.locator('.devices-room').getAttribute('data-chosen-kind')).toBe('trainer');
    await button(sheet(page), 'Close').click();
    await sheet(page).waitFor({ state: 'detached' });
    await expect.poll(names).toHaveLength(7);
    expect((await names()).slice(5)).toEqual(['stop_device_search', 'start:trainer']);
    await button(page, '← Hub').click();
    await page.getByTestId('devices-screen').waitFor({ state: 'detached' });
    await expect.poll(names).toHaveLength(8);
    expect((await names()).at(-1)).toBe('stop_device_search');
    fake.verify();
  });

  it('shows six trainers by signal with "More", pairs one from its pill, and marks a failed one', async () => {
    const { page, fake, app } = await frame({
      replies: { connect_trainer: reply.fail('could not connect trainer "T2": it did not answer') },
    });
    await fake.emit('device_search', TRAINERS);
    await pill(page, 'T6').waitFor();
    expect(await page.locator('.radar .pill:not(.docked):not(.more)').evaluateAll((els) => els.map((e) => e.dataset.pillId))).toEqual(['T1', 'T2', 'T3', 'T4', 'T5', 'T6']);
    await button(page.locator('.radar'), 'More').waitFor();
    expect(await pill(page, 'T1').getAttribute('title')).toBe('KICKR · Wahoo · 1A2B');
    expect(await hint(page).innerText()).toBe('Tap yours.');

    await pill(page, 'T2').click();
    await expect.poll(() => pill(page, 'T2').getAttribute('data-pill-state')).toBe('failed');
    expect(await pill(page, 'T2').innerText()).toContain("Didn't answer. Tap to try again.");
    expect(await hint(page).innerText()).toBe('could not connect trainer "T2": it did not answer');
    expect(await app('devices.connectedTrainer')).toBeNull();

    await fake.setReply('connect_trainer', CONNECTED);
    await pill(page, 'T1').click();
    await expect.poll(() => app('devices.connectedTrainer.id')).toBe(CONNECTED.id);
    await page.locator('.radar [data-docked]').waitFor();
    expect(await page.locator('.radar .more').count()).toBe(0);
    expect(await page.locator('[data-kind-card="trainer"] .status').innerText()).toBe('Paired');
    expect(await page.locator('.devices-screen footer .note').innerText()).toBe(CONNECTED.not_remembered);
  });

  it('says no trainer was found after 10 s of hearing none, and never once another trainer was heard', async () => {
    const search = (devices, s) => ({ kind: 'trainer', devices, searched_s: s });
    const lonely = await frame();
    await lonely.fake.emit('device_search', search([], 10));
    await hint(lonely.page).getByText(/^No trainer found\./).waitFor();
    const { page, fake } = await frame();
    await fake.emit('device_search', search([{ id: 'T1', name: 'KICKR', signal_bars: 1 }], 3));
    await pill(page, 'T1').waitFor();
    await fake.emit('device_search', search([], 12));
    await pill(page, 'T1').waitFor({ state: 'detached' });
    expect(await hint(page).innerText()).toBe('Listening for trainers. Turn the cranks to wake yours.');
  });

  it('rings the live power of the trainer, and empties the ring while it is looked for', async () => {
    const { page, fake } = await frame();
    const ring = page.getByTestId('power-ring');
    const tiles = () => page.locator('.tiles .tile').evaluateAll((els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
    await fake.emit('held_trainer', fixture('trainer-view-connected'));
    await ring.getByText('300', { exact: true }).waitFor();
    expect(await tiles()).toEqual(['Power 300 W', 'Resistance ✓', 'Cadence 90 RPM']);
    await fake.emit('held_trainer', fixture('trainer-view-looking'));
    await ring.getByText('Looking…', { exact: true }).waitFor();
    expect(await ring.locator('.number').innerText()).toBe('–');
    expect(await tiles()).toEqual(['Power –', 'Resistance –', 'Cadence –']);
  });

  it('shows a device named as markup as its text, in the pill, the sheet and the "Looking for" line', async () => {
    const name = '<b>x</b>';
    const { page, fake } = await frame();
    await fake.emit('device_search', { kind: 'trainer', devices: [{ id: 'M1', name, signal_bars: 2 }], searched_s: 1 });
    await pill(page, 'M1').waitFor();
    expect(await pill(page, 'M1').locator('.pill-name').innerText()).toBe(name);
    await fake.emit('held_trainer', { ...fixture('trainer-view-looking'), id: 'M2', name });
    await page.getByText(`Looking for ${name}…`, { exact: true }).waitFor();
    await page.locator('[data-kind-detail="trainer"]').getByRole('button', { name: 'All devices' }).click();
    await fake.emit('device_search', { kind: 'trainer', devices: [{ id: 'M1', name, signal_bars: 2 }], searched_s: 1 });
    expect(await sheet(page).locator('.row .name').first().innerText()).toBe(name);
    expect(await page.locator('b').count()).toBe(0);
  });

  it.each([
    ['moves', 'no-preference', true],
    ['keeps still under reduced motion', 'reduce', false],
  ])('a locked shifter pill %s, says why and sends nothing', async (_, motion, shakes) => {
    const { page, fake } = await frame();
    await page.emulateMedia({ reducedMotion: motion });
    await page.locator('[data-kind-card="shifter"]').click();
    await fake.emit('device_search', LOCKED);
    const locked = pill(page, LOCKED.devices[0].id);
    await locked.waitFor();
    // The shake lasts 390 ms of real time, which a loaded machine can spend before the check
    // looks: the moves asked of the pill are noted as they start.
    await page.evaluate(() => {
      window.pillMoves = [];
      const animate = Element.prototype.animate;
      window.restoreAnimate = () => (Element.prototype.animate = animate);
      Element.prototype.animate = function noted(keyframes, options) {
        if (this.matches('[data-pill-id]') && keyframes.some((k) => k.translate)) window.pillMoves.push(this.dataset.pillId);
        return animate.call(this, keyframes, options);
      };
    });
    onTestFinished(() => page.evaluate(() => window.restoreAnimate()).catch(() => {}));
    await locked.click();
    expect(await hint(page).innerText()).toBe(LOCKED_NOTE);
    await afterTasks(page);
    expect(await page.evaluate(() => window.pillMoves)).toEqual(shakes ? [LOCKED.devices[0].id] : []);
    expect(await fake.callsOf('pair_shifter')).toEqual([]);
  });

  it('forget all stops at the ridden trainer and leaves the monitor and the shifter paired', async () => {
    const { page, fake, app } = await frame({
      replies: { unpair_trainer: reply.fail('the trainer is riding: end the ride first') },
      setup: [['connectTrainer', CONNECTED], ['pairHeartRateMonitor', { id: 'H', name: 'HRM' }], ['applyHeldShifter', SHIFTER]],
    });
    await button(page, 'Forget all devices').click();
    await page.getByText('the trainer is riding: end the ride first', { exact: true }).waitFor();
    expect((await fake.calls()).map((c) => c.name).filter((n) => n.startsWith('unpair'))).toEqual(['unpair_trainer']);
    expect(await app('devices.connectedTrainer.id', 'devices.pairedHeartRateMonitor.id', 'devices.pairedShifter.id')).toEqual([CONNECTED.id, 'H', SHIFTER.id]);
  });

  it('looks right at 1280×800 and 600×900, with its sheet', async () => {
    const monitor = { id: 'H', name: 'Polar H10 3f9e' };
    const setup = [['pairHeartRateMonitor', monitor], ['applyHeldHeartRateMonitor', { ...monitor, state: 'connected' }]];
    for (const size of [{ width: 1280, height: 800 }, { width: 600, height: 900 }]) {
      const { page, fake } = await frame({ size, setup });
      await fake.emit('device_search', TRAINERS);
      await pill(page, 'T6').waitFor();
      await settle(page);
      await env.screenshot(page, `devices-room-${size.width}x${size.height}`, { fullPage: true });
      if (size.width === 1280) {
        await button(page.locator('.radar'), 'More').click();
        await fake.emit('device_search', TRAINERS);
        await sheet(page).locator('.row').nth(6).waitFor();
        await env.screenshot(page, 'devices-room-sheet-modal');
      }
    }
  });
});

describe('the devices-before-ride overlay', () => {

  it('closes and runs the waiting ride once a trainer is paired in it', async () => {
    const { page, fake, app } = await frame({ replies: { connect_trainer: CONNECTED, start_ride: reply.never() }, waitingRide: true });
    const overlay = page.getByTestId('devices-before-ride');
    await overlay.waitFor();
    expect(await overlay.locator('h1').innerText()).toBe('Connect your trainer');
    await fake.emit('device_search', TRAINERS);
    await pill(page, 'T1').click();
    await overlay.waitFor({ state: 'detached' });
    expect(await fake.callsOf('start_ride')).toHaveLength(1);
    expect(await app('dialogs.devicesBeforeRide')).toBe(false);
  });

  it.each([
    ['Back', (page) => button(page.getByTestId('devices-before-ride'), 'Back').click()],
    ['Done', (page) => button(page.getByTestId('devices-before-ride'), 'Done').click()],
    ['Escape', (page) => page.keyboard.press('Escape')],
  ])('%s drops the ride; Escape with a sheet open closes only the sheet', async (_, leave) => {
    const { page, fake, app } = await frame({ replies: { start_ride: reply.never() }, waitingRide: true });
    const overlay = page.getByTestId('devices-before-ride');
    await overlay.locator('[data-kind-detail="trainer"]').getByRole('button', { name: 'All devices' }).click();
    await sheet(page).waitFor();
    await page.keyboard.press('Escape');
    await sheet(page).waitFor({ state: 'detached' });
    expect(await app('dialogs.devicesBeforeRide')).toBe(true);
    await leave(page);
    await overlay.waitFor({ state: 'detached' });
    await page.evaluate((t) => window.app.devices.connectTrainer(t), CONNECTED);
    await afterTasks(page);
    expect(await fake.callsOf('start_ride')).toEqual([]);
  });
});

describe('the device search sheet', () => {
  // Mounts a sheet alone; the host's actions are recorded and wait until the test settles them.
  async function lone({ kind, pairedId = null, replies = {} }) {
    const { page, fake, errors } = await shared.open({ replies: { start_device_search: null, stop_device_search: null, ...replies } });
    await page.evaluate(
      async ({ kind, pairedId }) => {
        window.chosen = [];
        window.pending = [];
        const onChoose = (id) =>
          new Promise((resolve, reject) => {
            window.chosen.push(id);
            window.pending.push({ resolve, reject });
          });
        await harness.mount('devices/DeviceSearchSheet.svelte', { kind, subtitle: 'Heart rate', pairedId, onChoose, onUnpair: async () => {} }, ['onClose']);
      },
      { kind, pairedId },
    );
    return { page, fake, errors };
  }
  const heard = (page) => page.locator('.searching').innerText();
  const late = (page) => page.locator('.late').count();

  it('lists the simulated monitor first as built in, and does not count it as heard', async () => {
    const { page, fake } = await lone({ kind: 'heart_rate' });
    await fake.emit('device_search', {
      kind: 'heart_rate',
      devices: [{ id: 'simulated', name: 'Simulated Heart Rate Monitor' }, { id: 'H1', name: 'HRM 3f9e', signal_bars: 3 }, { id: 'simulated', name: 'Simulated Heart Rate Monitor' }],
      searched_s: 2,
    });
    const first = page.locator('.row').first();
    await first.waitFor();
    expect(await first.locator('.detail').innerText()).toBe('Replays a real ride');
    expect(await first.locator('.tag').innerText()).toBe('built in');
    expect(await first.locator('.tag').getAttribute('title')).toBe('Built in');
    expect(await page.locator('.row').count()).toBe(3);
    expect(await heard(page)).toBe('Searching · 1 heard');
    expect(await page.locator('.row').nth(1).locator('.bars').getAttribute('title')).toBe('Signal 3 of 4');
  });

  it('without an adapter shows the core\'s note on the one row, heard 0, and no late hint', async () => {
    const { page, fake } = await lone({ kind: 'heart_rate' });
    await fake.emit('device_search', NO_ADAPTER);
    await page.locator('.row').waitFor();
    expect(await page.locator('.row .detail').innerText()).toBe(NO_ADAPTER.devices[0].note);
    expect([await heard(page), await late(page)]).toEqual(['Searching · 0 heard', 0]);
  });

  it('shows the late hint after 10 s with only the paired trainer, and keeps it', async () => {
    const { page, fake } = await lone({ kind: 'trainer', pairedId: 'C1' });
    const only = (s) => ({ kind: 'trainer', devices: [{ id: 'C1', name: 'KICKR' }], searched_s: s });
    await fake.emit('device_search', only(9));
    await page.locator('.row').waitFor();
    expect(await late(page)).toBe(0);
    expect(await page.locator('.row .detail').innerText()).toBe('Connected');
    expect(await button(page.locator('.row'), 'Forget').count()).toBe(1);
    await fake.emit('device_search', only(10));
    await page.locator('.late').waitFor();
    await fake.emit('device_search', { ...only(11), devices: [...only(11).devices, { id: 'T9', name: 'Neo', signal_bars: 2 }] });
    await page.locator('.row').nth(1).waitFor();
    expect(await late(page)).toBe(1);
  });

  it('disables every button while one row pairs, and shows a failure under that row', async () => {
    const { page, fake } = await lone({ kind: 'shifter' });
    await fake.emit('device_search', { ...LOCKED, devices: [...LOCKED.devices, { id: 'E7', name: 'Zwift Click', signal_bars: 1 }] });
    await page.locator('.row').nth(2).waitFor();
    await page.locator('.row').nth(0).click({ force: true });
    expect(await page.evaluate(() => window.chosen)).toEqual([]);
    await button(page.locator('.row').nth(1), 'Pair').click();
    await button(page.locator('.row').nth(1), 'Pairing…').waitFor();
    expect(await page.locator('.row button').evaluateAll((els) => els.map((e) => e.disabled))).toEqual([true, true]);
    await page.locator('.row').nth(2).click({ force: true });
    expect(await page.evaluate(() => window.chosen)).toEqual(['E6:11:22:33:44:55']);
    await page.evaluate(() => window.pending.shift().reject('could not pair shifter "E6": it did not answer'));
    await page.getByText('could not pair shifter "E6": it did not answer', { exact: true }).waitFor();
    expect(await page.locator('.row button').evaluateAll((els) => els.map((e) => e.disabled))).toEqual([false, false]);
  });

  it('exports the report, and a second export clears the first result', async () => {
    const path = fixture('export-saved').path;
    const { page, fake } = await lone({ kind: 'trainer', pairedId: 'C1', replies: { export_device_report: fixture('export-nothing') } });
    const exportButton = button(page, 'Export device report');
    await exportButton.click();
    await page.getByText('Nothing to export yet: ride with this trainer, then export its report.', { exact: true }).waitFor();
    await fake.setReply('export_device_report', fixture('export-saved'));
    await exportButton.click();
    await page.getByText(`Device report saved to ${path}`, { exact: true }).waitFor();
    await fake.setReply('export_device_report', reply.never());
    await exportButton.click();
    await expect.poll(() => page.locator('.outcome').count()).toBe(0);
    expect(await exportButton.isDisabled()).toBe(true);
    expect((await fake.callsOf('export_device_report')).map((c) => c.args)).toEqual(Array(3).fill({ trainer_id: 'C1' }));
  });
});

describe('the device tiles and the shifter help', () => {
  it('a strap whose readings stop shows "Reconnecting…" and "–" while still held connected', async () => {
    const { page, fake, app } = await frame({
      view: 'tiles',
      setup: [['pairHeartRateMonitor', { id: 'H', name: 'Polar H10' }], ['applyHeldHeartRateMonitor', { id: 'H', name: 'Polar H10', state: 'connected' }]],
    });
    const tile = page.getByTestId('heart-rate-tile');
    await fake.emit('heart_rate', fixture('heart-rate-view'));
    await tile.locator('.rate').getByText('142').waitFor();
    expect(await tile.locator('.device-tile-status').innerText()).toBe('Paired · feeding this ride');
    await fake.emit('heart_rate', { heart_rate_bpm: null, connection: 'disconnected' });
    await tile.locator('.device-tile-status').getByText('Reconnecting…').waitFor();
    expect(await tile.locator('.rate').innerText()).toBe('–');
    expect(await app('devices.heartRateHeldState')).toBe('connected');
  });

  it('opens the help once for a shifter chosen here, never for a remembered one; Escape closes only the help', async () => {
    const { page, fake, app } = await frame({ view: 'tiles', replies: { pair_shifter: { id: SHIFTER.id, name: SHIFTER.name } } });
    const help = page.getByTestId('shifter-help');
    // A remembered shifter connecting on its own.
    await fake.emit('held_shifter', SHIFTER);
    await page.getByTestId('shifter-status').getByText('✓ Connected · 80%', { exact: true }).waitFor();
    expect(await help.count()).toBe(0);
    await fake.emit('held_shifter', null);

    await button(page, 'Look for a shifter').click();
    await fake.emit('device_search', LOCKED);
    await button(page.locator('.row').nth(1), 'Pair').click();
    await expect.poll(() => app('devices.shifterChosen')).toBe(SHIFTER.id);
    await fake.emit('held_shifter', { ...SHIFTER, state: 'looking' });
    await fake.emit('held_shifter', SHIFTER);
    await help.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Got it');
    expect(await sheet(page).count()).toBe(0);
    await env.screenshot(page, 'devices-room-shifter-help');
    expect(await app('settings.shifterHelpSeen')).toBe(true);

    // With the help and a heart-rate sheet open, Escape closes only the help.
    await button(page, 'Look for a heart rate monitor').click();
    await sheet(page).waitFor();
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    expect(await sheet(page).count()).toBe(1);
    await fake.emit('device_search', { kind: 'heart_rate', devices: [{ id: 'simulated', name: 'Simulated Heart Rate Monitor' }, { id: 'H1', name: 'Polar H10 3f9e', signal_bars: 3 }], searched_s: 4 });
    await sheet(page).locator('.row').nth(1).waitFor();
    await env.screenshot(page, 'devices-room-ride-menu-devices-pane');
    expect(await page.evaluate(() => window.surfaces)).toEqual(['+device-search', '+shifter-help', '-device-search', '+device-search', '-shifter-help']);

    await page.evaluate(() => window.app.devices.choosingShifter('E6:11:22:33:44:55'));
    await fake.emit('held_shifter', SHIFTER);
    await afterTasks(page);
    expect(await help.count()).toBe(0);
  });
});
