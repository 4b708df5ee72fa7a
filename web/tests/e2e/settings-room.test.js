import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { RETURNING, openFrame, toHub } from '../support/frame-core.js';
import { readStorage } from '../support/page-setup.js';

const env = useBrowser();
const LOCAL = { identity_status: { state: 'local' }, open_session: { state: 'local' } };
const stored = async (page) => JSON.parse(await readStorage(page, 'kestrun:settings'));
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');

async function settings({ settings: patch = {}, replies = LOCAL, viewport } = {}) {
  const opened = await openFrame(env, { settings: { ...RETURNING, ...patch }, replies, viewport });
  await toHub(opened.page);
  await opened.page.getByRole('button', { name: 'Settings' }).click();
  await opened.page.getByTestId('settings').waitFor();
  return opened;
}

const summary = (page, category) => page.getByTestId(`summary-${category}`).innerText();
const openCategory = (page, category) => page.locator(`.rail [data-category="${category}"]`).click();

describe('the settings room', () => {
  it('with virtual gears has no Difficulty row; with them off compares the climb', async () => {
    const { page } = await settings();
    expect(await summary(page, 'riding')).toBe('Ana · Virtual gears · 2 km ahead');
    expect(await page.getByTestId('difficulty-row').count()).toBe(0);
    await page.getByRole('switch', { name: 'Virtual gears' }).click();
    expect(await page.getByTestId('climb-sentence').innerText()).toBe('An 8% climb feels like 4%. Every ride starts here.');
    expect(await page.getByTestId('climb-sentence').locator('b').allInnerTexts()).toEqual(['8%', '4%']);
    expect(await summary(page, 'riding')).toBe('Ana · 50% difficulty · 2 km ahead');
    await page.locator('#difficulty').fill('0.25');
    expect(await page.getByTestId('climb-sentence').innerText()).toBe('An 8% climb feels like 2%. Every ride starts here.');
    expect((await stored(page)).difficulty).toBe(0.25);
    await page.close();
  });

  it('Best then Trees Low reads Custom; master volume 0 reads Muted', async () => {
    const { page } = await settings();
    await openCategory(page, 'graphics');
    await page.getByRole('group', { name: 'Presets' }).getByRole('button', { name: 'Best' }).click();
    expect(await summary(page, 'graphics')).toBe('Best · Match my time');
    await page.getByRole('group', { name: 'Trees' }).getByRole('button', { name: 'Low' }).click();
    expect(await summary(page, 'graphics')).toBe('Custom · Match my time');
    expect(await page.getByRole('group', { name: 'Presets' }).locator('[aria-pressed="true"]').count()).toBe(0);
    expect(await page.getByTestId('machine-load').innerText()).toContain('Custom · a rough guide');
    expect((await stored(page)).graphicsChosen).toBe(true);
    await openCategory(page, 'sound');
    await page.locator('#volume-masterVolume').fill('0');
    expect(await summary(page, 'sound')).toBe('Muted');
    expect(await page.locator('#volume-musicVolume').inputValue()).toBe('0.7');
    await page.close();
  });

  // Per pane, each control to use and the stored fields it must change.
  const ROWS = {
    riding: [
      [(p) => p.getByRole('group', { name: 'Road ahead' }).getByRole('button', { name: '5 km' }).click(), { roadAheadKm: 5 }],
      [(p) => p.getByRole('group', { name: 'Video quality' }).getByRole('button', { name: '1440p' }).click(), { videoQuality: 1440 }],
      [(p) => p.getByRole('group', { name: 'Filmed picture' }).getByRole('button', { name: 'Whole' }).click(), { pictureFit: 'whole' }],
      [(p) => p.getByRole('switch', { name: 'Show draft' }).click(), { showDraft: true }],
      [async (p) => { await p.getByRole('textbox', { name: 'Rider name' }).fill('Bea'); await p.keyboard.press('Tab'); }, { riderName: 'Bea' }],
    ],
    graphics: [
      [(p) => p.getByRole('group', { name: 'Interface size' }).getByRole('button', { name: 'Large' }).click(), { interfaceSize: 'large' }],
      [(p) => p.getByRole('group', { name: 'Time of day' }).getByRole('button', { name: 'Night' }).click(), { lookPin: 'night' }],
      [(p) => p.getByRole('group', { name: 'Weather' }).getByRole('button', { name: 'Cloudy' }).click(), { weather: 'cloudy' }],
      [(p) => p.getByRole('switch', { name: 'Glow effects' }).click(), { glowEffects: false }],
      [(p) => p.getByRole('group', { name: 'Water' }).getByRole('button', { name: 'Basic' }).click(), { waterQuality: 'basic', graphicsChosen: true }],
      [(p) => p.getByRole('group', { name: 'Minimap' }).getByRole('button', { name: 'Off' }).click(), { minimap: 'off' }],
      [(p) => p.getByRole('group', { name: 'Resolution' }).getByRole('button', { name: '50%' }).click(), { resolution: '50' }],
      [(p) => p.getByRole('switch', { name: 'Antialiasing' }).click(), { antialiasing: false }],
    ],
    sound: [
      [(p) => p.getByRole('switch', { name: 'Build-up' }).click(), { musicBuildUp: false }],
      [(p) => p.getByRole('switch', { name: 'Freewheel' }).click(), { bikeSounds: { chain: true, stroke: true, freewheel: false } }],
      [(p) => p.locator('#volume-effectsVolume').fill('0.35'), { effectsVolume: 0.35 }],
      [async (p) => { await p.getByRole('button', { name: 'Choose tunes…' }).click(); await p.getByRole('switch', { name: 'Drive' }).click(); await p.getByRole('button', { name: 'Done' }).click(); }, { tunesOff: ['Drive'] }],
    ],
    app: [[(p) => p.getByRole('switch', { name: 'Fullscreen' }).click(), { fullscreen: true }]],
  };

  it.each(Object.keys(ROWS))('every %s row stores its value', async (category) => {
    const { page } = await settings();
    await openCategory(page, category);
    for (const [act, expected] of ROWS[category]) {
      await act(page);
      expect(await stored(page)).toMatchObject(expected);
    }
    await page.close();
  });

  it('shares usage only once read, sends the change, and signs out to the sign-in screen', async () => {
    const { page, fake } = await settings();
    await openCategory(page, 'app');
    await page.getByRole('switch', { name: 'Share anonymous usage' }).click();
    expect((await fake.callsOf('set_footfall_sharing')).map((c) => c.args)).toEqual([{ on: false }]);
    await fake.setReply('end_sign_in', { state: 'signed_out' });
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-mounted]').dataset.screen === 'signin');
    await page.close();
  });

  it('a failed sign-out stays with its text; linking shows the notes of its table', async () => {
    const { page } = await settings({
      replies: {
        ...LOCAL,
        end_sign_in: reply.fail('could not clear the kept sign-in: the keyring is locked'),
        strava_status: { available: true, connected: true, athlete_name: null },
        garmin_status: { available: true, connected: false },
        connect_garmin: reply.fail('sign_in'),
        disconnect_strava: null,
      },
    });
    await openCategory(page, 'app');
    const accounts = page.getByTestId('connected-accounts');
    await accounts.getByText('Connected to Strava').waitFor();
    await accounts.getByRole('button', { name: 'Connect Garmin' }).click();
    await accounts.getByText('Sign in again to connect Garmin.').waitFor();
    await accounts.getByRole('button', { name: 'Disconnect' }).click();
    await accounts.getByText('Your outdoor rides arrive here by themselves, with their power and heart rate.').waitFor();
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await page.getByRole('alert').getByText('could not clear the kept sign-in: the keyring is locked').waitFor();
    expect(await screenOf(page)).toBe('settings');
    await env.screenshot(page, 'settings-app-failures');
    await page.close();
  });

  it.each([
    [699, 'rail alone'],
    [700, 'rail beside the pane'],
  ])('at %i px wide shows the %s', async (width) => {
    const { page } = await settings({ viewport: { width, height: 800 } });
    const pane = page.locator('.pane[aria-labelledby="pane-title"]');
    const rail = page.locator('nav.rail');
    expect([await rail.isVisible(), await pane.isVisible()]).toEqual([true, width >= 700]);
    if (width < 700) {
      await openCategory(page, 'sound');
      expect([await rail.isVisible(), await pane.isVisible()]).toEqual([false, true]);
      await env.screenshot(page, 'settings-narrow-pane');
      await page.getByRole('button', { name: '← Settings' }).click();
      expect([await rail.isVisible(), await pane.isVisible()]).toEqual([true, false]);
      await page.getByRole('button', { name: '← Hub' }).click();
      expect(await screenOf(page)).toBe('hub');
    }
    await page.close();
  });

  it('opens the language list above the button when little room is left below', async () => {
    const { page } = await settings({ viewport: { width: 1200, height: 520 } });
    await openCategory(page, 'app');
    const picker = page.getByRole('button', { name: /Same as my device/ });
    const box = await picker.boundingBox();
    expect(520 - (box.y + box.height) - 12).toBeLessThan(220);
    await picker.press('ArrowDown');
    const list = page.getByTestId('language-list');
    await list.waitFor();
    const listBox = await list.boundingBox();
    expect(listBox.y + listBox.height).toBeLessThanOrEqual(box.y);
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await list.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.documentElement.lang === 'zh-Hans');
    await page.close();
  });

  it.each(['riding', 'graphics', 'sound', 'app'])('the %s pane looks right', async (category) => {
    const { page } = await settings({ settings: { virtualGears: false }, viewport: { width: 1400, height: 900 } });
    await openCategory(page, category);
    await page.clock.runFor(1000);
    await env.screenshot(page, `settings-${category}`, { fullPage: true });
    await page.close();
  });
});
