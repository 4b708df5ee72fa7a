import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { ADMITTED, RETURNING, openFrame, toHub } from '../support/frame-core.js';
import { itemsView } from '../support/items-view.js';
import { LOAD_MS, readStorage } from '../support/page-setup.js';

const env = useBrowser();
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');
const TRAINER = { id: 'T1', name: 'Smart Trainer 5A3F', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };
const ACCEPTED = { 'kestrun:health-notice': 'accepted' };

async function hub(options = {}) {
  const opened = await openFrame(env, options);
  await toHub(opened.page);
  return opened;
}

// A one-finger swipe on the main area, from one point to another.
function swipe(page, from, to) {
  return page.evaluate(
    ([a, b]) => {
      const main = document.querySelector('main');
      const touch = (p) => new Touch({ identifier: 1, target: main, clientX: p.x, clientY: p.y });
      main.dispatchEvent(new TouchEvent('touchstart', { touches: [touch(a)], changedTouches: [touch(a)], bubbles: true }));
      main.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [touch(b)], bubbles: true }));
    },
    [from, to],
  );
}

describe('the hub', () => {
  it('opens rooms by their doors and comes back by the control, Escape and the swipe', async () => {
    const { page } = await hub();
    await page.getByRole('button', { name: 'Your rides' }).first().click();
    expect(await screenOf(page)).toBe('rides');
    await page.getByRole('button', { name: '← Hub' }).click();
    expect(await screenOf(page)).toBe('hub');
    await page.getByRole('button', { name: 'Kit' }).first().click();
    expect(await screenOf(page)).toBe('kit');
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('hub');
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('hub');
    await page.getByTestId('device-cluster').click();
    expect(await screenOf(page)).toBe('devices');
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('hub');
    await page.close();
  });

  it.each([
    ['x 20 in a room at the edge', 'kit', { x: 20, y: 400 }, { x: 110, y: 400 }, 'hub'],
    ['x 30 in a room at the edge', 'kit', { x: 30, y: 400 }, { x: 130, y: 400 }, 'kit'],
    ['x 30 in a padded room (left edge 32)', 'rides', { x: 30, y: 400 }, { x: 130, y: 400 }, 'hub'],
    ['79 px', 'kit', { x: 10, y: 400 }, { x: 89, y: 400 }, 'kit'],
    ['100 right and 60 down', 'kit', { x: 10, y: 400 }, { x: 110, y: 460 }, 'kit'],
  ])('a swipe from %s', async (_, room, from, to, after) => {
    const { page } = await hub();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.getByRole('button', { name: room === 'kit' ? 'Kit' : 'Your rides' }).first().click();
    await swipe(page, from, to);
    expect(await screenOf(page)).toBe(after);
    await page.close();
  });

  it('badges the Kit door with the new owned items beyond stock that the catalogue knows', async () => {
    const fresh = ['jersey-alpine-blue', 'shorts-bib-navy', 'jersey-dovozudi-red'];
    const { page } = await hub({ replies: { items_status: itemsView({ fresh, edit: (views) => views.push({ ...views[5], id: 'not-in-this-catalogue', new: true, owned: true }) }) } });
    const badge = page.locator('.door .badge').first();
    await badge.waitFor();
    expect([await badge.innerText(), await badge.getAttribute('title')]).toEqual(['2', '2 to unbox']);
    await page.close();
  });

  it('shows a trainer without its serial word, and drops a held_devices answer an event overtook', async () => {
    const { page, fake } = await hub({
      replies: { held_devices: reply.after(10_000, { trainer: { ...TRAINER, id: 'OLD', name: 'Old Trainer' }, heart_rate_monitor: null }) },
    });
    const label = page.getByTestId('device-cluster-label');
    expect(await label.innerText()).toBe('No trainer');
    await fake.emit('held_trainer', TRAINER);
    await page.getByTestId('device-cluster-label').getByText('Smart Trainer', { exact: true }).waitFor();
    await page.clock.runFor(6000);
    expect(await label.innerText()).toBe('Smart Trainer');
    await fake.emit('held_trainer', { ...TRAINER, state: 'looking' });
    await label.getByText('Looking…').waitFor();
    await page.close();
  });

  it('with no live roads offers no route, and titles the blocked ride with its reason', async () => {
    const { page } = await hub({ replies: { open_session: { ...ADMITTED, roads: [] } } });
    await page.getByRole('button', { name: 'Something else' }).click();
    const sheet = page.getByTestId('something-else');
    await sheet.getByRole('button', { name: /A free ride/ }).click();
    expect(await sheet.getAttribute('data-step')).toBe('where');
    expect(await sheet.innerText()).toContain('No road to ride yet.');
    const go = page.getByTestId('else-go');
    expect(await go.isDisabled()).toBe(true);
    expect(await go.getAttribute('title')).toBe('No road to ride yet.');
    await sheet.getByRole('button', { name: 'Back' }).click();
    await sheet.getByRole('button', { name: /With a group/ }).click();
    expect(await sheet.innerText()).toContain('No groups are out right now. Ride alone from Roads.');
    await page.keyboard.press('Escape');
    await sheet.waitFor({ state: 'detached' });
    await page.close();
  });

  it('walks the sheet to a free ride on the suggested road and starts it once', async () => {
    const { page, fake } = await hub({
      extraStorage: ACCEPTED,
      replies: { held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null } },
    });
    await page.getByRole('button', { name: 'Something else' }).click();
    const sheet = page.getByTestId('something-else');
    await env.screenshot(page, 'hub-something-else');
    await sheet.getByRole('button', { name: /A free ride/ }).click();
    expect(await sheet.getByRole('button', { name: /Arena/ }).getAttribute('aria-pressed')).toBe('true');
    await sheet.getByRole('button', { name: /Stallwies/ }).click();
    await page.getByTestId('else-go').click();
    await page.clock.runFor(1100);
    await page.getByTestId('ride-screen').waitFor();
    expect((await fake.callsOf('start_ride')).map((c) => [c.args.route_id, c.args.trainer_id])).toEqual([['stallwies', 'T1']]);
    await page.close();
  });

  it('starts the ride in the numbers of the chosen kit the items answer lets the rider wear', async () => {
    const item = (id, owned) => ({ id, rarity: 'club', price: 250, min_rider_level: 1, feat: null, owned, unlocked: true, retired: false, ask: null, veiled: false, new: false });
    const { page, fake } = await hub({
      settings: { ...RETURNING, kitChoice: { jersey: 'jersey-summit-dots', helmet: 'helmet-laurel', bike: 'bike-aero', skin: 'skin-tone-5' } },
      extraStorage: ACCEPTED,
      replies: {
        held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null },
        items_status: { state: 'shown', cols: 0, rider_level: 9, completed_sets: [], items: [item('jersey-summit-dots', true), item('skin-tone-5', true), item('bike-aero', false)] },
      },
    });
    await page.getByRole('button', { name: 'Something else' }).click();
    const sheet = page.getByTestId('something-else');
    await sheet.getByRole('button', { name: /A free ride/ }).click();
    await sheet.getByRole('button', { name: /Stallwies/ }).click();
    await page.getByTestId('else-go').click();
    await page.clock.runFor(1100);
    await page.getByTestId('ride-screen').waitFor();
    // The helmet is not in the answer and the bike is not owned: both go as none.
    expect((await fake.callsOf('start_ride')).map((c) => c.args.kit)).toEqual([
      { jersey: 12, shorts: 0, sock: 0, shoe: 0, helmet: 0, glasses: 0, skin: 65, frame: 0, bike: 0 },
    ]);
    await page.close();
  });

  it('takes a workout to the workouts room when its FTP test was never ridden', async () => {
    const { page, fake } = await hub({
      extraStorage: ACCEPTED,
      replies: {
        held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null },
        list_workouts: [{ id: 'builtin:ftp-ramp-test', name: 'Ramp test' }],
      },
    });
    await page.getByRole('button', { name: 'Something else' }).click();
    const sheet = page.getByTestId('something-else');
    await sheet.getByRole('button', { name: /A workout/ }).click();
    await sheet.getByRole('button', { name: /Ramp test/ }).click();
    await page.getByTestId('else-go').click();
    expect(await screenOf(page)).toBe('workouts');
    expect(await page.locator('[data-prop]').count()).toBe(0);
    expect(await fake.callsOf('start_ride')).toEqual([]);
    expect(JSON.parse(await readStorage(page, 'kestrun:settings')).workoutRoadId).toBe('arena');
    await page.close();
  });

  it.each([
    ['wide', { width: 1400, height: 900 }],
    ['small', { width: 800, height: 500 }],
    ['short', { width: 1000, height: 600 }],
    ['narrow', { width: 600, height: 800 }],
  ])('looks right %s', async (name, viewport) => {
    const { page } = await hub({
      viewport,
      replies: { list_rides: [{ id: 1, started_at_unix_s: 1741150000, summary: { duration_s: 3900 } }], update_state: { state: 'ready', version: '0.18.0' } },
    });
    await page.clock.runFor(2000);
    await env.screenshot(page, `hub-${name}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await page.close();
  });
});

describe('a ride start', () => {
  async function startFromSheet(page) {
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').getByRole('button', { name: /A free ride/ }).click();
    await page.getByTestId('else-go').click();
  }

  it('without a trainer shows the notice, then the devices layer; a held trainer starts it', async () => {
    const { page, fake } = await hub();
    await startFromSheet(page);
    const notice = page.getByRole('dialog', { name: 'Ride within your limits' });
    await notice.waitFor();
    await env.screenshot(page, 'health-notice');
    await notice.getByRole('button', { name: 'I understand — ride' }).click();
    expect(await readStorage(page, 'kestrun:health-notice')).toBe('accepted');
    const devices = page.getByTestId('devices-before-ride');
    await devices.waitFor();
    expect(await fake.callsOf('start_ride')).toEqual([]);
    await fake.emit('held_trainer', TRAINER);
    await devices.waitFor({ state: 'detached' });
    await page.clock.runFor(1100);
    expect(await fake.callsOf('start_ride')).toHaveLength(1);
    // The ride screen's first load (its modules, the world) has held a loaded page for over 30 s.
    expect(await page.locator('[data-mounted]').getAttribute('data-screen', { timeout: LOAD_MS })).toBe('ride');
    await page.close();
  });

  it('closing the devices layer starts nothing; "Not now" asks again next time', async () => {
    const { page, fake } = await hub();
    await startFromSheet(page);
    await page.getByRole('button', { name: 'Not now' }).click();
    await startFromSheet(page);
    await page.getByRole('button', { name: 'I understand — ride' }).click();
    await page.getByTestId('devices-before-ride').getByRole('button', { name: 'Back', exact: true }).click();
    await fake.emit('held_trainer', TRAINER);
    await page.clock.runFor(1100);
    expect(await fake.callsOf('start_ride')).toEqual([]);
    expect(await screenOf(page)).toBe('hub');
    await page.close();
  });

  it.each([
    ['a one-point route', reply.ok({ route: { name: 'Arena', points: [{ distance_m: 0, elevation_m: 1, lat: 0, lon: 0 }], loops: true }, pacers: [] }), 'a route needs at least two points', null],
    ['a sentence and a detail', reply.fail({ sentence: 'Your trainer did not answer.', detail: 'ftms: control point timed out (opcode 0x05)' }), 'Your trainer did not answer.', 'ftms: control point timed out (opcode 0x05)'],
  ])('fails with %s: the popup shows why', async (_, answer, sentence, detail) => {
    const { page } = await hub({ extraStorage: ACCEPTED, replies: { held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null }, start_ride: answer } });
    await env.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.app.url });
    await startFromSheet(page);
    await page.clock.runFor(1100);
    const popup = page.getByRole('alertdialog', { name: "Couldn't start the ride" });
    await popup.waitFor();
    expect(await popup.innerText()).toContain(sentence);
    expect(await screenOf(page)).toBe('hub');
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('OK');
    if (detail !== null) {
      expect(await popup.locator('pre').innerText()).toBe(detail);
      await env.screenshot(page, 'ride-error-popup');
      await popup.getByRole('button', { name: 'Copy details' }).click();
      await popup.getByRole('button', { name: 'Copied' }).waitFor();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(detail);
    } else {
      expect(await popup.getByRole('button', { name: 'Copy details' }).count()).toBe(0);
    }
    await page.keyboard.press('Escape');
    await popup.waitFor({ state: 'detached' });
    await page.close();
  });

  it('a session no longer admitted moves to its gate without the popup', async () => {
    let sessions = 0;
    const { page } = await hub({
      extraStorage: ACCEPTED,
      replies: { held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null }, start_ride: reply.fail({ sentence: 'Sign in again.', detail: null }) },
      handlers: { open_session: () => (++sessions === 1 ? ADMITTED : { state: 'unreachable', message: 'gone' }) },
    });
    await startFromSheet(page);
    await page.clock.runFor(1100);
    await page.getByTestId('gate-screen').waitFor();
    expect(await page.getByRole('alertdialog').count()).toBe(0);
    await page.close();
  });
});

describe('the loading screen', () => {
  it('with map pictures shows the bar at 40 % after grounding', async () => {
    const page = await env.newPage();
    await openHarness(page, env.harness.url);
    await page.evaluate(() =>
      harness.mount('frame/LoadingScreen.svelte', {
        ride: { loading: { kind: 'ride', phase: 'grounding', built: 12, wanted: 12, fraction: 0.4, road: 'Arena', roadId: 'arena', mapPictures: 6 } },
      }),
    );
    const bar = page.getByRole('progressbar');
    expect(await bar.getAttribute('aria-valuenow')).toBe('40');
    expect(await page.getByTestId('loading-label').innerText()).toBe('Building Arena · 12 of 12');
    await env.screenshot(page, 'loading-grounding');
    await page.close();
  });
});

describe('the page-lost popup', () => {
  const graphics = (preset, resolution, patch = {}) => ({ ...preset, resolution, ...patch });
  const BEST = { viewDistance: 'far', buildingDetail: 'rich', treeDetail: 'high', groundDetail: 'high', waterQuality: 'high', minimap: '3d' };
  const BALANCED = { viewDistance: 'far', buildingDetail: 'standard', treeDetail: 'standard', groundDetail: 'standard', waterQuality: 'medium', minimap: '3d' };
  const LIGHTEST = { viewDistance: 'near', buildingDetail: 'plain', treeDetail: 'low', groundDetail: 'off', waterQuality: 'basic', minimap: 'flat' };

  it.each([
    ['best at 100 lowers to balanced at 100', graphics(BEST, '100'), 'Lower the graphics settings, then try again.', { ...BALANCED, resolution: '100' }],
    ['balanced at 75 near lowers to light at 75 near', graphics(BALANCED, '75', { viewDistance: 'near' }), 'Lower the graphics settings, then try again.', { viewDistance: 'near', treeDetail: 'low', groundDetail: 'off', minimap: 'flat', resolution: '75' }],
    ['lightest at 50 advises a smaller road', graphics(LIGHTEST, '50'), 'this road may be too large for this device', null],
    ['no match advises Settings', graphics(BALANCED, '100', { minimap: 'off' }), 'Lower the graphics in Settings, under Graphics, then try again.', null],
  ])('%s', async (_, stored, advice, lowered) => {
    const { page } = await openFrame(env, { settings: { ...RETURNING, ...stored, graphicsChosen: true }, replies: { take_page_lost: true } });
    await toHub(page);
    const popup = page.getByRole('alertdialog', { name: 'Dovozudi ran out of memory' });
    await popup.waitFor();
    expect(await popup.innerText()).toContain(advice);
    const focused = await page.evaluate(() => document.activeElement?.textContent);
    if (lowered) {
      expect(focused).toBe('Lower graphics');
      await env.screenshot(page, 'page-lost-lower');
      await popup.getByRole('button', { name: 'Lower graphics' }).click();
      expect(JSON.parse(await readStorage(page, 'kestrun:settings'))).toMatchObject(lowered);
    } else {
      expect(focused).toBe('OK');
      expect(await popup.getByRole('button').allInnerTexts()).toEqual(['OK']);
      await page.keyboard.press('Escape');
    }
    await popup.waitFor({ state: 'detached' });
    await page.close();
  });
});
