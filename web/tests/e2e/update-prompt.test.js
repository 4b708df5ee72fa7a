import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { openFrame, toHub } from '../support/frame-core.js';
import { DOWNLOAD_SHARES } from '../support/update-prompt.js';

const env = useBrowser();
const READY = { state: 'ready', version: '0.18.0' };
const REFUSED = {
  state: 'refused',
  reason: 'build_too_old',
  message: 'Dovozudi 0.17.1 can no longer ride live.',
  client_download_url: 'https://example.invalid/get',
};

async function hub(options = {}) {
  const opened = await openFrame(env, options);
  await toHub(opened.page);
  return opened;
}

// The gate of a build too old, entered through update_required.
async function gate(options = {}) {
  const opened = await hub(options);
  await opened.fake.emit('update_required', { message: 'This build is too old to ride live.' });
  await opened.page.getByTestId('gate-screen').waitFor();
  await opened.page.clock.runFor(100);
  return opened;
}

describe('the hub update chip', () => {
  it('is absent while the updater is unavailable', async () => {
    const { page } = await hub({ replies: { update_state: { state: 'unavailable' } } });
    await page.clock.runFor(500);
    expect(await page.getByTestId('hub-update-ready').count()).toBe(0);
    await page.close();
  });

  it('offers the restart when ready; a refusal shows why and the next click clears it first', async () => {
    let asked = 0;
    const { page, fake } = await hub({
      replies: { update_state: READY },
      handlers: { restart_to_update: () => (++asked === 1 ? reply.fail('a ride is on') : reply.never()) },
    });
    const chip = page.getByTestId('hub-update-ready').first();
    await chip.waitFor();
    expect(await chip.innerText()).toContain('Dovozudi 0.18.0 is ready —');
    const badge = chip.getByTestId('hub-update-badge');
    expect(await badge.innerText()).toBe('↑');
    expect(await badge.getAttribute('aria-hidden')).toBe('true');
    const restart = chip.getByTestId('hub-update-restart');
    expect(await restart.innerText()).toBe('Restart to update');
    // Layout in fractions of a pixel may give 44 as 43.999998.
    expect((await restart.boundingBox()).height).toBeGreaterThanOrEqual(43.99);

    await restart.click();
    const error = chip.getByTestId('hub-update-error');
    await error.waitFor();
    expect(await error.innerText()).toBe('a ride is on');
    expect(await error.evaluate((e) => getComputedStyle(e).color)).toBe('rgb(255, 184, 119)');
    await restart.click();
    await error.waitFor({ state: 'detached' });
    expect(await fake.callsOf('restart_to_update')).toHaveLength(2);
    await page.close();
  });

  it.each([
    ['699', { width: 699, height: 800 }, 'in-aside'],
    ['700', { width: 700, height: 800 }, 'in-bar'],
  ])('at %s px sits in its place', async (name, viewport, place) => {
    const { page } = await hub({ viewport, replies: { update_state: READY } });
    await page.clock.runFor(2000);
    const shown = page.locator('[data-testid="hub-update-ready"]:visible');
    expect(await shown.count()).toBe(1);
    expect(await shown.evaluate((e) => [...e.classList])).toContain(place);
    const header = await page.locator('header.bar').boundingBox();
    const chip = await shown.boundingBox();
    const inHeader = chip.y >= header.y && chip.y + chip.height <= header.y + header.height + 0.5;
    expect(inHeader).toBe(place === 'in-bar');
    await env.screenshot(page, `hub-update-${name}`);
    await page.close();
  });
});

describe('the gate update section', () => {
  it('checks once on appearance when idle and applies the answer; ready restarts', async () => {
    const { page, fake } = await gate({ replies: { check_for_update: READY } });
    expect(await fake.callsOf('check_for_update')).toHaveLength(1);
    const now = page.getByTestId('update-now');
    await now.waitFor();
    expect(await page.getByTestId('update').innerText()).toBe('This build is too old to ride live.');
    await now.click();
    await page.clock.runFor(100);
    expect(await fake.callsOf('restart_to_update')).toHaveLength(1);
    await page.close();
  });

  it('opened while downloading asks nothing, also once the state turns idle; the note follows each event', async () => {
    const { page, fake } = await gate({
      replies: { update_state: { state: 'downloading', version: '0.18.0', received: 0, total: null } },
    });
    for (const [share, done] of DOWNLOAD_SHARES) {
      await fake.emit('update_state', { state: 'downloading', version: '0.18.0', ...share });
      await page.waitForFunction(
        (text) => document.querySelector('[data-testid="update-downloading"]')?.textContent === text,
        `Downloading Dovozudi 0.18.0…${done}`,
      );
    }
    await fake.emit('update_state', { state: 'downloading', version: '0.18.0', received: 52_428_800, total: 104_857_600 });
    await env.screenshot(page, 'gate-downloading');
    await fake.emit('update_state', READY);
    await page.getByTestId('update-now').waitFor();
    await fake.emit('update_state', { state: 'idle' });
    await page.getByTestId('update-open').waitFor();
    await page.clock.runFor(500);
    expect(await fake.callsOf('check_for_update')).toHaveLength(0);
    await page.close();
  });

  it('a refused session shows its message, the address, and a failed open', async () => {
    const { page } = await openFrame(env, {
      replies: { open_session: REFUSED, update_state: { state: 'unavailable' }, open_download: reply.fail('There is no download to open.') },
    });
    await page.clock.runFor(1000);
    await page.getByTestId('gate-screen').waitFor();
    expect(await page.getByTestId('update').innerText()).toBe(REFUSED.message);
    expect(await page.getByTestId('update-url').innerText()).toBe(REFUSED.client_download_url);
    await page.getByTestId('update-open').click();
    const error = page.getByTestId('update-open-error');
    await error.waitFor();
    expect(await error.innerText()).toBe('There is no download to open.');
    await page.close();
  });
});
