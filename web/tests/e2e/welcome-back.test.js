import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

// Mounts the overlay on the harness under a paused page clock; `splashAgoMs` puts a splash in
// the page that started its wordmark that long ago, as boot.js leaves it for a returning rider.
async function overlay({ props, splashAgoMs = null, reducedMotion = 'no-preference' }) {
  const { page, errors } = await shared.open({
    bridge: false,
    reducedMotion,
    clock: { install: new Date('2025-03-01T07:00:00Z'), pauseAt: new Date('2025-03-01T07:00:10Z') },
  });
  const startedAt = await page.evaluate(
    async ({ props, splashAgoMs }) => {
      if (splashAgoMs !== null) {
        const boot = document.createElement('div');
        boot.id = 'boot';
        boot.className = 'welcome';
        boot.dataset.at = String(performance.now() - splashAgoMs);
        document.body.append(boot);
      }
      const at = performance.now();
      await harness.mount('frame/WelcomeBack.svelte', props, ['onLeave', 'onGone']);
      return at;
    },
    { props, splashAgoMs },
  );
  const calls = async () =>
    (await page.evaluate(() => harness.calls)).map((call) => [call.name, Math.round(call.at - startedAt)]);
  return { page, errors, calls };
}

function letters(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.welcome-back .mark span')].map((span) => ({
      delay: span.style.animationDelay,
      animation: getComputedStyle(span).animationName,
    })),
  );
}

const cover = (page) => page.locator('.welcome-back .cover').count();
const greeting = (page) => page.locator('.greeting-text').allTextContents();

describe('WelcomeBack', () => {
  it('carries the splash on with negative delays and drops its cover on the next frame', async () => {
    const { page, errors } = await overlay({ props: { begun: false, ready: false }, splashAgoMs: 500 });
    const shown = await letters(page);
    expect(shown.map((letter) => letter.delay)).toEqual(
      [-350, -280, -210, -140, -70, 0, 70, 140].map((ms) => `${ms}ms`),
    );
    expect(shown.every((letter) => /welcome-fade.*, .*welcome-focus/.test(letter.animation))).toBe(true);
    expect(await cover(page)).toBe(1);
    await page.clock.runFor(20);
    expect(await cover(page)).toBe(0);
    expect(await page.locator('.welcome-back .mark').getAttribute('aria-label')).toBe('Dovozudi');
    expect(errors).toEqual([]);
  });

  it('shows the greeting 1100 ms after the clock starts', async () => {
    const { page } = await overlay({ props: { begun: false, ready: false, greeting: 'Welcome back, Ana' } });
    expect(await cover(page)).toBe(1);
    await page.clock.runFor(400);
    await page.evaluate(() => harness.set({ begun: true }));
    expect(await cover(page)).toBe(0);
    await page.clock.runFor(1099);
    expect(await greeting(page)).toEqual([]);
    await page.clock.runFor(1);
    expect(await greeting(page)).toEqual(['Welcome back, Ana']);
    await env.screenshot(page, 'welcome-back-greeting');
  });

  // Steps: ['run', ms], ['set', props], ['key'], ['press']; the callbacks with their times.
  it.each([
    ['leaves when ready after 2600 ms', { begun: true, ready: true }, [['run', 2599], ['run', 900], ['run', 1]], [['onLeave', 2600], ['onGone', 3500]]],
    ['waits for ready however long it has been', { begun: true, ready: false }, [['run', 4000], ['set', { ready: true }], ['run', 900]], [['onLeave', 4000], ['onGone', 4900]]],
    ['leaves at once when skipped by a key once ready', { begun: true, ready: true }, [['run', 700], ['key'], ['run', 900]], [['onLeave', 700], ['onGone', 1600]]],
    ['is skipped by a key before 2600 ms but still waits for ready', { begun: true, ready: false }, [['run', 500], ['key'], ['run', 1500], ['set', { ready: true }], ['run', 900]], [['onLeave', 2000], ['onGone', 2900]]],
    ['is skipped by a press on itself', { begun: true, ready: true }, [['run', 300], ['press'], ['run', 900]], [['onLeave', 300], ['onGone', 1200]]],
    ['takes no skip before its clock starts', { begun: false, ready: true }, [['key'], ['run', 1000], ['set', { begun: true }], ['run', 2599], ['run', 1], ['run', 900]], [['onLeave', 3600], ['onGone', 4500]]],
    ['when sent away fades without onLeave', { begun: true, ready: false }, [['run', 300], ['set', { away: true }], ['run', 899], ['run', 1], ['set', { ready: true }], ['run', 5000]], [['onGone', 1200]]],
    ['when resolved counts as begun 1000 ms earlier', { begun: true, resolved: true, ready: true }, [['run', 1599], ['run', 1], ['run', 900]], [['onLeave', 1600], ['onGone', 2500]]],
  ])('%s', async (_, props, steps, expected) => {
    const { page, calls } = await overlay({ props });
    for (const [step, arg] of steps) {
      if (step === 'run') await page.clock.runFor(arg);
      if (step === 'set') await page.evaluate((patch) => harness.set(patch), arg);
      if (step === 'key') await page.keyboard.press('Space');
      if (step === 'press') await page.mouse.click(700, 450);
    }
    expect(await calls()).toEqual(expected);
  });

  it('a resolved overlay draws the wordmark still, without a cover, and greets after 100 ms', async () => {
    const { page } = await overlay({ props: { begun: true, resolved: true, greeting: 'Welcome back', ready: false }, splashAgoMs: 300 });
    expect(await cover(page)).toBe(0);
    expect((await letters(page)).every((letter) => letter.animation === 'none' && letter.delay === '')).toBe(true);
    await page.clock.runFor(100);
    expect(await greeting(page)).toEqual(['Welcome back']);
  });

  it('under reduced motion stands its letters still', async () => {
    const { page } = await overlay({ props: { begun: false, ready: false, greeting: 'Welcome back, Ana' }, splashAgoMs: 200, reducedMotion: 'reduce' });
    expect((await letters(page)).every((letter) => letter.animation === 'none')).toBe(true);
    await page.clock.runFor(900);
    expect(await greeting(page)).toEqual(['Welcome back, Ana']);
    await env.screenshot(page, 'welcome-back-reduced-motion');
  });
});
