import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { ADMITTED, ROUTES, frameReplies, openFrame, toHub } from '../support/frame-core.js';
import { animationsEnded, collectErrors, pauseClockAt } from '../support/page-setup.js';
import { afterTasks } from '../support/shared-harness.js';

const env = useBrowser();
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');
const TRAINER = { id: 'T1', name: 'KICKR Core', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };
const ACCEPTED = { 'kestrun:health-notice': 'accepted' };
// The page's clock stands at 2025-03-05 07:00 UTC: day 20152 since 1970.
const TODAY = 20152;

const suggestion = (ride, extra = {}) => ({ status: 'ready', ride, levels: {}, cached: false, ...extra });
const SWEET_SPOT = {
  workout_id: 'builtin:sweet-spot',
  workout_name: 'Sweet spot 3×10',
  focus: 'sweet_spot',
  difficulty: 3,
  duration_s: 2700,
  reason: { kind: 'raised' },
  place: { road_id: 'stallwies', road_name: 'Stallwies' },
};
const PLAN = {
  status: 'ready',
  cached: false,
  levels: { sweet_spot: 3.1 },
  plan: {
    planned: true,
    week: { rides: 3, minutes: 165 },
    next: { day: TODAY + 1, workout_id: 'builtin:endurance', workout_name: 'Endurance Foundation', duration_s: 3600 },
    fitness: { series: [], ready_line: 55, on_track: 'on_track' },
    road_goal: { name: 'Demo Hill Gran Fondo', day: TODAY + 56 },
    fatigue: { light: 'green', form: 6.5 },
  },
};
const OFFER = { status: 'ready', update: { id: 7, ftp_w: 262, from_ftp_w: 250, reason: 'raised' } };
const RIDE_THIS_WEEK = { id: 1, started_at_unix_s: 1741150000, summary: { duration_s: 3900 } };
const PROGRESS = { state: 'shown', rider_level: 4, xp_to_next: 320, cols: 0, fraction: 0.6, set_mark: null };

async function hub(options = {}) {
  const opened = await openFrame(env, options);
  await toHub(opened.page);
  await opened.page.clock.runFor(1500);
  // A card its answer brought in rises into place.
  await animationsEnded(opened.page);
  return opened;
}

// Neither a stand-in's label nor its printed props nor raw JSON (the map-picture job still
// stands in, unseen).
async function expectNoStandIn(page) {
  expect(await page.locator('.stand-in').count()).toBe(0);
  expect(await page.locator('[data-neighbour]').evaluateAll((all) => all.map((e) => e.dataset.neighbour).sort())).toEqual(['MapPictureJob']);
  expect(await page.getByTestId('hub').innerText()).not.toMatch(/[{}]|"status"/);
}

describe("the hub's training cards", () => {
  it.each([
    ['en', '1,000 XP to the next level', '1,000 XP to 5', '1,250 Cols'],
    ['de', '1.000 XP to the next level', '1.000 XP to 5', '1.250 Cols'],
  ])('write the level card and the chip alike in %s', async (language, card, chip, cols) => {
    const { page } = await hub({
      extraStorage: { ...ACCEPTED, 'dovozudi.locale': language },
      replies: { plan_state: PLAN, progress_status: { ...PROGRESS, xp_to_next: 1000, cols: 1250 }, list_rides: [] },
    });
    await expect.poll(() => page.getByTestId('level-card').innerText()).toContain(card);
    expect(await page.getByTestId('rider-progress').innerText()).toContain(chip);
    expect(await page.getByTestId('rider-cols').innerText()).toBe(cols);
    // The plan card counts the week: no line under the cards says it again.
    expect(await page.getByTestId('plan-card').innerText()).toMatch(/0 of 3/);
    expect(await page.getByTestId('week-line').count()).toBe(0);
    await env.screenshot(page, `hub-cards-numbers-${language}`);
  });

  it('show the day\'s workout on its road, the plan, the week and the FTP offer; "Ride it" starts that workout there', async () => {
    const { page, fake } = await hub({
      extraStorage: ACCEPTED,
      settings: { setupDone: true, onboardedAccounts: ['ana'], riderName: 'Ana', fullscreen: false, ftpW: 250, ftpSetByRider: true, ftpSetAtUnixS: 1741000000 },
      replies: {
        held_devices: { trainer: TRAINER, heart_rate_monitor: null, shifter: null },
        todays_ride: suggestion(SWEET_SPOT),
        plan_state: PLAN,
        ftp_pending: OFFER,
        progress_status: PROGRESS,
        list_rides: [RIDE_THIS_WEEK],
        answer_ftp_update: { answer: 'used', current: { ftp_w: 262, ftp_set_at: 1741158000, ftp_source: 'estimate' } },
      },
    });
    const card = page.getByTestId('today-card');
    expect(await card.innerText()).toContain('Sweet spot 3×10');
    expect(await page.getByTestId('today-place').innerText()).toBe('Stallwies');
    expect(await card.innerText()).toContain('45 min');
    expect(await card.innerText()).toContain('Your last rides went well, so this one asks a little more.');
    expect(await page.getByTestId('plan-card').innerText()).toMatch(/1 of 3[\s\S]*65 of 165/);
    expect(await page.getByTestId('plan-next').innerText()).toBe('Next: tomorrow · Endurance Foundation · 60 min');
    expect(await page.getByTestId('goal-card').innerText()).toContain('56 days to go');
    expect(await page.getByTestId('level-card').innerText()).toContain('320 XP to the next level');
    await expectNoStandIn(page);
    await env.screenshot(page, 'hub-cards-suggestion');

    // The offer, used: the rider chip reads the new FTP and the offer goes.
    await page.getByRole('button', { name: 'Use 262 W' }).click();
    await page.getByTestId('ftp-offer').waitFor({ state: 'detached' });
    expect((await fake.callsOf('answer_ftp_update')).map((c) => c.args)).toEqual([{ id: 7, answer: 'used' }]);
    expect(await page.locator('.rider-chip').innerText()).toContain('FTP 262 W');

    await page.getByTestId('ride-it').click();
    await page.clock.runFor(1100);
    await page.getByTestId('ride-screen').waitFor();
    expect((await fake.callsOf('start_ride')).map((c) => [c.args.route_id, c.args.workout_id])).toEqual([['stallwies', 'builtin:sweet-spot']]);
    await page.close();
  });

  const FREE = { ...SWEET_SPOT, workout_id: null, workout_name: '' };
  it.each([
    // A workout falls back to the workout road; with none among these roads (two, so neither is
    // the one) it cannot go.
    ['on a road this machine does not list', { ...SWEET_SPOT, place: { road_id: 'havel-loop', road_name: 'Havel Loop' } }, { list_routes: ROUTES.filter((r) => r.id === 'paris-seine' || r.id === 'filmed/7') }, 'Havel Loop is not among the roads on this machine, so it cannot be ridden.'],
    ['on a road not granted today', FREE, { open_session: { ...ADMITTED, roads: ADMITTED.roads.filter((r) => r.id !== 'stallwies') } }, 'Stallwies is not open to you today, so it cannot be ridden.'],
    ['on a road without scenery', { ...FREE, place: { road_id: 'bare', road_name: 'Bare Road' } }, { list_routes: [...ROUTES, { ...ROUTES[0], id: 'bare', name: 'Bare Road', has_world: false }], open_session: { ...ADMITTED, roads: [...ADMITTED.roads, { id: 'bare', name: 'Bare Road', host: '127.0.0.1', port: 47878 }] } }, 'Bare Road has no scenery baked, so it cannot be ridden.'],
  ])('say why a suggestion %s cannot be ridden, and "Ride it" waits', async (name, ride, replies, sentence) => {
    const { page, fake } = await hub({ extraStorage: ACCEPTED, replies: { todays_ride: suggestion(ride), ...replies } });
    expect(await page.getByTestId('today-blocked').innerText()).toBe(sentence);
    const rideIt = page.getByTestId('ride-it');
    expect(await rideIt.isDisabled()).toBe(true);
    expect(await rideIt.getAttribute('title')).toBe(sentence);
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').waitFor();
    expect(await fake.callsOf('start_ride')).toEqual([]);
    if (name.includes('does not list')) {
      await page.keyboard.press('Escape');
      await page.clock.runFor(500);
      await env.screenshot(page, 'hub-cards-not-ridable');
    }
    await page.close();
  });

  it('with the directory unreachable show the kept ride and say the plan is not there, in a line each', async () => {
    const { page } = await hub({
      replies: {
        todays_ride_cached: suggestion(SWEET_SPOT, { cached: true }),
        todays_ride: suggestion(SWEET_SPOT, { cached: true }),
        plan_state: { status: 'unavailable' },
        ftp_pending: { status: 'unavailable' },
      },
    });
    expect(await page.getByTestId('today-cached').innerText()).toBe("Shown from your last visit: Dovozudi can't be reached just now.");
    expect(await page.getByTestId('plan-line').innerText()).toBe("Your plan can't be reached just now.");
    expect(await page.getByTestId('ftp-offer').count()).toBe(0);
    expect(await page.getByTestId('today-no-trainer').innerText()).toBe('No trainer is connected yet: Ride it asks for one first.');
    await expectNoStandIn(page);
    await env.screenshot(page, 'hub-cards-unreachable');
    await page.close();
  });

  it('signed out say so in a line and keep the hub usable', async () => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    await installFakeCore(page, { replies: frameReplies({ todays_ride: { status: 'unavailable' }, plan_state: { status: 'unavailable' } }) });
    await page.clock.install({ time: new Date('2025-03-05T07:00:00Z') });
    await openHarness(page, env.harness.url);
    await pauseClockAt(page, new Date('2025-03-05T07:00:00Z'), new Date('2025-03-05T07:00:01Z'));
    await page.evaluate(async () => {
      localStorage.clear();
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
      app.account.identity = { state: 'signed_out' };
      app.ride.loading = { ...app.ride.loading, phase: 'done' };
      await harness.mount('./HubFrame.svelte', { app });
    });
    await page.getByTestId('hub').waitFor();
    // The cards' answers and their first 1.5 s are in.
    await page.clock.runFor(1500);
    await afterTasks(page);
    expect(await page.getByTestId('today-line').innerText()).toBe('Sign in and a ride is picked for you every day.');
    expect(await page.getByTestId('plan-line').innerText()).toBe('Sign in to follow a training plan.');
    await env.screenshot(page, 'hub-cards-signed-out');
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').waitFor();
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    ['narrow', { width: 600, height: 800 }],
    ['short', { width: 1000, height: 600 }],
  ])('fit a %s window with every card', async (name, viewport) => {
    const { page } = await hub({
      viewport,
      replies: { todays_ride: suggestion(SWEET_SPOT), plan_state: PLAN, ftp_pending: OFFER, progress_status: PROGRESS, list_rides: [RIDE_THIS_WEEK] },
    });
    await page.getByTestId('goal-card').waitFor();
    await env.screenshot(page, `hub-cards-${name}`);
    expect(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0);
    await page.close();
  });

  it('"Not now" answers the offer as kept and the FTP stays', async () => {
    const { page, fake } = await hub({ replies: { ftp_pending: OFFER, answer_ftp_update: { answer: 'kept', current: {} } } });
    const before = await page.locator('.rider-chip').innerText();
    await page.getByRole('button', { name: 'Not now' }).click();
    await page.getByTestId('ftp-offer').waitFor({ state: 'detached' });
    expect((await fake.callsOf('answer_ftp_update')).map((c) => c.args)).toEqual([{ id: 7, answer: 'kept' }]);
    expect(await page.locator('.rider-chip').innerText()).toBe(before);
    expect(await screenOf(page)).toBe('hub');
    await page.close();
  });
});
