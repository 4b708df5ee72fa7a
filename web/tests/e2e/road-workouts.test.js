import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore, reply } from '../support/fake-core.js';
import { collectErrors } from '../support/page-setup.js';

const env = useBrowser();

const road = (id, name, extra = {}) => ({ id, name, has_world: false, filmed: true, distance_m: 8200, elevation_gain_m: 40, loops: false, profile: [], ...extra });
const ROUTES = [road('paris-seine', 'Paris Seine'), road('loisach-film', 'Loisach film'), road('arena', 'Arena', { has_world: true, filmed: false })];
const distance = (distance_m, from_permille, zone) => ({
  kind: 'power', duration_s: 0, distance_m, from_permille, to_permille: from_permille, zone, set_position: null, cadence_cue: null,
});
const ROAD_WORKOUTS = [
  { id: 'road:paris-seine:bridges', name: 'Bridge efforts', category: 'threshold', featured: false, blocks: [distance(2000, 600, 'endurance'), distance(1200, 1000, 'threshold'), distance(1000, 550, 'recovery')] },
  { id: 'road:paris-seine:quays', name: 'Quay spin', category: null, featured: false, blocks: [distance(4500, 650, 'endurance')] },
  { id: 'road:arena:laps', name: 'Arena laps', category: 'tempo', featured: false, blocks: [distance(3000, 800, 'tempo')] },
];

async function sheet() {
  const page = await env.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors = collectErrors(page);
  const fake = await installFakeCore(page, { replies: { start_ride: reply.never() } });
  await openHarness(page, env.harness.url);
  await page.evaluate(
    async ({ routes, roadWorkouts }) => {
      localStorage.clear();
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
      app.dialogs.healthNoticeAccepted = true;
      app.devices.connectTrainer({ id: 'T1', name: 'KICKR', capabilities: { hold_power: 'yes' } });
      window.app = app;
      await harness.mount('hub/SomethingElse.svelte', { ...app.slices, store: app.store, routes, workouts: [], roadWorkouts, groups: [], onclose: () => {} });
    },
    { routes: ROUTES, roadWorkouts: ROAD_WORKOUTS },
  );
  return { page, fake, errors };
}

async function chooseFilmed(page, name) {
  await page.getByRole('button', { name: /A filmed road/ }).click();
  await page.getByRole('button', { name: new RegExp(name) }).click();
}

describe("the something-else sheet's road workouts", () => {
  it('offers the step for a filmed road with road workouts and starts a picked one at once', async () => {
    const { page, fake, errors } = await sheet();
    await chooseFilmed(page, 'Paris Seine');
    const go = page.getByTestId('else-go');
    expect(await go.textContent()).toBe('Next');
    await go.click();
    const rows = page.getByTestId('roadwork-rows');
    await rows.waitFor();
    expect(await page.locator('.step-title').textContent()).toBe('A workout on this road?');
    expect(await page.locator('.lead').textContent()).toBe("Intervals placed on Paris Seine's own climbs and stretches, or just the road.");
    expect(await rows.locator('.row').allInnerTexts()).toEqual([
      'Just ride the road\nParis Seine',
      'Bridge efforts\n4.2 km · Threshold',
      'Quay spin\n4.5 km',
    ]);
    expect(await rows.locator('.row').first().getAttribute('aria-pressed')).toBe('true');
    expect(await rows.locator('[data-road-workout="road:paris-seine:bridges"] .bar').count()).toBe(3);
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'road-workout-step');

    await rows.locator('[data-road-workout="road:paris-seine:bridges"]').click();
    await expect.poll(() => fake.callsOf('start_ride').then((c) => c.length)).toBe(1);
    const [call] = await fake.callsOf('start_ride');
    expect([call.args.route_id, call.args.workout_id]).toEqual(['paris-seine', 'road:paris-seine:bridges']);
    expect(await page.evaluate(() => window.app.navigation.hubChoice.free)).toBe('paris-seine');
    expect(errors).toEqual([]);
  });

  it('starts "Just ride the road" without a workout, and never offers the step to a filmed road without road workouts', async () => {
    const { page, fake } = await sheet();
    await chooseFilmed(page, 'Paris Seine');
    await page.getByTestId('else-go').click();
    await page.getByRole('button', { name: /Just ride the road/ }).click();
    await expect.poll(() => fake.callsOf('start_ride').then((c) => c.length)).toBe(1);
    expect((await fake.callsOf('start_ride'))[0].args.workout_id).toBeNull();

    const other = await sheet();
    await chooseFilmed(other.page, 'Loisach film');
    expect(await other.page.getByTestId('else-go').textContent()).toBe('Ride');
    await other.page.getByTestId('else-go').click();
    await expect.poll(() => other.fake.callsOf('start_ride').then((c) => c.length)).toBe(1);
    expect(await other.page.getByTestId('roadwork-rows').count()).toBe(0);
  });
});
