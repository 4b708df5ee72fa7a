// What a new rider meets in the page's frame, with the demo's one ridable road: the workouts
// room's road and start.
import fs from 'node:fs';
import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { ADMITTED, ROUTES, openFrame, toHub } from '../support/frame-core.js';

const env = useBrowser();
const LIBRARY = JSON.parse(fs.readFileSync(new URL('../fixtures/workouts/list-workouts.json', import.meta.url), 'utf8'));
const DEMO_HILL = { ...ROUTES[0], id: 'demo-hill', name: 'Demo Hill' };
// The demo's second road is granted but has no world of its own to ride.
const DEMO_ARENA = { ...ROUTES[0], id: 'demo-arena', name: 'Demo Arena', has_world: false };
const DEMO = {
  list_routes: [DEMO_HILL, DEMO_ARENA],
  open_session: { ...ADMITTED, roads: [DEMO_HILL, DEMO_ARENA].map(({ id, name }) => ({ id, name, host: '127.0.0.1', port: 47930 })) },
  list_workouts: LIBRARY,
  held_devices: { trainer: { id: 'T1', name: 'Demo Trainer 1A2B', state: 'connected', capabilities: { hold_power: 'yes' } }, heart_rate_monitor: null, shifter: { id: 'S1', name: 'Zwift Click', state: 'connected', battery_pct: 80 } },
};
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');

async function toWorkouts(page) {
  await page.getByRole('button', { name: 'Something else' }).click();
  await page.getByTestId('something-else').getByRole('button', { name: /A workout/ }).click();
  await page.getByRole('button', { name: 'See all workouts' }).click();
  await page.clock.runFor(2000);
  await expect.poll(() => screenOf(page)).toBe('workouts');
}

async function demoHub(viewport) {
  const opened = await openFrame(env, { replies: DEMO, viewport });
  await toHub(opened.page);
  return opened;
}

// Whether the element lies wholly inside the window, as a rider sees it without scrolling.
const inView = (locator) =>
  locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth;
  });

describe('a new rider in the demo', () => {
  for (const viewport of [{ width: 1280, height: 720 }, { width: 1600, height: 1000 }]) {
    it(`picks a workout and can start it on the one road at ${viewport.width}×${viewport.height}`, async () => {
      const { page } = await demoHub(viewport);
      await toWorkouts(page);
      await page.getByTestId('workout-card').filter({ hasText: 'Sweet Spot Intervals' }).click();
      await expect.poll(() => page.getByTestId('workout-detail-name').textContent()).toBe('Sweet Spot Intervals');
      await page.clock.runFor(1500);
      await page.mouse.move(0, 0);
      await env.screenshot(page, `newcomer-workouts-${viewport.width}x${viewport.height}`);
      const start = page.getByTestId('workout-start');
      expect(await page.locator('.road-line').textContent()).toContain('Demo Hill ▾');
      expect(await start.isEnabled()).toBe(true);
      expect(await inView(start)).toBe(true);
      // The room itself does not scroll: the detail keeps its start while its blocks scroll.
      expect(await page.locator('main').evaluate((main) => main.scrollHeight <= main.clientHeight + 1)).toBe(true);
    });
  }
});

describe('the devices room of the demo', () => {
  it('puts units beside numbers only and says nothing of a Mac on Linux', async () => {
    const { page } = await demoHub({ width: 1600, height: 1000 });
    await page.getByTestId('device-cluster').click();
    await expect.poll(() => screenOf(page)).toBe('devices');
    await page.clock.runFor(1500);
    await env.screenshot(page, 'newcomer-devices-1600x1000');
    const tile = (role) => page.locator(`.tile[data-role="${role}"]`).innerText();
    expect((await tile('resistance')).replace(/\s+/g, ' ').trim()).toBe('Resistance ✓');
    const trouble = await page.locator('.trouble').innerText();
    expect(trouble).toContain('wake it by turning the cranks.');
    expect(trouble).not.toContain('Mac');
  });
});

describe('the settings room of the demo', () => {
  it('keeps its rail beside the pane, chevrons in sight, at 1600×1000', async () => {
    const { page } = await demoHub({ width: 1600, height: 1000 });
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => screenOf(page)).toBe('settings');
    await page.clock.runFor(1500);
    await env.screenshot(page, 'newcomer-settings-1600x1000');
    const pane = await page.locator('.settings section.pane').boundingBox();
    for (const chevron of await page.locator('.settings .rail .chevron').all()) {
      const box = await chevron.boundingBox();
      expect(box.x + box.width).toBeLessThanOrEqual(pane.x);
    }
  });
});

describe('a first short ride on the hub', () => {
  it('counts a 39 s ride as a minute, as the rides list does', async () => {
    const ride = { id: 1, uid: 'u-1', finished: true, started_at_unix_s: Date.parse('2025-03-05T06:00:00Z') / 1000, summary: { distance_m: 300, elevation_gain_m: 0, duration_s: 39 } };
    const opened = await openFrame(env, { replies: { ...DEMO, list_rides: [ride] }, viewport: { width: 1600, height: 1000 } });
    await toHub(opened.page);
    await opened.page.mouse.move(0, 0);
    await env.screenshot(opened.page, 'newcomer-hub-short-ride');
    const hub = await opened.page.getByTestId('hub').innerText();
    expect(hub).toContain('1 min');
    expect(hub).not.toContain('0 min');
  });
});
