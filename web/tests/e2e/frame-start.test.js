import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { RETURNING, openFrame, toHub } from '../support/frame-core.js';
import { collectErrors, readStorage } from '../support/page-setup.js';

const env = useBrowser();
const greeting = (page) => page.locator('.greeting-text').allTextContents();
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');
const stored = async (page) => JSON.parse(await readStorage(page, 'kestrun:settings'));

describe('start-up', () => {
  it('carries the wordmark into "Welcome back, Ana" and shows the hub after 2600 ms', async () => {
    const { page, fake } = await openFrame(env);
    const errors = collectErrors(page);
    await page.clock.runFor(1200);
    expect(await greeting(page)).toEqual(['Welcome back, Ana']);
    await page.clock.runFor(900);
    expect(await page.locator('.welcome-back.leaving').count()).toBe(0);
    await page.clock.runFor(600);
    expect(await page.locator('.welcome-back.leaving').count()).toBe(1);
    await page.clock.runFor(1000);
    expect(await page.locator('.welcome-back').count()).toBe(0);
    expect(await screenOf(page)).toBe('hub');
    expect((await fake.callsOf('begin_footfall'))[0].args.client).toMatchObject({ screen: expect.stringMatching(/^\d+x\d+$/) });
    expect(await fake.callsOf('update_state')).toHaveLength(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('leaves sooner after a key once the hub is ready', async () => {
    const { page } = await openFrame(env);
    await page.clock.runFor(1300);
    await page.keyboard.press('Space');
    await page.clock.runFor(50);
    expect(await page.locator('.welcome-back.leaving').count()).toBe(1);
    await page.close();
  });

  it('an unreachable directory shows the gate with its message, and "Trying…" while retrying', async () => {
    let asked = 0;
    const { page } = await openFrame(env, {
      handlers: {
        open_session: () => {
          asked += 1;
          return asked === 1
            ? { state: 'unreachable', message: 'the directory could not be reached: timed out' }
            : reply.after(1000, { state: 'unreachable', message: 'still down' });
        },
      },
    });
    await page.clock.runFor(1000);
    const gate = page.locator('[data-testid="gate-screen"]');
    await gate.waitFor();
    expect(await gate.innerText()).toContain("Can't reach Dovozudi.\n\nthe directory could not be reached: timed out");
    await env.screenshot(page, 'gate-unreachable');
    const retry = gate.getByRole('button');
    await retry.click();
    expect(await retry.innerText()).toBe('Trying…');
    expect(await retry.isDisabled()).toBe(true);
    await page.clock.runFor(1000);
    await page.waitForFunction(() => document.querySelector('[data-testid="gate-screen"] button')?.textContent === 'Try again');
    expect(await gate.innerText()).toContain('still down');
    expect(asked).toBe(2);
    await page.close();
  });

  it('update_required shows the too-old form and checks for an update once', async () => {
    const { page, fake } = await openFrame(env);
    await toHub(page);
    await fake.emit('update_required', { message: 'This build is too old to ride live.' });
    const gate = page.locator('[data-testid="gate-screen"]');
    await gate.waitFor();
    expect(await gate.innerText()).toContain('This build is too old to ride live.');
    expect(await gate.getByRole('button').innerText()).toBe('Get the new version');
    expect(await gate.getByText('or open').count()).toBe(0);
    await page.clock.runFor(100);
    expect(await fake.callsOf('check_for_update')).toHaveLength(1);
    await fake.emit('update_state', { state: 'downloading', version: '0.18.0', received: 250, total: 1000 });
    await gate.getByText('Downloading Dovozudi 0.18.0… 25%').waitFor();
    await fake.emit('update_state', { state: 'downloading', version: '0.18.0', received: 250, total: 0 });
    await gate.getByText(/^Downloading Dovozudi 0\.18\.0…$/).waitFor();
    expect(await fake.callsOf('check_for_update')).toHaveLength(1);
    await page.close();
  });

  it('a refusal for an old build shows its message, "or open" and the address; a failing button shows why', async () => {
    const { page } = await openFrame(env, {
      replies: {
        open_session: { state: 'refused', reason: 'build_too_old', message: 'Dovozudi 0.17.1 can no longer ride live.', client_download_url: 'https://example.invalid/get' },
        open_download: reply.fail('There is no download to open.'),
      },
    });
    await page.clock.runFor(1000);
    const gate = page.locator('[data-testid="gate-screen"]');
    await gate.waitFor();
    expect(await screenOf(page)).toBe('update');
    const text = await gate.innerText();
    expect(text).toContain('Dovozudi 0.17.1 can no longer ride live.');
    expect(text).toMatch(/Get the new version\s+or open\s+https:\/\/example\.invalid\/get/);
    await gate.getByRole('button', { name: 'Get the new version' }).click();
    await gate.getByText('There is no download to open.').waitFor();
    await env.screenshot(page, 'gate-too-old');
    await page.close();
  });

  it('the boot loading ends by 8 s when the hub never settles', async () => {
    const { page } = await openFrame(env, {
      settings: { setupDone: false },
      replies: { identity_status: reply.never(), group_board: reply.never() },
    });
    const loading = page.locator('[data-testid="loading-screen"]');
    await page.clock.runFor(7900);
    expect(await loading.count()).toBe(1);
    await page.clock.runFor(200);
    expect(await loading.count()).toBe(0);
    await page.close();
  });
});

describe('keys', () => {
  it('F11 and Ctrl+Shift+F toggle and store fullscreen, even while typing; Escape while typing stays', async () => {
    const { page, fake } = await openFrame(env, {
      settings: { ...RETURNING, fullscreen: true },
      replies: { identity_status: { state: 'local' }, open_session: { state: 'local' } },
    });
    await toHub(page);
    expect((await fake.windowOps()).map((op) => op.op)).toEqual(['set_fullscreen']);
    await page.keyboard.press('F11');
    await page.waitForFunction(() => window.__fakeCore.state.fullscreen === false);
    await page.waitForFunction(() => JSON.parse(localStorage.getItem('kestrun:settings')).fullscreen === false);
    await page.getByRole('button', { name: 'Settings' }).click();
    const name = page.getByRole('textbox', { name: 'Rider name' });
    await name.focus();
    await page.keyboard.press('Control+Shift+F');
    await page.waitForFunction(() => window.__fakeCore.state.fullscreen === true);
    expect((await stored(page)).fullscreen).toBe(true);
    await page.keyboard.press('Escape');
    expect(await screenOf(page)).toBe('settings');
    await page.close();
  });

  it('Escape on the hub asks to quit with Stay focused; Stay keeps the page, Quit closes the window', async () => {
    const { page, fake } = await openFrame(env);
    await toHub(page);
    await page.keyboard.press('Escape');
    const dialog = page.getByRole('dialog', { name: 'Quit Dovozudi?' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Stay');
    await env.screenshot(page, 'quit-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
    await dialog.getByRole('button', { name: 'Quit' }).click();
    await page.waitForFunction(() => window.__fakeCore.state.closed === true);
    expect((await fake.windowOps()).at(-1).op).toBe('close');
    await page.close();
  });
});
