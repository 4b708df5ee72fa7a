import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { openFrame } from '../support/frame-core.js';
import { collectErrors, pauseSoon } from '../support/page-setup.js';

const env = useBrowser();

async function harnessPage({ fake = false } = {}) {
  const page = await env.newPage();
  const core = fake ? await installFakeCore(page, { replies: {} }) : null;
  await page.clock.install({ time: new Date('2025-03-05T07:00:00Z') });
  await openHarness(page, env.harness.url);
  await pauseSoon(page);
  return { page, fake: core };
}

describe('the scripted loop in the page', () => {
  it('shares one ticker: one object per tick in subscription order, tick 0 again after the last leaves, 50 ms at time_scale 2', async () => {
    const { page } = await harnessPage();
    await page.evaluate(async () => {
      const { pageLoop } = await window.harness.module('ride/scripted-loop.js');
      const loop = pageLoop('?time_scale=2');
      window.seen = [];
      window.stopA = loop.subscribe((s) => window.seen.push(['a', s]));
      window.loop = loop;
    });
    await page.clock.runFor(100);
    await page.evaluate(() => {
      window.stopB = window.loop.subscribe((s) => window.seen.push(['b', s]));
    });
    await page.clock.runFor(50);
    const first = await page.evaluate(() => ({
      order: window.seen.map(([who, s]) => `${who}${s.t}`),
      same: window.seen[2][1] === window.seen[3][1],
    }));
    expect(first).toEqual({ order: ['a0', 'a0.1', 'a0.2', 'b0.2'], same: true });
    await page.evaluate(() => {
      window.stopA();
      window.stopB();
      window.seen = [];
    });
    await page.clock.runFor(200);
    expect(await page.evaluate(() => window.seen.length)).toBe(0);
    await page.evaluate(() => window.loop.subscribe((s) => window.seen.push(['c', s])));
    await page.clock.runFor(50);
    expect(await page.evaluate(() => window.seen.map(([, s]) => s.t))).toEqual([0]);
    await page.close();
  });

  it('the ride view rides the loop until the first live snapshot, then only live ones, telling the switch once', async () => {
    const { page, fake } = await harnessPage({ fake: true });
    await page.evaluate(async () => {
      const { snapshotsUntilLive } = await window.harness.module('ride/streams.js');
      window.got = [];
      window.switched = 0;
      snapshotsUntilLive.subscribe(
        (s) => window.got.push(s.live === true ? `live${s.t}` : `demo${s.t}`),
        () => (window.switched += 1),
      );
    });
    await page.clock.runFor(300);
    await fake.emit('snapshot', { t: 50, live: true, riders: [] });
    await page.clock.runFor(500);
    await fake.emit('snapshot', { t: 51, live: true, riders: [] });
    await page.clock.runFor(100);
    expect(await page.evaluate(() => window.got)).toEqual(['demo0', 'demo0.1', 'demo0.2', 'live50', 'live51']);
    expect(await page.evaluate(() => window.switched)).toBe(1);
    await page.close();
  });

  it('without a bridge every stream is the loop, and the frozen source is the tick-600 snapshot', async () => {
    const { page } = await harnessPage();
    await page.evaluate(async () => {
      const { liveSnapshots, snapshotsUntilLive, rideViewSource } = await window.harness.module('ride/streams.js');
      window.got = { live: [], view: [] };
      liveSnapshots.subscribe((s) => window.got.live.push(s.t));
      snapshotsUntilLive.subscribe((s) => window.got.view.push(s.t));
      rideViewSource('?frozen=600').subscribe((s) => (window.got.frozen = s.riders[0]));
    });
    await page.clock.runFor(200);
    const got = await page.evaluate(() => window.got);
    expect(got.live).toEqual([0, 0.1]);
    expect(got.view).toEqual([0, 0.1]);
    expect(got.frozen).toMatchObject({ distance_m: 540, gradient: 10, power_w: 320 });
    await page.close();
  });
});

describe('the ride screen from the page address', () => {
  it('?screen=ride&frozen=600 opens the ride screen with no identity call and no welcome', async () => {
    const { page, fake } = await openFrame(env, { path: '/?screen=ride&frozen=600' });
    const errors = collectErrors(page);
    await page.clock.runFor(1500);
    expect(await page.locator('[data-mounted]').getAttribute('data-screen')).toBe('ride');
    await page.getByTestId('ride-screen').waitFor();
    expect(await page.locator('.welcome-back').count()).toBe(0);
    expect(await fake.callsOf('identity_status')).toEqual([]);
    expect(await fake.callsOf('open_session')).toEqual([]);
    expect(await fake.callsOf('held_devices')).toHaveLength(1);
    await env.screenshot(page, 'debug-ride');
    expect(errors.filter((e) => !e.includes('/flags/'))).toEqual([]);
    fake.verify();
    await page.close();
  });
});
