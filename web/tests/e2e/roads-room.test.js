import { beforeAll, describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const HOSTILE = '<img src=x onerror=alert(1)>';
const road = (id, name, extra = {}) => ({
  id,
  name,
  has_world: true,
  filmed: false,
  distance_m: 10000,
  elevation_gain_m: 50,
  loops: true,
  profile: [100, 120, 160, 140, 180, 150, 110, 100],
  ...extra,
});
const ROADS = [
  road('stallwies', 'Stallwies', { distance_m: 6400, elevation_gain_m: 310, profile: [600, 640, 700, 760, 820, 880, 900, 860] }),
  road('paris-seine', 'Paris Seine', { has_world: false, filmed: true, distance_m: 14200, elevation_gain_m: 40 }),
  road('london-landmarks', 'London Landmarks', { has_world: false, filmed: true, distance_m: 9800, elevation_gain_m: 95 }),
  road('arena', 'Arena', { distance_m: 2500, elevation_gain_m: 0, profile: [10] }),
  road('havel-loop', 'Havel Loop', { distance_m: 21000, elevation_gain_m: 200 }),
  road('draft-road', 'Draft Road', { has_world: false, loops: false }),
];
const line = (pacer_id, pacer_name, w_per_kg, route_id, distance_now_m = 3200) => ({
  pacer_id,
  pacer_name,
  w_per_kg,
  route_id,
  route_name: route_id,
  route_total_m: 6400,
  lap_duration_s: 900,
  distance_now_m,
});
const BOARD = [line('p-ada', 'Ada', 2.75, 'stallwies', 9600), line('p-bo', 'Bo', 3.4, 'stallwies', 1600), line('p-cy', 'Cy', 2, 'arena')];

let jpeg = null;
// A real picture for the stills, drawn by the browser itself.
beforeAll(async () => {
  const page = await env.newPage();
  const url = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, 180);
    sky.addColorStop(0, '#87a8c8');
    sky.addColorStop(1, '#d8c7a0');
    g.fillStyle = sky;
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = '#4a5a3a';
    g.fillRect(0, 120, 320, 60);
    return canvas.toDataURL('image/jpeg', 0.8);
  });
  jpeg = Buffer.from(url.split(',')[1], 'base64');
  await page.close();
});

// language: a page language to choose first (set back to English by the check).
async function room({ replies = {}, handlers = {}, size = { width: 1400, height: 900 }, setup = [], language = null } = {}) {
  const { page, fake, errors } = await shared.open({
    viewport: size,
    replies: {
      list_routes: ROADS,
      group_board: BOARD,
      load_filmed_still: reply.bytes(jpeg),
      list_rides: [],
      start_ride: reply.never(),
      ...replies,
    },
    handlers,
  });
  await page.evaluate(async ({ setup, language }) => {
    if (language) await (await harness.module('core/locale.svelte.js')).setLanguage(language);
    const { AppState } = await harness.module('core/app-state.svelte.js');
    const { createSettingsStore } = await harness.module('core/settings.svelte.js');
    const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
    app.dialogs.healthNoticeAccepted = true;
    app.devices.connectTrainer({ id: 'T1', name: 'KICKR', capabilities: { hold_power: 'yes' } });
    app.store.setRiderMassKg(70, 'rider', false);
    for (const [path, value] of setup) {
      const [slice, field] = path.split('.');
      app[slice][field] = value;
    }
    app.navigation.screen = 'roads';
    window.app = app;
    await harness.mount('./RoomsFrame.svelte', { app });
  }, { setup, language });
  return { page, fake, errors };
}

const count = (page) => page.locator('.room-frame .count').textContent();
const cardIds = (page) => page.getByTestId('road-grid').locator('.road-card').evaluateAll((cards) => cards.map((c) => c.dataset.testid));
const detail = (page) => page.getByTestId('road-detail');
const go = (page) => page.getByTestId('ride-this-road');
const appValue = (page, path) => page.evaluate((p) => p.split('.').reduce((v, k) => v?.[k] ?? null, window.app), path);
const callCount = async (fake, name) => (await fake.callsOf(name)).length;

describe('the roads room', () => {
  it('lists the roads with their rail, filters, searches and sorts them, at both window sizes', async () => {
    const { page, errors } = await room();
    await expect.poll(() => count(page)).toBe('6');
    await expect.poll(() => detail(page).locator('h2').textContent()).toBe('Stallwies');
    expect(await page.getByTestId('road-stallwies').locator('.meta').textContent()).toBe('6.4 km · +310 m · Climb');
    expect(await page.getByTestId('road-stallwies').locator('.badge.out').textContent()).toBe('2 out');
    expect(await page.getByTestId('hilliness-filter-flat').textContent()).toBe('Flat3');
    expect(await page.getByTestId('scenery-filter-berlin').textContent()).toBe('Berlin1');
    expect(await page.locator('[data-testid^="scenery-filter-"]').count()).toBe(5);
    expect(await page.getByTestId('scenery-filter-munich').count()).toBe(0);
    expect(await detail(page).locator('.description').textContent()).toBe('Out now: Ada (2.8 W/kg), Bo (3.4 W/kg)');
    await expect.poll(() => page.getByTestId('road-paris-seine-badge').textContent()).toBe('Filmed');
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'roads-room-1400x900');

    await page.getByTestId('scenery-filter-berlin').click();
    expect(await cardIds(page)).toEqual(['road-london-landmarks']);
    await page.getByRole('searchbox').fill('  BERLIN ');
    expect(await cardIds(page)).toEqual(['road-london-landmarks']);
    await page.getByTestId('hilliness-filter-all').click();
    await page.getByRole('searchbox').fill('');
    await page.locator('select').selectOption('length');
    expect((await cardIds(page))[0]).toBe('road-arena');
    await page.locator('select').selectOption('name');
    expect(await cardIds(page)).toEqual(['road-arena', 'road-draft-road', 'road-havel-loop', 'road-london-landmarks', 'road-paris-seine', 'road-stallwies']);

    await page.getByRole('searchbox').fill('zzz');
    await expect.poll(() => page.locator('.empty').textContent()).toBe('Nothing matches "zzz".');

    await page.getByRole('searchbox').fill('');
    await page.locator('select').selectOption('suggested');
    await page.getByTestId('road-paris-seine').click();
    await page.setViewportSize({ width: 700, height: 900 });
    await expect.poll(() => page.getByTestId('road-paris-seine-still').isVisible()).toBe(true);
    await page.mouse.move(0, 0);
    await env.screenshot(page, 'roads-room-700x900');
    expect(errors).toEqual([]);
  });

  it("writes every number in the chosen language's way, with no point where a German comma goes", async () => {
    const { page, errors } = await room({ language: 'de' });
    try {
      await expect.poll(() => detail(page).locator('h2').textContent()).toBe('Stallwies');
      expect(await page.getByTestId('road-stallwies').locator('.meta').textContent()).toBe('6,4 km · +310 m · Climb');
      expect(await page.getByTestId('road-havel-loop').locator('.meta').textContent()).toBe('21,0 km · +200 m · Rolling');
      expect(await detail(page).locator('.description').textContent()).toBe('Out now: Ada (2,8 W/kg), Bo (3,4 W/kg)');
      expect(await detail(page).innerText()).toMatch(/6,4 km/);
      expect(await detail(page).innerText()).not.toMatch(/\d\.\d/);
      await page.mouse.move(0, 0);
      await env.screenshot(page, 'roads-room-de-1400x900');
      expect(errors).toEqual([]);
    } finally {
      await page.evaluate(async () => (await harness.module('core/locale.svelte.js')).setLanguage('en'));
    }
  });

  it('picks a road by press or keys, steers the backdrop on hover and follows the shown road', async () => {
    const { page } = await room();
    await expect.poll(() => appValue(page, 'backdrop.stillRouteId')).toBe('stallwies');
    await page.getByTestId('road-havel-loop').hover();
    expect(await appValue(page, 'backdrop.stillHoverRouteId')).toBe('havel-loop');
    await page.mouse.move(0, 0);
    expect(await appValue(page, 'backdrop.stillHoverRouteId')).toBeNull();
    await page.getByTestId('road-havel-loop').click();
    expect(await appValue(page, 'navigation.hubChoice.free')).toBe('havel-loop');
    expect(await appValue(page, 'navigation.roadChosen')).toBe(true);
    expect(await page.getByTestId('road-havel-loop').getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => appValue(page, 'backdrop.stillRouteId')).toBe('havel-loop');
    expect(await detail(page).locator('.kicker').textContent()).toBe('Free ride · Rolling');
    expect(await detail(page).locator('.meta').textContent()).toBe('Lake');
    expect(await detail(page).locator('dd').allTextContents()).toEqual(['21.0 km', '+200 m', 'None']);
    expect(await detail(page).locator('.description').textContent()).toBe('No group on this road right now. Ride it alone.');
    await page.getByTestId('road-draft-road').focus();
    await page.keyboard.press(' ');
    await expect.poll(() => detail(page).locator('.description').textContent()).toBe("This road doesn't close, so no group rides it. Ride it alone.");
    expect(await page.getByTestId('road-draft-road-no-world').textContent()).toBe('Draft Road has no scenery baked, so it cannot be ridden.');
    expect(await go(page).isDisabled()).toBe(true);
    expect(await go(page).getAttribute('title')).toBe('Draft Road has no scenery baked, so it cannot be ridden.');
    expect(await page.getByTestId('road-profile-path').getAttribute('d')).toMatch(/^M0 [\d.]+( L[\d.]+ [\d.]+)+$/);
  });

  it('keeps only the live roads: a live list naming none of them leaves an empty grid without empty text', async () => {
    const { page } = await room({ setup: [['account.liveRoadIds', ['nowhere']]] });
    await expect.poll(() => count(page)).toBe('0');
    expect(await cardIds(page)).toEqual([]);
    expect(await page.locator('.empty').count()).toBe(0);
    expect(await go(page).isDisabled()).toBe(true);
    expect(await go(page).getAttribute('title')).toBe('No road to ride yet.');

    const two = await room({ setup: [['account.liveRoadIds', ['arena', 'havel-loop']]] });
    await expect.poll(() => count(two.page)).toBe('2');
    expect(await two.page.getByTestId('hilliness-filter-climb').textContent()).toBe('Climb0');
    await two.page.getByTestId('hilliness-filter-climb').click();
    await two.page.getByRole('searchbox').fill('  ');
    await expect.poll(() => two.page.locator('.empty').textContent()).toBe('Nothing here.');
    // The shown road stays while the filter hides its card.
    expect(await detail(two.page).locator('h2').textContent()).toBe('Arena');
  });

  it('shows a failed road list as its note, text only; a failed group board shows nothing', async () => {
    const { page, errors } = await room({ replies: { list_routes: reply.fail(`The catalogue ${HOSTILE} is gone.`), group_board: reply.fail('board down') } });
    await expect.poll(() => page.getByTestId('routes-error').textContent()).toBe(`The catalogue ${HOSTILE} is gone.`);
    expect(await count(page)).toBe('0');
    expect(await page.locator('.note').count()).toBe(1);
    expect(await page.locator('img').count()).toBe(0);

    const other = await room({ replies: { group_board: reply.fail('board down') } });
    await expect.poll(() => count(other.page)).toBe('6');
    expect(await other.page.locator('.note').count()).toBe(0);
    expect(await other.page.locator('.badge.out').count()).toBe(0);
    expect(await detail(other.page).locator('dd').nth(2).textContent()).toBe('None');
    expect(errors).toEqual([]);
  });

  it('shows hostile road and pacer names as text', async () => {
    const { page, errors } = await room({
      replies: { list_routes: [road('stallwies', HOSTILE)], group_board: [line('p-x', HOSTILE, 3, 'stallwies')] },
    });
    await expect.poll(() => detail(page).locator('h2').textContent()).toBe(HOSTILE);
    expect(await page.getByTestId('road-stallwies').locator('.name').textContent()).toBe(HOSTILE);
    expect(await page.getByTestId('road-group-p-x').locator('.who').textContent()).toBe(HOSTILE);
    expect(await detail(page).locator('.description').textContent()).toBe(`Out now: ${HOSTILE} (3.0 W/kg)`);
    await page.getByRole('searchbox').fill(HOSTILE + 'x');
    await expect.poll(() => page.locator('.empty').textContent()).toBe(`Nothing matches "${HOSTILE}x".`);
    expect(await page.locator('img').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it('asks each filmed road\'s still once however the grid redraws, and releases them on closing', async () => {
    const { page, fake } = await room({
      replies: { load_filmed_still: reply.bytes(Buffer.alloc(0)) },
      handlers: { load_filmed_still: async ({ route_id }) => (route_id === 'paris-seine' ? reply.bytes(jpeg) : reply.fail('no still')) },
    });
    await page.getByTestId('road-paris-seine').click();
    const still = page.getByTestId('road-paris-seine-still');
    await expect.poll(() => still.count()).toBe(1);
    expect(await still.getAttribute('alt')).toBe('Paris Seine');
    const url = await still.getAttribute('src');
    expect(url.startsWith('blob:')).toBe(true);
    for (const query of ['par', 'zzz', '', 'lon', '']) await page.getByRole('searchbox').fill(query);
    await page.locator('select').selectOption('name');
    await page.getByTestId('road-london-landmarks').click();
    expect(await page.getByTestId('road-london-landmarks-still').count()).toBe(0);
    const asked = (await fake.callsOf('load_filmed_still')).map((c) => c.args.route_id).sort();
    expect(asked).toEqual(['london-landmarks', 'paris-seine']);
    expect(await page.evaluate((u) => fetch(u).then(() => 'loads', () => 'gone'), url)).toBe('loads');

    await page.getByTestId('road-paris-seine').hover();
    await page.evaluate(() => (window.app.navigation.screen = 'hub'));
    await page.getByTestId('other-screen').waitFor();
    expect(await page.evaluate((u) => fetch(u).then(() => 'loads', () => 'gone'), url)).toBe('gone');
    expect(await appValue(page, 'backdrop.stillHoverRouteId')).toBeNull();
  });

  it('opens the groups room from a group row with the group chosen, its lap bar in place', async () => {
    const { page } = await room();
    const row = page.getByTestId('road-group-p-ada');
    await expect.poll(() => row.locator('.watts').textContent()).toBe('193 W');
    expect(await row.locator('.wkg').textContent()).toBe('2.8 W/kg');
    // 9600 m into a 6400 m lap is half way round; 1600 m a quarter.
    expect(await row.locator('.fill').evaluate((el) => el.style.width)).toBe('50%');
    expect(await page.getByTestId('road-group-p-bo').locator('.fill').evaluate((el) => el.style.width)).toBe('25%');
    await row.click();
    expect(await appValue(page, 'navigation.screen')).toBe('groups');
    expect(await appValue(page, 'navigation.hubChoice.group')).toBe('p-ada@stallwies');

    const keyed = await room();
    await keyed.page.getByTestId('road-group-p-bo').focus();
    await keyed.page.keyboard.press('Enter');
    expect(await appValue(keyed.page, 'navigation.screen')).toBe('groups');
    expect(await appValue(keyed.page, 'navigation.hubChoice.group')).toBe('p-bo@stallwies');
  });

  it('starts one ride on the shown road past the ride gates, busy until the start settles', async () => {
    let refuse;
    const { page, fake } = await room({
      setup: [['navigation.hubChoice', { free: 'havel-loop', workout: null, group: null }]],
      handlers: { start_ride: () => new Promise((resolve) => (refuse = () => resolve(reply.fail({ sentence: 'The ride server did not start.', detail: 'test' })))) },
    });
    await expect.poll(() => detail(page).locator('h2').textContent()).toBe('Havel Loop');
    await go(page).click();
    await expect.poll(() => callCount(fake, 'start_ride')).toBe(1);
    const [call] = await fake.callsOf('start_ride');
    expect(call.args.route_id).toBe('havel-loop');
    expect(await appValue(page, 'ride.loading.road')).toBe('Havel Loop');
    await expect.poll(() => go(page).isDisabled()).toBe(true);
    await go(page).click({ force: true });
    refuse();
    await expect.poll(() => go(page).isDisabled()).toBe(false);
    expect(await callCount(fake, 'start_ride')).toBe(1);
  });
});
