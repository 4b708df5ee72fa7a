import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { afterTasks, sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
// The one browser context is shared, so the time zone is set on the file's page alone.
const shared = sharedHarness(env, {
  setup: async (page) => (await page.context().newCDPSession(page)).send('Emulation.setTimezoneOverride', { timezoneId: 'Europe/Berlin' }),
});

const fixture = (name) => JSON.parse(fs.readFileSync(new URL(`../fixtures/rides/${name}.json`, import.meta.url), 'utf8'));
const LIST = fixture('list-your-rides');
const REPORTS = Object.fromEntries(['free', 'directory', 'ramp', 'no-totals'].map((name) => [name, fixture(`ride-report-${name}`)]));
// Wednesday 18 March 2026, noon in Berlin.
const NOW = new Date('2026-03-18T12:00:00+01:00');

// The report of any listed ride: a checked-in reply when there is one, else one made from its row.
function reportOf({ ride_id, uid }) {
  const found = Object.values(REPORTS).find((r) => (ride_id !== null ? r.row.on_this_machine && r.row.id === ride_id : r.row.uid === uid));
  if (found) return found;
  const row = LIST.rides.find((r) => (ride_id !== null ? r.on_this_machine && r.id === ride_id : r.uid === uid));
  return row ? { ...REPORTS.free, row } : reply.fail(`no ride with id ${ride_id}`);
}

async function room({ size = { width: 1280, height: 800 }, list = LIST, replies = {}, handlers = {}, dialogPath = null, period = 'week', reducedMotion = 'no-preference', runClock = false } = {}) {
  // A stopped clock unless the test runs it by hand.
  const { page, fake, errors } = await shared.open({
    viewport: size,
    reducedMotion,
    clock: runClock ? { install: NOW } : { fixed: NOW },
    replies: { list_your_rides: list, list_rides: [], list_routes: [], save_tcx: '/home/rider/rides/loisach.tcx', ...replies },
    handlers: { ride_report: async (args) => reportOf(args), ...handlers },
    dialogPath,
  });
  await page.evaluate(async (period) => {
    const { AppState } = await harness.module('core/app-state.svelte.js');
    const { createSettingsStore } = await harness.module('core/settings.svelte.js');
    const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
    app.navigation.screen = 'rides';
    app.navigation.ridesPeriod = period;
    window.app = app;
    await harness.mount('./RidesFrame.svelte', { app });
  }, period);
  return { page, fake, errors };
}

const rows = (page) => page.getByTestId('ride-list').locator('.ride-row');
const row = (page, key) => page.locator(`.ride-row[data-key="${key}"]`);
const panel = (page) => page.getByTestId('report-panel');
const appValue = (page, path) => page.evaluate((p) => p.split('.').reduce((v, k) => v[k], window.app), path);
const reportCalls = async (fake) => (await fake.callsOf('ride_report')).map((c) => c.args);
const period = (page, value) => page.locator(`.period[data-period="${value}"]`).click();
const settle = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity));

describe('layouts', () => {
  it('999 px wide: the sheet layout; nothing picked by itself, a pick opens the sheet', async () => {
    const { page, fake } = await room({ size: { width: 999, height: 900 } });
    await rows(page).first().waitFor();
    expect(await panel(page).getAttribute('data-state')).toBe('closed');
    expect(await reportCalls(fake)).toEqual([]);
    await row(page, '14').click();
    await expect.poll(() => panel(page).getAttribute('data-state')).toBe('open');
    expect(await appValue(page, 'navigation.rideSheetOpen')).toBe(true);
    await panel(page).locator('.panel-body').waitFor();
    await settle(page);
    await env.screenshot(page, 'rides-room-sheet-800x900', { animations: 'allow' }).catch(() => {});
    await page.setViewportSize({ width: 800, height: 900 });
    await settle(page);
    await env.screenshot(page, 'rides-room-sheet-800x900', { animations: 'allow' });
  });

  it('1000 × 600: halves with the period\'s first ride picked; arrows move the pick but not out of text fields', async () => {
    const { page, fake } = await room({ size: { width: 1000, height: 600 } });
    await expect.poll(() => panel(page).getAttribute('data-state')).toBe('halves');
    await expect.poll(() => page.locator('.ride-row.selected').getAttribute('data-key')).toBe('14');
    expect(await reportCalls(fake)).toEqual([{ ride_id: 14, uid: null }]);
    const keys = await rows(page).evaluateAll((els) => els.map((el) => el.dataset.key));
    await page.keyboard.press('ArrowUp');
    expect(await page.locator('.ride-row.current').getAttribute('data-key')).toBe('14');
    for (let i = 0; i < keys.length + 1; i += 1) await page.keyboard.press('ArrowDown');
    await expect.poll(() => page.locator('.ride-row.current').getAttribute('data-key')).toBe(keys.at(-1));
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.id = 'typing';
      document.body.append(input);
      input.focus();
    });
    await page.keyboard.press('ArrowUp');
    expect(await page.locator('.ride-row.current').getAttribute('data-key')).toBe(keys.at(-1));
  });

  it('halves at 1280 × 800, the totals of "year" with its bars, and a full report', async () => {
    const { page, fake } = await room({ period: 'year', reducedMotion: 'reduce' });
    await panel(page).locator('.panel-body').waitFor();
    await settle(page);
    await env.screenshot(page, 'rides-room-halves-1280x800', { animations: 'allow' });
    const bars = page.getByTestId('totals-card').locator('.bucket');
    expect(await bars.count()).toBe(12);
    expect(await page.getByTestId('totals-card').locator('.chart-head').textContent()).toBe('Ride time per month');
    expect(await bars.nth(2).getAttribute('class')).toContain('current');
    expect(await bars.nth(5).getAttribute('class')).toContain('future');
    await env.screenshot(page.getByTestId('totals-card'), 'rides-room-totals-year');
    await page.getByTestId('full-summary').click();
    await page.locator('.ride-summary[data-mode="history"]').waitFor();
    expect(await appValue(page, 'navigation.openRideId')).toBe(14);
    // The panel's ready report serves the full report.
    expect(await reportCalls(fake)).toHaveLength(1);
    await settle(page);
    await env.screenshot(page, 'rides-room-full-report', { animations: 'allow' });
  });
});

describe('list', () => {
  it('hides short starts with a count; "Show them" lists them and the totals still leave them out', async () => {
    // Reduced motion: the totals stand at once instead of counting up on a stopped clock.
    const { page } = await room({ reducedMotion: 'reduce' });
    await rows(page).first().waitFor();
    expect(await page.getByTestId('short-note').textContent()).toContain('3 starts under a minute are hidden.');
    const countOf = () => page.locator('.total[data-field="count"] .value').textContent();
    await expect.poll(countOf).toBe('4');
    const before = await rows(page).count();
    await page.getByRole('button', { name: 'Show them' }).click();
    expect(await rows(page).count()).toBe(before + 3);
    expect(await page.getByTestId('short-note').count()).toBe(0);
    expect(await countOf()).toBe('4');
  });

  it('the totals count up over 1100 ms but for the ride time; with reduced motion they stand at once', async () => {
    const { page } = await room({ runClock: true });
    await page.clock.runFor(50);
    const figure = (field) => page.locator(`.total[data-field="${field}"] .value`).textContent();
    await expect.poll(() => figure('timeS')).toBe('2h 54');
    const early = await figure('distanceM');
    await page.clock.runFor(1200);
    expect([early === '84 km', await figure('count'), await figure('distanceM')]).toEqual([false, '4', '84 km']);
    const still = await room({ reducedMotion: 'reduce', runClock: true });
    await expect.poll(() => still.page.locator('.total[data-field="distanceM"] .value').textContent()).toBe('84 km');
  });

  it('"all" with every ride a hidden short start reads "No rides this year yet."', async () => {
    const shorts = LIST.rides.filter((r) => !r.finished && (r.summary === null || r.summary.duration_s < 60));
    const { page } = await room({ period: 'all', list: { ...LIST, rides: shorts } });
    expect(await page.getByTestId('empty-period').first().textContent()).toBe('No rides this year yet.');
  });

  it('kinds: an outdoor directory ride carries "Outdoor", an outdoor ramp test "Ramp test"', async () => {
    const { page } = await room();
    await rows(page).first().waitFor();
    expect(await row(page, 'dir-outdoor-1').locator('.tag').first().textContent()).toBe('Outdoor');
    expect(await row(page, 'dir-ramp-1').locator('.tag').first().textContent()).toBe('Ramp test');
    expect(await row(page, 'dir-ramp-1').locator('.detail').textContent()).toBe('251 W · used');
  });

  it('"month" groups the week before under "Last week"', async () => {
    const { page } = await room({ period: 'month' });
    await rows(page).first().waitFor();
    expect(await page.locator('.group-name').allTextContents()).toEqual(['This week', 'Last week', 'Week of 2 Mar']);
  });

  it('the empty room shows the hero', async () => {
    const { page } = await room({ list: { rides: [], directory_loaded: true, outdoor_uids: [] } });
    await page.getByTestId('empty-hero').waitFor();
    await env.screenshot(page, 'rides-room-empty-hero');
    await page.getByRole('button', { name: 'Pick a road →' }).click();
    expect(await appValue(page, 'navigation.screen')).toBe('roads');
  });
});

describe('import', () => {
  const importWith = async (answer, dialogPath = '/home/rider/ride.fit') => {
    const setup = await room({ dialogPath, replies: { import_ride: answer } });
    await rows(setup.page).first().waitFor();
    await setup.page.getByTestId('import-ride').click();
    return setup;
  };

  it('an already-imported file says so and reloads the list', async () => {
    const { page, fake } = await importWith({ uid: 'dir-outdoor-1', created: false });
    await expect.poll(() => page.locator('[data-note="again"]').textContent()).toBe('That ride was already imported.');
    expect((await fake.callsOf('list_your_rides')).length).toBe(2);
    const dialog = (await fake.callsOf('dialog.open'))[0].args.options;
    expect([dialog.title, dialog.filters[0].name]).toEqual(['Import a ride', 'FIT, TCX, GPX']);
  });

  it.each([
    ['unsupported_format', 'Only FIT, TCX and GPX files can be imported.'],
    ['malformed_file', 'That file could not be read as a ride.'],
    ['no_samples', 'That file holds no ride.'],
    ['too_large', 'That file is too large to import.'],
    ['unreadable_file', 'That file could not be opened.'],
    ['sign_in', 'Sign in to import a ride.'],
    ['unreachable', 'Your account could not be reached. Try again in a moment.'],
    ['unreadable_answer', 'That ride could not be imported.'],
    ['the disk caught fire', 'That ride could not be imported.'],
  ])('the failure %s', async (code, text) => {
    const { page, fake } = await importWith(reply.fail(code));
    await expect.poll(() => page.locator('[data-note="error"]').textContent()).toBe(text);
    expect((await fake.callsOf('list_your_rides')).length).toBe(1);
  });

  it('a cancelled dialog ends quietly; both buttons wait while importing', async () => {
    const { page, fake } = await importWith(null, null);
    await expect.poll(async () => (await fake.callsOf('dialog.open')).length).toBe(1);
    expect(await page.locator('.rides-note').count()).toBe(0);
    expect(await fake.callsOf('import_ride')).toEqual([]);
    const empty = await room({ dialogPath: '/x.fit', replies: { import_ride: reply.never() }, list: { rides: [], directory_loaded: true, outdoor_uids: [] } });
    await empty.page.getByTestId('empty-hero').waitFor();
    await empty.page.getByTestId('import-ride').first().click();
    await expect.poll(() => empty.page.getByTestId('import-ride').evaluateAll((els) => els.map((el) => el.disabled))).toEqual([true, true]);
  });
});

describe('delete', () => {
  const deleteFromPanel = async (page) => {
    await panel(page).getByRole('button', { name: 'Delete this ride' }).click();
    await panel(page).getByRole('button', { name: 'Delete everywhere' }).click();
  };

  it('in halves the next ride is picked, or the previous after the last; a pending directory shows its note', async () => {
    const { page } = await room({ period: 'month', replies: { delete_ride_everywhere: { directory_pending: true } } });
    await expect.poll(() => page.locator('.ride-row.current').getAttribute('data-key')).toBe('14');
    await deleteFromPanel(page);
    await expect.poll(() => page.locator('.ride-row.current').getAttribute('data-key')).toBe('dir-outdoor-1');
    expect(await row(page, '14').count()).toBe(0);
    expect(await page.locator('[data-note="delete-pending"]').textContent()).toBe('Deleted here. Your account is told as soon as it can be reached.');
    await row(page, '8').click();
    await expect.poll(() => panel(page).locator('.panel-content').getAttribute('data-key')).toBe('8');
    await deleteFromPanel(page);
    await expect.poll(() => page.locator('.ride-row.current').getAttribute('data-key')).toBe('9');
  });

  it('in the sheet the sheet closes; a failure says why', async () => {
    const { page } = await room({ size: { width: 800, height: 900 }, replies: { delete_ride_everywhere: reply.fail('the ride database is locked') } });
    await row(page, '14').click();
    await deleteFromPanel(page);
    await expect.poll(() => panel(page).locator('.delete-ride .failed').textContent()).toBe('The ride could not be deleted: the ride database is locked');
    const ok = await room({ size: { width: 800, height: 900 }, replies: { delete_ride_everywhere: { directory_pending: false } } });
    await row(ok.page, '14').click();
    await deleteFromPanel(ok.page);
    await expect.poll(() => panel(ok.page).getAttribute('data-state')).toBe('closed');
    expect(await appValue(ok.page, 'navigation.rideSheetOpen')).toBe(false);
    expect(await ok.page.locator('[data-note="delete-pending"]').count()).toBe(0);
  });
});

describe('panel', () => {
  it('only the newest report counts', async () => {
    let releaseFirst;
    const first = new Promise((resolve) => (releaseFirst = resolve));
    const { page, fake } = await room({
      handlers: {
        ride_report: async (args) => {
          if (args.ride_id === 14) await first;
          return reportOf(args);
        },
      },
    });
    await expect.poll(() => page.locator('.ride-row.current').getAttribute('data-key')).toBe('14');
    await row(page, 'dir-outdoor-1').click();
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    releaseFirst();
    // The late answer has reached the page, and the page has had tasks to take it.
    await expect.poll(() => fake.answered('ride_report')).toBe(2);
    await afterTasks(page);
    expect(await panel(page).locator('.panel-head .road').textContent()).toBe('Isar trail');
    expect(await panel(page).getAttribute('data-status')).toBe('ready');
  });

  it('a directory-only ride: no TCX, asked by uid, opened with id 0', async () => {
    const { page, fake } = await room({ size: { width: 800, height: 900 } });
    await row(page, 'dir-outdoor-1').click();
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    expect(await panel(page).getByRole('button', { name: 'Export TCX' }).count()).toBe(0);
    expect(await panel(page).locator('.kind-label').textContent()).toBe('Outdoor ride');
    expect(await reportCalls(fake)).toEqual([{ ride_id: null, uid: 'dir-outdoor-1' }]);
    await page.getByTestId('full-summary').click();
    expect([await appValue(page, 'navigation.openRideId'), await appValue(page, 'navigation.openRideUid')]).toEqual([0, 'dir-outdoor-1']);
  });

  it('a report without totals, and a failed report that is asked again when picked again', async () => {
    let fail = true;
    const { page, fake } = await room({
      period: 'all',
      handlers: { ride_report: async (args) => (args.ride_id === 9 && fail ? reply.fail('the ride database is locked') : reportOf(args)) },
    });
    await page.getByRole('button', { name: 'Show them' }).click();
    await row(page, '13').click();
    await expect.poll(() => panel(page).locator('.panel-empty').textContent()).toBe('No ride recorded yet.');
    await row(page, '9').click();
    await expect.poll(() => panel(page).locator('.panel-error').textContent()).toBe("This ride's summary could not be reached: the ride database is locked");
    fail = false;
    await row(page, '9').click();
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    expect((await reportCalls(fake)).filter((a) => a.ride_id === 9)).toHaveLength(2);
  });

  it('under reduced motion the panel switches without sliding', async () => {
    const { page } = await room({ reducedMotion: 'reduce' });
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    await row(page, 'dir-outdoor-1').click();
    expect(await panel(page).locator('.panel-content').getAttribute('data-key')).toBe('dir-outdoor-1');
    expect(await panel(page).locator('.panel-content').evaluate((el) => el.getAnimations().length)).toBe(0);
  });

  it('in halves the panel slides to the next ride', async () => {
    const { page } = await room();
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    await row(page, 'dir-outdoor-1').click();
    expect(await panel(page).locator('.panel-content').evaluate((el) => el.getAnimations().length)).toBeGreaterThan(0);
    await expect.poll(() => panel(page).locator('.panel-content').getAttribute('data-key')).toBe('dir-outdoor-1');
  });

  it('closing the full report restores the list\'s scroll position', async () => {
    const { page } = await room({ size: { width: 1000, height: 600 }, period: 'all' });
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    await page.evaluate(() => (document.querySelector('main.main').scrollTop = 240));
    const top = await page.evaluate(() => document.querySelector('main.main').scrollTop);
    expect(top).toBeGreaterThan(0);
    // A pointer click would first scroll the button into view and move the list itself.
    await page.getByTestId('full-summary').evaluate((el) => el.click());
    await page.locator('.ride-summary').waitFor();
    await page.evaluate(() => (document.querySelector('main.main').scrollTop = 0));
    await page.getByRole('button', { name: 'Back to your rides' }).click();
    await expect.poll(() => page.evaluate(() => document.querySelector('main.main').scrollTop)).toBe(top);
  });

  it('a TCX path holding markup shows as text in the code element', async () => {
    const { page } = await room({ replies: { save_tcx: '/tmp/<b>x</b>.tcx' } });
    await expect.poll(() => panel(page).getAttribute('data-status')).toBe('ready');
    await panel(page).getByRole('button', { name: 'Export TCX' }).click();
    const code = panel(page).locator('[data-outcome="saved"] code');
    await expect.poll(() => code.textContent()).toBe('/tmp/<b>x</b>.tcx');
    expect(await code.locator('b').count()).toBe(0);
  });
});
