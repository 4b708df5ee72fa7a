import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const FIRST_DAY = 20000;
const actual = Array.from({ length: 29 }, (_, i) => ({ day: FIRST_DAY + i, ctl: 30 + i * 0.6 + Math.sin(i / 3) * 2, planned: false }));
const forecast = Array.from({ length: 8 }, (_, i) => ({ day: FIRST_DAY + 32 + i * 4, ctl: 47 + i * 1.6, planned: true }));
const plan = (fitness = {}, extra = {}) => ({
  status: 'ready',
  cached: false,
  levels: { endurance: 4.2, tempo: 3.46, sweet_spot: 3.1, threshold: 12, vo2max: 2.2 },
  plan: {
    planned: true,
    fitness: { series: [...actual, ...forecast], ready_line: 58, on_track: 'behind', ...fitness },
    road_goal: { name: 'Gran Fondo', day: FIRST_DAY + 60 },
    fatigue: { light: 'amber', form: -6.4 },
  },
  ...extra,
});
const LIST = { rides: [], directory_loaded: true, outdoor_uids: [] };

async function room({ answer = plan(), screen = 'progress', from = 'rides', size = { width: 1400, height: 900 } } = {}) {
  const { page, fake, errors } = await shared.open({
    viewport: size,
    replies: { plan_state: answer, list_your_rides: LIST, list_rides: [], list_routes: [] },
  });
  await page.evaluate(
    async ({ screen, from }) => {
      const { AppState } = await harness.module('core/app-state.svelte.js');
      const { createSettingsStore } = await harness.module('core/settings.svelte.js');
      const app = new AppState({ store: createSettingsStore({}), bridge: true, desktop: true });
      if (screen === 'progress') app.navigation.openProgress(from);
      else app.navigation.screen = screen;
      window.app = app;
      await harness.mount('./RoomsFrame.svelte', { app });
    },
    { screen, from },
  );
  return { page, fake, errors };
}

const screen = (page) => page.getByTestId('screen-progress');
const appValue = (page, path) => page.evaluate((p) => p.split('.').reduce((v, k) => v[k], window.app), path);
const back = (page) => screen(page).locator('[data-room-back]');

describe('the progress room', () => {
  it('draws the chart, the verdict, the levels and fatigue, asking the plan once', async () => {
    const { page, fake, errors } = await room();
    await expect.poll(() => screen(page).getAttribute('data-state')).toBe('plan');
    const chart = page.getByTestId('progress-chart');
    await chart.waitFor();
    expect(await chart.getAttribute('aria-label')).toBe("Your fitness so far, and the plan's forecast to your goal");
    expect(await page.getByTestId('progress-first-day').textContent()).toBe('Oct 4');
    expect(await page.getByTestId('progress-last-day').textContent()).toBe('Dec 3');
    expect(await page.getByTestId('progress-today').textContent()).toBe('Today');
    expect(await page.getByTestId('progress-forecast').count()).toBe(1);
    expect(await page.getByTestId('progress-actual').count()).toBe(1);
    expect(await page.locator('.ready-label').textContent()).toBe('Ready');
    expect(await page.getByTestId('progress-verdict').textContent()).toMatch(/^\s*!\s*A little behind the plan\s*$/);
    expect(await page.getByTestId('level-tempo').getAttribute('aria-label')).toBe('Tempo level 3.5');
    expect(await page.getByTestId('level-tempo').locator('.fill').evaluate((el) => el.style.width)).toBe('34.6%');
    expect(await page.getByTestId('level-threshold').locator('.fill').evaluate((el) => el.style.width)).toBe('100%');
    expect(await page.getByTestId('level-sprint').getAttribute('aria-label')).toBe('No level yet');
    expect(await page.getByTestId('level-sprint').locator('.value').textContent()).toBe('–');
    expect(await page.getByTestId('progress-fatigue').locator('.lamp').getAttribute('data-light')).toBe('amber');
    expect(await page.getByTestId('progress-form').textContent()).toBe('Form -6.4');
    expect(await page.getByTestId('progress-cached').count()).toBe(0);
    await env.screenshot(page, 'progress-room-1400x900');
    expect(await fake.callsOf('plan_state')).toHaveLength(1);
    expect(errors).toEqual([]);
  });

  it.each([
    ['waiting', reply.never(), 'Loading your road'],
    ['unavailable', { status: 'unavailable' }, 'Your progress is not available right now.'],
    ['failing', reply.fail('the plan is gone'), 'Your progress is not available right now.'],
    ['local', { status: 'local' }, 'Progress needs an account.'],
  ])('shows the %s state in words', async (_, answer, text) => {
    const { page } = await room({ answer });
    await expect.poll(() => screen(page).locator('.status').textContent()).toBe(text);
    expect(await page.getByTestId('progress-chart').count()).toBe(0);
  });

  it('offers a goal without a plan, and the button opens the goal chapter', async () => {
    const { page } = await room({ answer: { status: 'ready', cached: false, levels: {}, plan: { planned: false } } });
    const empty = page.getByTestId('progress-empty');
    await expect.poll(() => empty.locator('h2').textContent()).toBe('Set a goal to see your road');
    expect(await empty.locator('p').textContent()).toBe('A goal gives your training a direction, and this page a line to follow.');
    const before = await appValue(page, 'onboarding.goalChapterRequests');
    await page.getByTestId('progress-set-goal').click();
    expect(await appValue(page, 'onboarding.goalChapterRequests')).toBe(before + 1);
  });

  it('notes a cached answer; one point shows the verdict, levels and fatigue without a chart', async () => {
    const { page } = await room({ answer: plan({ series: [{ day: FIRST_DAY, ctl: 30, planned: false }], on_track: null }, { cached: true }) });
    await expect.poll(() => page.getByTestId('progress-cached').textContent()).toBe("Showing what you saw last time. You're offline.");
    expect(await page.getByTestId('progress-chart').count()).toBe(0);
    expect(await page.getByTestId('progress-verdict').textContent()).toMatch(/^\s*Ride a few days and your verdict appears here\s*$/);
    expect(await page.locator('[data-testid^="level-"]').count()).toBe(7);
    expect(await page.getByTestId('progress-fatigue').isVisible()).toBe(true);
  });

  it('puts "Today" at the first planned point of a planned-only series', async () => {
    const { page } = await room({ answer: plan({ series: forecast, ready_line: null }), size: { width: 700, height: 900 } });
    await page.getByTestId('progress-chart').waitFor();
    expect(await page.getByTestId('progress-actual').count()).toBe(0);
    const d = await page.getByTestId('progress-forecast').getAttribute('d');
    expect(d.startsWith('M8 ')).toBe(true);
    expect(await page.getByTestId('progress-today').getAttribute('x')).toBe('28');
    expect(await page.locator('.ready-label').count()).toBe(0);
    await env.screenshot(page, 'progress-room-700x900');
  });

  it('returns from the rides room\'s "Progress" to the rides room', async () => {
    const { page } = await room({ screen: 'rides' });
    await page.getByRole('button', { name: 'Progress' }).click();
    await expect.poll(() => back(page).textContent()).toBe('← Your rides');
    await back(page).click();
    expect(await appValue(page, 'navigation.screen')).toBe('rides');
  });

  it.each([
    ['hub', '← Hub'],
    ['rides', '← Your rides'],
    ['rider', '← Your rides'],
  ])('opened from %s, the back chip reads %s and returns there', async (from, label) => {
    const { page } = await room({ from });
    await expect.poll(() => back(page).textContent()).toBe(label);
    await back(page).click();
    expect(await appValue(page, 'navigation.screen')).toBe(from);
  });
});
