import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const LIBRARY = JSON.parse(fs.readFileSync(new URL('../fixtures/workouts/list-workouts.json', import.meta.url), 'utf8'));
const RAMP = 'builtin:ftp-ramp-test';
const road = (id, name, extra = {}) => ({ id, name, has_world: true, filmed: false, distance_m: 10000, elevation_gain_m: 50, loops: true, profile: [], ...extra });
const ROADS = [road('loisach', 'Loisach'), road('paris-seine', 'Paris Seine', { has_world: false, filmed: true }), road('stallwies', 'Stallwies'), road('arena', 'Arena')];
const HOSTILE = '<img src=x onerror=alert(1)>';
const imported = (id, name, category = null) => ({
  ...LIBRARY.find((w) => w.id === 'builtin:easy-spin'),
  id: `imported:${id}`,
  name,
  category,
  featured: false,
});
const KIT = { capabilities: { hold_power: 'yes' } };

// The room in the harness frame over a fresh app state; setup: [slice.field, value] pairs set on the
// app state (trainer: the connected trainer) before it mounts; own: a page that the check may reload.
// mountRoom's keep: leave local storage as it is.
async function room({ replies = {}, handlers = {}, size = { width: 1280, height: 800 }, trainer = { id: 'T1', name: 'KICKR', ...KIT }, setup = [], own = false } = {}) {
  const { page, fake, errors } = await shared.open({
    own,
    viewport: size,
    replies: {
      list_workouts: LIBRARY,
      list_routes: ROADS,
      group_board: [{ route_id: 'stallwies' }, { route_id: 'stallwies' }],
      list_rides: [],
      start_ride: reply.never(),
      ...replies,
    },
    handlers,
  });
  await mountRoom(page, { trainer, setup, keep: false });
  return { page, fake, errors };
}

async function mountRoom(page, { trainer, setup, keep }) {
  await page.evaluate(
    async ({ trainer, setup, keep }) => {
      if (!keep) localStorage.clear();
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
      app.dialogs.healthNoticeAccepted = true;
      if (trainer) app.devices.connectTrainer(trainer);
      for (const [path, value] of setup) {
        const [slice, field] = path.split('.');
        app[slice][field] = value;
      }
      app.navigation.screen = 'workouts';
      window.app = app;
      window.guarded = 0;
      const guard = app.dialogs.beforeRiding.bind(app.dialogs);
      app.dialogs.beforeRiding = (go) => {
        window.guarded += 1;
        guard(go);
      };
      await harness.mount('./WorkoutsFrame.svelte', { app });
    },
    { trainer, setup, keep },
  );
}

const card = (page, name) => page.getByTestId('workout-card').filter({ hasText: name });
const detailName = (page) => page.getByTestId('workout-detail-name');
const notes = (page) => page.locator('.note');
const cardNames = (page) => page.getByTestId('workout-card').locator('.name').allTextContents();
const count = (page) => page.locator('.room-frame .count').textContent();
const startButton = (page) => page.getByTestId('workout-start');
const appValue = (page, path) => page.evaluate((p) => p.split('.').reduce((v, k) => v?.[k] ?? null, window.app), path);

async function importText(page, name, text) {
  await page.getByTestId('workout-import').locator('input').setInputFiles({ name, mimeType: 'application/xml', buffer: Buffer.from(text) });
}

describe('the workouts room', () => {
  it('shows the library, filters it with its counts and the empty lines, at both window sizes', async () => {
    const { page, errors } = await room();
    await expect.poll(() => count(page)).toBe('40');
    await expect.poll(() => detailName(page).textContent()).toBe('Endurance Foundation');
    expect((await cardNames(page)).slice(0, 5)).toEqual(['Endurance Foundation', 'Sweet Spot Intervals', 'VO2max 30/30', 'Sprint Openers', 'Easy Spin']);
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'workouts-room-1280x800');

    await page.getByRole('searchbox').fill(' SWEET');
    await expect.poll(() => cardNames(page).then((n) => n.length)).toBe(5);
    await page.getByRole('searchbox').fill('zz');
    await expect.poll(() => page.locator('.empty').textContent()).toBe('Nothing matches "zz".');
    await page.getByRole('searchbox').fill('');
    await page.locator('[data-source-filter="yours"]').click();
    await expect.poll(() => page.locator('.empty').textContent()).toBe('Nothing here.');
    // The shown workout stays while the filters hide its card.
    expect(await detailName(page).textContent()).toBe('Endurance Foundation');
    await page.locator('[data-source-filter="all"]').click();
    await card(page, 'Tempo Tune-Up').focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => detailName(page).textContent()).toBe('Tempo Tune-Up');
    expect(await appValue(page, 'navigation.hubChoice.workout')).toBe('builtin:tempo-tune-up');
    await page.locator('select').selectOption('duration');
    await expect.poll(() => cardNames(page).then((n) => n[0])).toBe('Recovery Spin (Short)');

    await page.setViewportSize({ width: 700, height: 900 });
    await page.locator('select').selectOption('suggested');
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'workouts-room-700x900');
    expect(errors).toEqual([]);
  });

  it('reads the Sweet Spot workout at the rider FTP and the ramp test with its section', async () => {
    const { page } = await room({ trainer: { id: 'T2', name: 'Flux', capabilities: { hold_power: 'no' } } });
    await page.evaluate(() => window.app.store.setFtpW(200, null));
    await card(page, 'Sweet Spot Intervals').click();
    await expect.poll(() => page.getByTestId('figure-avg').textContent()).toBe('163 W');
    await page.locator('details.blocks summary').click();
    expect(await page.locator('details.blocks tr').first().locator('td').allTextContents()).toEqual(['10:00', '100 → 150 W', '85 rpm']);
    expect(await startButton(page).isEnabled()).toBe(true);

    await card(page, 'Ramp test').click();
    await expect.poll(() => page.getByTestId('figure-time').textContent()).toBe('about 24 min');
    expect(await page.getByTestId('figure-tss').textContent()).toBe('about 33');
    expect(await page.getByTestId('workout-detail').getByTestId('workout-shape').locator('.bar').count()).toBe(42);
    const erg = "Your trainer can't hold a power (ERG), which the ramp needs.";
    expect(await page.getByTestId('ramp-erg').textContent()).toContain(erg);
    expect(await page.getByTestId('ramp-section').locator('b').allTextContents()).toEqual(['D', "I'm done"]);
    expect(await startButton(page).isDisabled()).toBe(true);
    expect(await startButton(page).getAttribute('title')).toBe(erg);
    expect(await startButton(page).textContent()).toBe('Start the test →');
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'workouts-room-ramp-detail');
  });

  it('imports in place, switches to Yours for a workout without a category, removes and shows failures', async () => {
    const mine = imported('aaa', 'My Tempo');
    const relisted = { ...imported('bbb', 'Old name'), featured: false };
    const { page, fake } = await room({
      replies: { list_workouts: [...LIBRARY, relisted], remove_workout: null },
      handlers: {
        import_workout: ({ xml }) => {
          if (xml.includes('broken')) return reply.fail('line 1, column 9: the file ends inside an element');
          if (xml.includes('again')) return { summary: { ...relisted, name: 'New name' }, warnings: ['duration 299.6 s rounded to 300 s'] };
          return { summary: mine, warnings: [] };
        },
      },
    });
    await expect.poll(() => count(page)).toBe('41');
    await importText(page, 'again.zwo', '<workout_file>again</workout_file>');
    await expect.poll(() => detailName(page).textContent()).toBe('New name');
    expect(await count(page)).toBe('41');
    expect(await notes(page).allTextContents()).toEqual(['duration 299.6 s rounded to 300 s']);
    expect(await cardNames(page)).toEqual(['New name']);
    expect((await fake.callsOf('import_workout'))[0].args).toEqual({ xml: '<workout_file>again</workout_file>' });

    await page.locator('[data-source-filter="all"]').click();
    await page.locator('[data-kind-filter="tempo"]').click();
    await importText(page, 'mine.zwo', '<workout_file>mine</workout_file>');
    await expect.poll(() => detailName(page).textContent()).toBe('My Tempo');
    expect(await page.locator('[data-source-filter="yours"]').getAttribute('aria-pressed')).toBe('true');
    expect(await page.locator('[data-kind-filter="tempo"]').getAttribute('aria-pressed')).toBe('true');
    expect(await notes(page).count()).toBe(0);
    expect(await count(page)).toBe('42');

    await importText(page, 'broken.zwo', '<workout_file>broken');
    await expect.poll(() => notes(page).allTextContents()).toEqual(['line 1, column 9: the file ends inside an element']);
    expect(await count(page)).toBe('42');

    await page.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => detailName(page).textContent()).toBe('Endurance Foundation');
    expect((await fake.callsOf('remove_workout'))[0].args).toEqual({ workout_id: 'imported:aaa' });
    expect(await count(page)).toBe('41');
  });

  it('picks the workout road: stallwies without arena, a card choice kept across a reload, none refuses the start', async () => {
    const routes = ROADS.filter((r) => r.id !== 'arena');
    const { page } = await room({ own: true, replies: { list_routes: routes } });
    await expect.poll(() => page.getByTestId('road-chip').textContent()).toBe('Stallwies ▾');
    expect(await appValue(page, 'backdrop.stillRouteId')).toBe('stallwies');
    await page.getByTestId('road-chip').click();
    const picker = page.getByTestId('road-picker');
    await picker.waitFor();
    expect(await picker.locator('h2').textContent()).toBe('Ride Endurance Foundation on…');
    expect(await page.getByRole('dialog', { name: 'Choose the road' }).count()).toBe(1);
    expect(await page.getByTestId('road-stallwies').getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('road-stallwies').textContent()).toContain('2 out');
    expect(await page.getByTestId('road-paris-seine-badge').textContent()).toBe('Filmed');
    await page.getByTestId('road-loisach').hover();
    expect(await appValue(page, 'backdrop.stillHoverRouteId')).toBe('loisach');
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'workouts-room-road-picker');
    await page.getByTestId('road-loisach').click();
    await expect.poll(() => picker.count()).toBe(0);
    expect(await page.getByTestId('road-chip').textContent()).toBe('Loisach ▾');
    expect(await appValue(page, 'navigation.roadChosen')).toBe(true);

    await page.getByTestId('road-chip').click();
    await page.getByTestId('road-stallwies').hover();
    expect(await appValue(page, 'backdrop.stillHoverRouteId')).toBe('stallwies');
    await page.evaluate(() => (window.app.navigation.screen = 'hub'));
    await expect.poll(() => appValue(page, 'backdrop.stillHoverRouteId')).toBeNull();

    await page.reload();
    await openHarness(page, env.harness.url);
    await mountRoom(page, { trainer: null, setup: [], keep: true });
    await expect.poll(() => page.getByTestId('road-chip').textContent()).toBe('Loisach ▾');

    const bare = await room({ replies: { list_routes: reply.fail('The road list could not be read.') } });
    await expect.poll(() => notes(bare.page).allTextContents()).toEqual(['The road list could not be read.']);
    expect(await bare.page.getByTestId('road-chip').textContent()).toBe('a road ▾');
    expect(await startButton(bare.page).getAttribute('title')).toBe('Choose a road to ride it on.');
    expect(await startButton(bare.page).isDisabled()).toBe(true);
  });

  it('opens the first-test sheet at each start of a first ramp test; Start sends one start_ride past the guard once', async () => {
    const { page, fake } = await room({ setup: [['navigation.workoutChoice', RAMP]] });
    await expect.poll(() => detailName(page).textContent()).toBe('Ramp test');
    await startButton(page).click();
    const sheet = page.getByTestId('first-test-sheet');
    await sheet.waitFor();
    expect(await sheet.getAttribute('aria-modal')).toBeNull();
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'workouts-room-first-test-sheet');
    await sheet.getByRole('button', { name: 'Not now' }).click();
    expect(await sheet.count()).toBe(0);
    expect(await appValue(page, 'navigation.screen')).toBe('workouts');

    await startButton(page).click();
    await sheet.getByRole('button', { name: 'Start' }).click();
    await expect.poll(() => fake.callsOf('start_ride').then((c) => c.length)).toBe(1);
    const [call] = await fake.callsOf('start_ride');
    expect(call.args.workout_id).toBe(RAMP);
    expect(call.args.route_id).toBe('arena');
    expect(await page.evaluate(() => window.guarded)).toBe(2);
    expect(await appValue(page, 'ride.loading.road')).toBe('Arena');
  });

  it('starts the ramp test at once when a ride holds a test, or when the ride list fails', async () => {
    for (const rides of [[{ ftp_test_protocol: 'ramp' }], reply.fail('no rides')]) {
      const { page, fake } = await room({ replies: { list_rides: rides }, setup: [['navigation.workoutChoice', RAMP]] });
      await expect.poll(() => detailName(page).textContent()).toBe('Ramp test');
      await startButton(page).click();
      await expect.poll(() => fake.callsOf('start_ride').then((c) => c.length)).toBe(1);
      expect(await page.getByTestId('first-test-sheet').count()).toBe(0);
    }
  });

  it('shows a failed list as a note with a count of 0, no empty line and no detail pane', async () => {
    const { page } = await room({ replies: { list_workouts: reply.fail('The workouts could not be read.') } });
    await expect.poll(() => notes(page).allTextContents()).toEqual(['The workouts could not be read.']);
    expect(await count(page)).toBe('0');
    expect(await page.locator('.empty').count()).toBe(0);
    expect(await page.getByTestId('workout-detail').count()).toBe(0);
  });

  it('shows a hostile workout name as text on its card, in the picker heading and in the no-match line', async () => {
    const { page, errors } = await room({ replies: { list_workouts: [imported('evil', HOSTILE)] } });
    await expect.poll(() => card(page, HOSTILE).locator('.name').textContent()).toBe(HOSTILE);
    await page.getByTestId('road-chip').click();
    expect(await page.getByTestId('road-picker').locator('h2').textContent()).toBe(`Ride ${HOSTILE} on…`);
    await page.keyboard.press('Escape');
    await page.getByRole('searchbox').fill(HOSTILE + 'x');
    await expect.poll(() => page.locator('.empty').textContent()).toBe(`Nothing matches "${HOSTILE}x".`);
    expect(await page.locator('img').count()).toBe(0);
    expect(errors).toEqual([]);
  });
});
