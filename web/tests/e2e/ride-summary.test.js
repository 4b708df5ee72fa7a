import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, webDir } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const fixture = (name) => JSON.parse(fs.readFileSync(path.join(webDir, 'tests/fixtures/summary', `${name}.json`), 'utf8'));

const PARIS = { id: 'paris-seine', name: 'Paris, along the Seine' };
const BERLIN = { id: 'berlin-landmarks', name: 'Berlin landmarks' };
const WORKOUT = {
  name: 'Over-unders',
  rider_ftp_w: 280,
  blocks: [{ kind: 'power' }, { kind: 'power' }, { kind: 'power' }, { kind: 'power' }],
};
const RAMP = { id: 'builtin:ftp-ramp-test', name: 'Ramp test', rider_ftp_w: 230, blocks: Array.from({ length: 13 }, () => ({ kind: 'power' })) };
// A Saturday morning start.
const STARTED = Math.floor(new Date(2026, 5, 13, 9, 30).getTime() / 1000);

const NOW = new Date(2026, 5, 17, 10, 0);

const RIDES = [
  { id: 2, uid: 'u-2', started_at_unix_s: STARTED - 3 * 86_400, summary: { distance_m: 9000, elevation_gain_m: 30, duration_s: 1800 } },
  { id: 1, uid: 'u-1', started_at_unix_s: STARTED - 40 * 86_400, summary: { distance_m: 30_000, elevation_gain_m: 200, duration_s: 4000 } },
];

// Mounts the summary of a finished ride (the fixture as finish_ride answered it) in the harness.
// options: mode, report (history), route, workout, size, replies, handlers, clock (install the
// page clock first), reduced (reduced motion), finished (fields over the fixture's), defaultFtp
// (the settings keep their never-set default), withKit (the earned kit cards drawn), language (a
// page language chosen first; the check sets English back).
async function summary(name, options = {}) {
  const { size = { width: 1280, height: 800 }, route = PARIS, workout = null, mode = 'just-finished', report = null } = options;
  // The week and month of the ride are the clock's: a Wednesday after it. The clock stands still
  // for the tests that move it themselves.
  const { page, fake, errors } = await shared.open({
    viewport: size,
    reducedMotion: options.reduced ? 'reduce' : 'no-preference',
    clock: { install: NOW, pauseAt: options.clock ? new Date(NOW.getTime() + 5000) : undefined },
    replies: { list_rides: RIDES, list_routes: [PARIS, BERLIN], ride_earned: { state: 'none' }, record_ftp_offer: null, ...options.replies },
    handlers: options.handlers,
  });
  await page.evaluate(
    async ({ finished, route, workout, mode, report, started, defaultFtp, withKit, language }) => {
      if (language) await (await harness.module('core/locale.svelte.js')).setLanguage(language);
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const store = createSettingsStore({});
      // defaultFtp: the rider never set one and rides at the record's default.
      if (!defaultFtp) store.setFtpW(250, null);
      const app = new AppState({ store, bridge: true, desktop: true });
      window.app = app;
      if (finished) {
        app.ride.chooseRoute(route, null, null, [], workout);
        app.ride.rideStartedAtUnixS = started;
        app.ride.finishRide(finished.summary, finished.samples, finished.ride_id, finished.blocks, finished.ftp_test, finished.power_bests, finished.segment_times);
      }
      await harness.mount('./SummaryFrame.svelte', { app, mode, report, withKit }, ['onDone', 'onKit', 'onDelete', 'onBack']);
    },
    { finished: name ? { ...fixture(name), ...options.finished } : null, route, workout, mode, report, started: STARTED, defaultFtp: options.defaultFtp === true, withKit: options.withKit === true, language: options.language ?? null },
  );
  const shown = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-part]')].map((el) => [el.dataset.part, el.dataset.shown === 'true'])));
  const calls = async (name) => (await page.evaluate(() => harness.calls)).filter((c) => c.name === name);
  return { page, errors, fake, shown, calls };
}

const shot = (page, name) => env.screenshot(page, `ride-summary-${name}`);

const PARTS = ['hero', 'numbers', 'story', 'decision', 'earned', 'power', 'highlights', 'zones'];
const allShown = Object.fromEntries(PARTS.map((p) => [p, true]));

describe('the ride summary', () => {
  it('on the board starts each part at its own delay, and a tap ends every animation', async () => {
    const { page, errors, shown } = await summary('free-ride', { clock: true });
    await page.clock.runFor(0);
    const delays = [0, 450, 900, 1300, 1500, 2000, 2300, 2700];
    let at = 0;
    for (const [i, delay] of delays.entries()) {
      if (delay > at) await page.clock.runFor(delay - 1 - at);
      at = Math.max(at, delay - 1);
      if (delay > 0) expect((await shown())[PARTS[i]], `${PARTS[i]} before ${delay} ms`).toBe(false);
      await page.clock.runFor(1);
      at += 1;
      expect((await shown())[PARTS[i]], `${PARTS[i]} at ${delay} ms`).toBe(true);
    }

    const again = await summary('free-ride', { clock: true });
    await again.page.clock.runFor(100);
    expect((await again.shown()).numbers).toBe(false);
    await again.page.locator('.kicker').click();
    expect(await again.shown()).toEqual(allShown);
    await again.page.clock.runFor(20);
    const values = await again.page.locator('[data-figure] [data-value]').allTextContents();
    expect(values).toEqual(['14.0', '24:59', '46', '200']);
    expect(await again.page.locator('.part.at-rest').count()).toBe(PARTS.length);
    expect(errors).toEqual([]);
  });

  it('counts the numbers up, and in the scrolled story starts a part once it scrolls into view', async () => {
    const board = await summary('free-ride', { clock: true });
    await board.page.clock.runFor(450 + 400);
    const midway = Number(await board.page.locator('[data-figure="distance"] [data-value]').textContent());
    expect(midway).toBeGreaterThan(0);
    expect(midway).toBeLessThan(14);
    await board.page.clock.runFor(2000);
    expect(await board.page.locator('[data-figure="distance"] [data-value]').textContent()).toBe('14.0');

    const { page, shown, errors } = await summary('free-ride', { clock: true, size: { width: 800, height: 1000 } });
    // Steps of the page's clock, so that a slow machine takes more of its own time, not more of the page's.
    const stepUntil = async (part, step, steps) => {
      for (let i = 0; i < steps && !(await shown())[part]; i += 1) await page.clock.runFor(step);
      return (await shown())[part];
    };
    expect(await stepUntil('hero', 50, 20)).toBe(true);
    expect((await shown()).highlights).toBe(false);
    await page.locator('.pages').evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await page.clock.runFor(100);
    expect(await stepUntil('highlights', 60, 17)).toBe(true);
    expect(board.errors.concat(errors)).toEqual([]);
  });

  it('turns the ride story to power and cadence and back', async () => {
    const { page, errors } = await summary('free-ride');
    const story = page.locator('.ride-story');
    expect(await story.getByRole('img').getAttribute('aria-label')).toBe("Your ride's elevation along the road, coloured by the power zone ridden");
    expect(await story.locator('[data-pin]').evaluateAll((pins) => pins.map((p) => p.dataset.pin))).toEqual(['max', 'best5', 'climb']);
    await story.getByRole('button', { name: 'Power & cadence ›' }).click();
    expect(await story.locator('h2').textContent()).toContain('Power & cadence');
    const text = await story.innerText();
    for (const words of ['Normalised power', 'Max power', 'Avg cadence', 'Avg heart rate', 'Max heart rate', 'Power (W, left)', 'Cadence (rpm, right)', 'Elevation', 'Heart rate']) {
      expect(text).toContain(words);
    }
    expect(await story.getByRole('img').getAttribute('aria-label')).toBe('Power and cadence over the ride, with the elevation profile behind');
    await story.getByRole('button', { name: '‹ Your ride' }).click();
    expect(await story.locator('h2').textContent()).toContain('Your ride');

    const empty = await summary('no-samples');
    expect(await empty.page.locator('.ride-story button').count()).toBe(0);
    expect(await empty.page.locator('.ride-story').innerText()).toContain('Normalised power\n');
    expect(errors.concat(empty.errors)).toEqual([]);
  });

  it('shows everything at rest in history and with reduced motion', async () => {
    const free = fixture('free-ride');
    const report = {
      rideId: 11, uid: 'u-11', name: PARIS.name, startedAtUnixS: STARTED, finished: true, summary: free.summary, samples: free.samples,
      blocks: [], workout: null, ftpTest: null, ftpOffer: null, powerBests: free.power_bests,
    };
    const history = await summary(null, { mode: 'history', report, clock: true });
    expect(await history.shown()).toEqual(allShown);
    expect(await history.page.locator('[data-figure] [data-value]').allTextContents()).toEqual(['14.0', '24:59', '46', '200']);
    expect(await history.page.getByRole('button', { name: 'Back to your rides' }).count()).toBe(1);
    expect(await history.page.getByRole('button', { name: 'Close' }).count()).toBe(0);
    expect(await history.page.locator('.power-bests [data-title]').textContent()).toBe('Set 3 records');

    const reduced = await summary('free-ride', { reduced: true, clock: true });
    expect(await reduced.shown()).toEqual(allShown);
    expect(await reduced.page.locator('[data-figure="distance"] [data-value]').textContent()).toBe('14.0');
    expect(await reduced.page.locator('.power-bests [data-title]').textContent()).toBe('3 new records');
    expect(history.errors.concat(reduced.errors)).toEqual([]);
  });

  it("writes its numbers in the chosen language's way, the earned figures too", async () => {
    const numbers = { xp: 1250, cols: 266, boost_xp: 0, ride_ons: 0, capped: false, paused: false, rider_level_before: null, rider_level_after: null, rider_level_reached: null, unlocked: [], feat_items: [] };
    for (const [language, distance, xp, kg] of [['en', '14.0', '1,250', /\d\.\d W\/kg/], ['de', '14,0', '1.250', /\d,\d W\/kg/]]) {
      const { page, errors } = await summary('free-ride', { reduced: true, clock: true, withKit: true, language, replies: { ride_earned: { state: 'done', ...numbers }, progress_status: { state: 'hidden' } } });
      try {
        expect(await page.locator('[data-figure="distance"] [data-value]').textContent()).toBe(distance);
        await expect.poll(() => page.locator('[data-earned="done"]').count()).toBe(1);
        await page.clock.runFor(1400);
        expect(await page.getByTestId('earned-xp').locator('strong').innerText()).toBe(xp);
        expect(await page.locator('[data-part="numbers"]').innerText()).toMatch(kg);
        await shot(page, `numbers-${language}`);
        expect(errors).toEqual([]);
      } finally {
        await page.evaluate(async () => (await harness.module('core/locale.svelte.js')).setLanguage('en'));
      }
    }
  });

  it("keeps the story's pin labels inside the card, at the ride's ends too", async () => {
    const free = fixture('free-ride');
    // The best power in the first second and the top of the climb in the last.
    const samples = free.samples.map((sample, i) => ({ ...sample, power_w: i === 0 ? 900 : sample.power_w, elevation_m: i === free.samples.length - 1 ? 400 : sample.elevation_m }));
    const { page } = await summary('free-ride', { reduced: true, clock: true, finished: { samples, summary: { ...free.summary, max_power_w: 900 } } });
    const card = await page.locator('[data-part="story"]').boundingBox();
    const labels = await page.locator('[data-part="story"] .pin-label').all();
    await page.locator('[data-part="story"]').screenshot({ path: path.join(webDir, 'test-results', 'ride-summary-story-pins.png') });
    expect(labels.length).toBeGreaterThan(0);
    for (const label of labels) {
      const box = await label.boundingBox();
      expect(box.x, await label.innerText()).toBeGreaterThanOrEqual(card.x);
      expect(box.x + box.width, await label.innerText()).toBeLessThanOrEqual(card.x + card.width);
    }
  });

  it('with the kit cards: counting twice, then the figures of the done count; "See it in Kit" sets the focus', async () => {
    const numbers = { xp: 320, cols: 90, boost_xp: 0, ride_ons: 2, capped: false, paused: false, rider_level_before: 2, rider_level_after: 2, rider_level_reached: null, unlocked: [], feat_items: ['jersey-nocturne'] };
    const answers = [{ state: 'counting', ...numbers }, { state: 'counting', ...numbers }, { state: 'done', ...numbers }];
    const { page, errors, calls } = await summary('free-ride', { clock: true, withKit: true, replies: { progress_status: { state: 'hidden' } }, handlers: { ride_earned: async () => answers.shift() ?? { state: 'done', ...numbers } } });
    await expect.poll(() => page.locator('[data-earned="counting"]').count()).toBe(1);
    expect(await page.locator('[data-earned]').innerText()).toContain('Counting…');
    expect(await page.getByTestId('earned-kit').count()).toBe(0);
    await page.clock.runFor(1500);
    await expect.poll(() => page.locator('[data-earned="counting"]').count()).toBe(1);
    await page.clock.runFor(1500);
    await expect.poll(() => page.locator('[data-earned="done"]').count()).toBe(1);
    await page.clock.runFor(1400);
    expect(await page.getByTestId('earned-xp').innerText()).toContain('320');
    await page.getByRole('button', { name: 'See it in Kit' }).click();
    expect(await page.evaluate(() => window.app.navigation.kitFocus)).toBe('jersey-nocturne');
    expect((await calls('onKit')).map((c) => c.args)).toEqual([['jersey-nocturne']]);
    expect(errors).toEqual([]);
  });

  it('with the kit cards, a still-open count shows its figures and its line', async () => {
    const numbers = { xp: 50, cols: 10, boost_xp: 5, ride_ons: 0, capped: true, paused: false, rider_level_before: null, rider_level_after: null, rider_level_reached: null, unlocked: [], feat_items: [] };
    const { page } = await summary('free-ride', { clock: true, withKit: true, replies: { ride_earned: { state: 'still_counting', ...numbers }, progress_status: { state: 'hidden' } } });
    await expect.poll(() => page.locator('[data-earned="still_counting"]').count()).toBe(1);
    await page.clock.runFor(1400);
    const text = await page.locator('[data-earned]').innerText();
    for (const line of ['Experience', '+5 from Cheers', 'Daily earning limit reached', 'Still counting — your balance in the hub will catch up']) expect(text).toContain(line);
    expect(text).not.toContain('Counting…');
  });

  it('asks ride_earned again while it is counting; an error counts as none', async () => {
    const answers = [{ state: 'counting' }, { state: 'still_counting' }, { state: 'done' }];
    const { page, fake, errors } = await summary('free-ride', { clock: true, handlers: { ride_earned: async () => answers.shift() ?? { state: 'done' } } });
    await expect.poll(async () => (await fake.callsOf('ride_earned')).length).toBe(1);
    await expect.poll(() => page.locator('[data-earned="counting"]').count()).toBe(1);
    expect(await page.locator('[data-earned]').textContent()).toContain('Counting…');
    await page.clock.runFor(1500);
    await expect.poll(() => page.locator('[data-earned="still_counting"]').count()).toBe(1);
    expect(await page.locator('[data-earned]').textContent()).toContain('Still counting — your balance in the hub will catch up');
    await page.clock.runFor(5000);
    await expect.poll(async () => (await fake.callsOf('ride_earned')).length).toBe(2);
    await page.clock.runFor(5000);
    expect((await fake.callsOf('ride_earned')).length).toBe(2);

    const failing = await summary('free-ride', { clock: true, replies: { ride_earned: reply.fail('The directory is unreachable.') } });
    await expect.poll(async () => (await failing.fake.callsOf('ride_earned')).length).toBe(1);
    await failing.page.clock.runFor(6000);
    expect((await failing.fake.callsOf('ride_earned')).length).toBe(1);
    expect(await failing.page.locator('[data-earned]').count()).toBe(0);
    expect(errors.concat(failing.errors)).toEqual([]);
    fake.verify();
  });

  it('shows only the empty text and Done for a report without a summary', async () => {
    const { page, errors, calls } = await summary(null, { mode: 'history', report: { rideId: 4, uid: 'u-4', name: 'Arena', startedAtUnixS: STARTED, finished: false, summary: null, samples: [], blocks: [] } });
    expect((await page.locator('.ride-summary').innerText()).split('\n').map((l) => l.trim()).filter(Boolean)).toEqual(['Ride summary', 'No ride recorded yet.', 'Done']);
    await page.getByRole('button', { name: 'Done' }).click();
    expect(await calls('onDone')).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it('renders a ride without samples with dashes and no console error', async () => {
    const { page, errors, fake } = await summary('no-samples', { route: BERLIN });
    await page.locator('.kicker').click();
    expect(await page.locator('[data-figure] [data-value]').allTextContents()).toEqual(['0.0', '0:00', '0', '–']);
    expect(await page.locator('[data-figure="power"] [data-line]').count()).toBe(0);
    expect(await page.locator('.power-chart, .empty').first().textContent()).toContain('No samples were recorded for this ride.');
    expect(await page.locator('.time-in-zone').count()).toBe(0);
    // Nothing was ridden: no highlight, no bests to show.
    expect(await page.locator('.highlights, .power-bests').count()).toBe(0);
    await shot(page, 'no-samples-board');
    expect(errors).toEqual([]);
    fake.verify();
  });

  it('uses, undoes and leaves the FTP the ramp test found', async () => {
    const { page, fake, errors, calls } = await summary('ramp-valid', { workout: RAMP, route: BERLIN });
    await page.locator('.kicker').click();
    const card = page.locator('.ftp-card');
    expect(await card.locator('[data-change]').textContent()).toBe('+44 W · +19%');
    expect(await card.locator('[data-caution]').innerText()).toBe('That is a big change.\nA first test on a new trainer often moves it a long way.');
    expect(await card.locator('.effort').textContent()).toBe(
      '75% of your best minute, 365 W. your cadence fell under 50 rpm, from your next ride; this ride stays at 230 W.',
    );
    expect(await page.locator('.workout-story').innerText()).toContain('Ramp blocks');
    await card.getByRole('button', { name: 'Use 274 W' }).click();
    expect(await card.innerText()).toContain('Your FTP is now 274 W, from your next ride.');
    expect(await card.locator('b').textContent()).toBe('274 W');
    expect(await page.evaluate(() => [app.settings.ftpW, app.settings.ftpFrom])).toEqual([274, { rideId: 13, protocol: 'ramp', startedAtUnixS: STARTED }]);
    await card.getByRole('button', { name: 'Undo' }).click();
    expect(await card.innerText()).toContain('You kept 230 W.');
    expect(await page.evaluate(() => [app.settings.ftpW, app.settings.ftpFrom, app.settings.ftpSetByRider])).toEqual([250, null, true]);
    await page.getByRole('button', { name: 'Done', exact: true }).click();
    await expect.poll(async () => (await fake.callsOf('record_ftp_offer')).map((c) => c.args.offer)).toEqual(['used', 'kept']);
    expect(await calls('onDone')).toHaveLength(1);

    // Undecided, Done records kept; a failure of the command shows in the card.
    const undecided = await summary('ramp-valid', { workout: RAMP, replies: { record_ftp_offer: reply.fail('The ride store is busy.') } });
    await undecided.page.locator('.kicker').click();
    await undecided.page.getByRole('button', { name: 'Keep 230 W' }).click();
    await expect.poll(() => undecided.page.locator('.ftp-card [role="alert"]').textContent()).toBe('The ride store is busy.');
    const leaving = await summary('ramp-valid', { workout: RAMP });
    await leaving.page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(async () => (await leaving.fake.callsOf('record_ftp_offer')).map((c) => c.args)).toEqual([{ ride_id: 13, offer: 'kept' }]);

    const invalid = await summary('ramp-invalid', { workout: RAMP });
    await invalid.page.locator('.kicker').click();
    const invalidLines = (await invalid.page.locator('.ftp-card').innerText()).split('\n').filter(Boolean);
    expect(invalidLines).toEqual([
      'NO FTP FROM THIS RIDE',
      'The trainer lost its grip on the target mid-ramp, so nothing it read afterwards can be trusted.',
      'Your FTP stays 230 W. The ride and its power are saved as usual.',
    ]);
    // Without a valid outcome the steps entered count, and there is no best minute.
    const invalidFigures = await invalid.page.locator('.workout-story .figures').innerText();
    expect(invalidFigures.split('\n').slice(2)).toEqual(['5', 'Ramp blocks', '225 W', 'Last full block', '–', 'Best minute']);
    await invalid.page.getByRole('button', { name: 'Done', exact: true }).click();
    expect(await invalid.fake.callsOf('record_ftp_offer')).toEqual([]);
    expect(errors.concat(undecided.errors, leaving.errors, invalid.errors)).toEqual([]);
  });

  it.each([
    // ridden W, found W, change line, caution's second line, best minute W, end
    [200, 240, '+40 W · +20%', 'A first test on a new trainer often moves it a long way.', 320, 'cadence_collapse'],
    [200, 228, '+28 W · +14%', null, 304, 'stopped'],
    [200, 230, '+30 W · +15%', 'A first test on a new trainer often moves it a long way.', 307, 'ride_ended'],
    [200, 170, '\u221230 W · \u221215%', 'A first test on a new trainer often moves it a long way.', 227, 'cadence_collapse'],
    [200, 225, '+25 W · +13%', null, 300, 'done'],
    [150, 210, '+60 W · +40%', 'Your FTP was the 150 W default, never one you set, so a first test often moves it a long way.', 280, 'stopped'],
  ])('offers the FTP a ramp test found: ridden %s W, found %s W', async (ridden, found, change, caution, bestW, end) => {
    const { page, errors } = await summary('ramp-valid', {
      workout: { ...RAMP, rider_ftp_w: ridden },
      defaultFtp: ridden === 150,
      finished: { ftp_test: { kind: 'valid', protocol: 'ramp', ftp_w: found, effort: { mean_w: bestW, over_s: 60 }, detail: { kind: 'ramp', ramp_blocks: 9, highest_target_w: 375, end } } },
    });
    await page.locator('.kicker').click();
    const card = page.locator('.ftp-card');
    expect(await card.locator('h2').innerText()).toBe('YOUR NEW FTP');
    const line = card.locator('[data-change]');
    expect(await line.textContent()).toBe(change);
    expect(await line.getAttribute('class')).toContain(found >= ridden ? 'up' : 'down');
    expect(await card.locator('s').textContent()).toBe(`${ridden} W`);
    if (caution === null) expect(await card.locator('[data-caution]').count()).toBe(0);
    else expect(await card.locator('[data-caution]').innerText()).toBe(`That is a big change.\n${caution}`);
    const ends = { done: "you pressed I'm done", stopped: 'you stopped pedalling', ride_ended: 'the ride ended', cadence_collapse: 'your cadence fell under 50 rpm' };
    expect(await card.locator('.effort').textContent()).toBe(`75% of your best minute, ${bestW} W. ${ends[end]}, from your next ride; this ride stays at ${ridden} W.`);
    expect(await card.getByRole('button').allInnerTexts()).toEqual([`Use ${found} W`, `Keep ${ridden} W`]);
    // The ramp figures stand in place of the intensity.
    const figures = await page.locator('.workout-story .figures').innerText();
    expect(figures).toContain(`9\nRamp blocks`);
    expect(figures).toContain('350 W\nLast full block');
    expect(figures).toContain(`${bestW} W\nBest minute`);
    expect(figures).not.toContain('Intensity');
    if (found === 240) {
      await env.screenshot(page, 'ride-summary-ftp-card-offer');
    }
    expect(errors).toEqual([]);
  });

  it('puts a never-set default back on Undo', async () => {
    const { page, fake, errors } = await summary('ramp-valid', {
      workout: { ...RAMP, rider_ftp_w: 150 },
      defaultFtp: true,
      finished: { ftp_test: { kind: 'valid', protocol: 'ramp', ftp_w: 210, effort: { mean_w: 280, over_s: 60 }, detail: { kind: 'ramp', ramp_blocks: 9, highest_target_w: 375, end: 'done' } } },
    });
    await page.locator('.kicker').click();
    const settings = () => page.evaluate(() => [app.settings.ftpW, app.settings.ftpFrom, app.settings.ftpSetByRider]);
    expect(await settings()).toEqual([150, null, false]);
    const card = page.locator('.ftp-card');
    await card.getByRole('button', { name: 'Use 210 W' }).click();
    expect(await settings()).toEqual([210, { rideId: 13, protocol: 'ramp', startedAtUnixS: STARTED }, true]);
    await card.getByRole('button', { name: 'Undo' }).click();
    expect(await card.innerText()).toContain('You kept 150 W.');
    expect(await settings()).toEqual([150, null, false]);
    await expect.poll(async () => (await fake.callsOf('record_ftp_offer')).map((c) => c.args)).toEqual([
      { ride_id: 13, offer: 'used' },
      { ride_id: 13, offer: 'kept' },
    ]);
    expect(errors).toEqual([]);
  });

  it('shows a TCX path as text, and deletes a past ride after asking', async () => {
    const free = fixture('free-ride');
    const report = {
      rideId: 11, uid: 'u-11', name: PARIS.name, startedAtUnixS: STARTED, finished: true, summary: free.summary, samples: free.samples,
      blocks: [], workout: null, ftpTest: null, ftpOffer: null, powerBests: free.power_bests,
    };
    let deletes = 0;
    const { page, fake, errors, calls } = await summary(null, {
      mode: 'history',
      report,
      replies: { save_tcx: '/home/rider/<b>bold</b> & co.tcx' },
      handlers: { delete_ride_everywhere: async () => (++deletes === 1 ? reply.fail('The directory said no.') : { directory_pending: true }) },
    });
    await page.getByRole('button', { name: 'Export TCX' }).click();
    const saved = page.locator('[data-outcome="saved"]');
    await expect.poll(() => saved.textContent()).toBe('Saved to /home/rider/<b>bold</b> & co.tcx');
    expect(await saved.locator('code').textContent()).toBe('/home/rider/<b>bold</b> & co.tcx');
    expect(await saved.locator('b').count()).toBe(0);
    await saved.scrollIntoViewIfNeeded();
    await shot(page, 'tcx-path-with-markup');

    await page.getByRole('button', { name: 'Delete this ride' }).click();
    expect(await page.locator('.delete-ride .question').textContent()).toBe('Delete this ride from this machine and your account? It cannot be undone.');
    await page.getByRole('button', { name: 'Keep it' }).click();
    expect(await page.locator('.delete-ride .question').count()).toBe(0);
    await page.getByRole('button', { name: 'Delete this ride' }).click();
    await page.getByRole('button', { name: 'Delete everywhere' }).click();
    await expect.poll(() => page.locator('.delete-ride [role="alert"]').textContent()).toBe('The ride could not be deleted: The directory said no.');
    await page.getByRole('button', { name: 'Delete this ride' }).click();
    await page.getByRole('button', { name: 'Delete everywhere' }).click();
    await expect.poll(async () => (await calls('onDelete')).map((c) => c.args)).toEqual([['u-11', true]]);
    expect((await fake.callsOf('delete_ride_everywhere')).map((c) => c.args)).toEqual([{ uid: 'u-11' }, { uid: 'u-11' }]);

    // Just finished without a recorded ride: nothing to export.
    const unrecorded = await summary('free-ride');
    await unrecorded.page.evaluate(() => (app.ride.rideId = null));
    await unrecorded.page.getByRole('button', { name: 'Export TCX' }).click();
    expect(await unrecorded.page.locator('[data-outcome]').textContent()).toBe('this ride has not been recorded');
    expect(await unrecorded.fake.callsOf('save_tcx')).toEqual([]);
    expect(errors.concat(unrecorded.errors)).toEqual([]);
    fake.verify();
  });

  it('lays out free ride, workout and ramp test summaries on the board, scrolled and swiped', async () => {
    const cases = [
      ['free-ride', { route: PARIS }],
      ['workout', { route: BERLIN, workout: WORKOUT }],
      ['ramp-valid', { route: BERLIN, workout: RAMP }],
    ];
    const sizes = [
      ['board', { width: 1280, height: 800 }],
      ['scrolled', { width: 800, height: 1000 }],
      ['swiped', { width: 900, height: 450 }],
    ];
    for (const [name, options] of cases) {
      for (const [layout, size] of sizes) {
        const { page, errors } = await summary(name, { ...options, size, replies: { ride_earned: { state: 'still_counting' } } });
        expect(await page.locator('.ride-summary').getAttribute('data-layout')).toBe(layout);
        await page.locator('.kicker').click();
        await shot(page, `${name}-${layout}`);
        if (layout === 'swiped') {
          // The second page, as after one swipe.
          await page.locator('.pages').evaluate((el) => el.scrollTo({ left: el.querySelector('.story').offsetLeft, behavior: 'instant' }));
          await shot(page, `${name}-${layout}-2`);
        }
        expect(errors).toEqual([]);
      }
    }
  });
});
