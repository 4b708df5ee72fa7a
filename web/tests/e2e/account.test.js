import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { RETURNING, openFrame, toHub } from '../support/frame-core.js';
import { collectErrors, readStorage } from '../support/page-setup.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);
const FIXTURES = JSON.parse(readFileSync(new URL('../fixtures/account-payloads.json', import.meta.url), 'utf8'));
const stored = async (page) => JSON.parse(await readStorage(page, 'kestrun:settings'));
const screenOf = (page) => page.locator('[data-mounted]').getAttribute('data-screen');

const shot = (page, name) => env.screenshot(page, name);

// A signed-out returning rider lands on the sign-in scene; begin_sign_in waits until the test
// settles it with finish(identity).
async function signInScene({ settings = RETURNING, replies = {}, reducedMotion = false } = {}) {
  let settle = null;
  const { page, fake } = await openFrame(env, {
    settings,
    replies: { identity_status: FIXTURES.signed_out, ...replies },
    handlers: {
      begin_sign_in: () => new Promise((resolve) => (settle = resolve)),
      cancel_sign_in: () => {
        settle?.(FIXTURES.signed_out);
        return null;
      },
    },
  });
  if (reducedMotion) await page.emulateMedia({ reducedMotion: 'reduce' });
  const scene = page.getByTestId('signin-scene');
  await scene.waitFor();
  const finish = async (identity) => {
    await expect.poll(() => settle !== null).toBe(true);
    settle(identity);
  };
  return { page, fake, scene, finish };
}

describe('the sign-in scene', () => {
  it('waits for the browser, and a cancel answered "signed_out" returns to idle without a failure', async () => {
    const { page, fake, scene } = await signInScene();
    const errors = collectErrors(page);
    expect(await scene.innerText()).toContain('YOUR ACCOUNT');
    expect(await scene.innerText()).toContain('Your rides, your kit and the people you ride with follow you to every machine.');
    await page.clock.runFor(1000);
    await shot(page, 'signin-idle');
    await scene.getByRole('button', { name: 'Continue in browser' }).click();
    await scene.getByText('Waiting for your browser…').waitFor();
    await shot(page, 'signin-waiting');
    await scene.getByRole('button', { name: 'Cancel' }).click();
    await scene.getByRole('button', { name: 'Continue in browser' }).waitFor();
    expect(await scene.getByRole('alert').count()).toBe(0);
    expect((await fake.calls()).filter((c) => /sign_in$/.test(c.name)).map((c) => c.name)).toEqual(['begin_sign_in', 'cancel_sign_in']);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a failing sign-in shows the command text with Try again, and so does a failing cancel', async () => {
    const failing = await openFrame(env, {
      replies: { identity_status: FIXTURES.signed_out, begin_sign_in: reply.fail('the browser could not be opened') },
    });
    const failed = failing.page.getByTestId('signin-scene');
    await failed.waitFor();
    await failed.getByRole('button', { name: 'Continue in browser' }).click();
    await failed.getByRole('alert').getByText('the browser could not be opened').waitFor();
    await failing.fake.setReply('begin_sign_in', reply.never());
    await failed.getByRole('button', { name: 'Try again' }).click();
    await failed.getByText('Waiting for your browser…').waitFor();
    expect(await failed.getByRole('alert').count()).toBe(0);
    await failing.fake.setReply('cancel_sign_in', reply.fail('no sign-in could be cancelled'));
    await failed.getByRole('button', { name: 'Cancel' }).click();
    await failed.getByRole('alert').getByText('no sign-in could be cancelled').waitFor();
    await failing.page.close();
  });

  it.each([
    ['on the sign-in screen', RETURNING, 'signin'],
    ['in a first launch', { setupDone: false }, 'onboarding'],
  ])('a sign-in the directory then refuses asks to try again %s', async (_, settings, screen) => {
    const { page, scene, finish } = await signInScene({ settings, replies: { open_session: FIXTURES.access_sign_in } });
    await scene.getByRole('button', { name: 'Continue in browser' }).click();
    await finish(FIXTURES.signed_in);
    await scene.getByText('Signed in').waitFor();
    await page.clock.runFor(100);
    if (screen === 'signin') await shot(page, 'signin-done');
    await page.clock.runFor(1500);
    await scene.getByRole('alert').getByText('Dovozudi did not accept that sign-in. Try again.').waitFor();
    await scene.getByRole('button', { name: 'Try again' }).waitFor();
    if (screen === 'signin') await shot(page, 'signin-failed');
    expect(await screenOf(page)).toBe(screen);
    await page.close();
  });

  it.each([
    ['keeps "Signed in" for 1.5 s', false],
    ['moves on as soon as the session answers under reduced motion', true],
  ])('%s', async (_, reducedMotion) => {
    const { page, scene, finish } = await signInScene({ replies: { open_session: FIXTURES.access_admitted_hint }, reducedMotion });
    await scene.getByRole('button', { name: 'Continue in browser' }).click();
    await finish({ state: 'signed_in', alias: 'zoe' });
    if (reducedMotion) {
      await page.getByTestId('name-scene').waitFor();
    } else {
      await scene.getByText('Signed in').waitFor();
      await page.clock.runFor(1400);
      expect(await scene.getByText('Signed in').isVisible()).toBe(true);
      expect(await page.getByTestId('name-scene').count()).toBe(0);
      await page.clock.runFor(150);
      await page.getByTestId('name-scene').waitFor();
    }
    expect(await screenOf(page)).toBe('onboarding');
    await page.close();
  });
});

describe('the name scene', () => {
  // A new account after its sign-in, with the session's name hint; save_rider_name is scripted.
  async function nameScene(save = (args) => ({ given_name: args.given_name, family_name: args.family_name, country: args.country })) {
    const sent = [];
    const { page, fake } = await openFrame(env, {
      settings: { ...RETURNING, riderName: 'Rider' },
      replies: { identity_status: { state: 'signed_in', alias: 'zoe' }, open_session: FIXTURES.access_admitted_hint },
      handlers: {
        save_rider_name: (args) => {
          sent.push(args);
          return save(args);
        },
      },
    });
    await page.clock.runFor(4000);
    const scene = page.getByTestId('name-scene');
    await scene.waitFor();
    return { page, fake, scene, sent };
  }

  it('filters the names, picks a country from at most five, and saves the alias', async () => {
    const { page, scene, sent } = await nameScene();
    const errors = collectErrors(page);
    const first = scene.getByRole('textbox', { name: 'First name' });
    const surname = scene.getByRole('textbox', { name: 'Surname' });
    const country = scene.getByRole('combobox', { name: 'Riding for' });
    const go = scene.getByRole('button', { name: 'Continue' });
    expect([await first.inputValue(), await surname.inputValue()]).toEqual(['Zoë', "O'Neill"]);

    await surname.fill('Jean-Luc O’Brien');
    expect(await surname.inputValue()).toBe('Jean-Luc O’Brien');
    expect(await surname.locator('xpath=ancestor::label[1]').getAttribute('class')).not.toContain('refusing');
    await first.click();
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('3');
    expect(await first.inputValue()).toBe('Zoë');
    expect(await first.evaluate((el) => el.selectionStart)).toBe(2);
    await page.clock.runFor(50);
    expect(await first.locator('xpath=ancestor::label[1]').getAttribute('class')).toContain('refusing');

    await country.fill('ne');
    const list = scene.getByRole('listbox');
    expect(await list.getByRole('option').count()).toBe(5);
    expect(await list.locator('img.flag').count()).toBe(5);
    expect(await go.isDisabled()).toBe(true);
    await shot(page, 'name-scene-list-open');
    await country.fill('neuseel');
    await country.fill('new zeal');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    expect(await country.inputValue()).toBe('New Zealand');
    expect(await list.count()).toBe(0);
    expect(await go.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await go.isDisabled()).toBe(false);

    await first.fill('  Zoë ');
    await go.click();
    await expect.poll(() => sent.length).toBe(1);
    await page.clock.runFor(2000);
    expect(sent).toEqual([{ given_name: 'Zoë', family_name: 'Jean-Luc O’Brien', country: 'NZ' }]);
    expect((await stored(page)).riderName).toBe('Z. Jean-Luc O’Brien');
    expect(await screenOf(page)).toBe('hub');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('keeps Continue off for a typed country, closes on Escape and after blur, and shows a failure above the button', async () => {
    const { page, scene, sent } = await nameScene(() => reply.fail(FIXTURES.save_failure_not_signed_in));
    const country = scene.getByRole('combobox', { name: 'Riding for' });
    const go = scene.getByRole('button', { name: 'Continue' });
    // Continue says what it waits for.
    await shot(page, 'name-scene-missing-country');
    const missing = scene.getByTestId('name-missing');
    expect(await missing.textContent()).toBe('Choose the country you ride for from the list to continue.');
    await scene.getByRole('textbox', { name: 'Surname' }).fill('');
    expect(await missing.textContent()).toBe('Add your surname to continue.');
    await scene.getByRole('textbox', { name: 'Surname' }).fill("O'Neill");
    await country.fill('Austria');
    expect(await go.isDisabled()).toBe(true);
    expect(await missing.textContent()).toBe('Choose the country you ride for from the list to continue.');
    await page.keyboard.press('Escape');
    expect(await scene.getByRole('listbox').count()).toBe(0);
    await country.fill('Austri');
    await scene.getByRole('listbox').waitFor();
    await scene.getByRole('textbox', { name: 'Surname' }).focus();
    await page.clock.runFor(100);
    expect(await scene.getByRole('listbox').count()).toBe(1);
    await page.clock.runFor(60);
    expect(await scene.getByRole('listbox').count()).toBe(0);
    await country.fill('Austri');
    await scene.getByRole('option', { name: 'Austria' }).click();
    expect(await country.inputValue()).toBe('Austria');
    await go.click();
    const failure = scene.getByRole('alert');
    await failure.getByText('Sign in again to save your name.').waitFor();
    const below = await failure.evaluate((el, button) => el.compareDocumentPosition(button) & Node.DOCUMENT_POSITION_FOLLOWING, await go.elementHandle());
    expect(below).toBeTruthy();
    expect(sent).toHaveLength(1);
    expect(await go.isDisabled()).toBe(false);
    await page.close();
  });
});

describe('the settings rider-name form', () => {
  // The form alone, over an account slice whose session the test can replace.
  // The page's __save goes to the save of the check that mounted the form.
  let saving = null;
  let savesOn = null;
  async function form({ session = FIXTURES.access_admitted_hint, save = async (args) => args } = {}) {
    const { page, errors } = await shared.open({ bridge: false });
    saving = save;
    if (savesOn !== page) {
      await page.exposeFunction('__save', (args) => saving(args));
      savesOn = page;
    }
    await page.evaluate(async (session) => {
      window.names = [];
      window.sent = [];
      window.pending = null;
      const invoke = async (name, args) => {
        window.sent.push({ name, args });
        const answer = await window.__save(args);
        if (answer && answer.__fail) throw answer.__fail;
        if (answer && answer.__hold) return new Promise((resolve) => (window.pending = resolve));
        return answer;
      };
      const store = { setRiderName: (n) => window.names.push(n) };
      await harness.mount('account/RiderNameForm.svelte', { account: { session }, store, submitLabel: 'Save', invoke }, ['onSaved']);
    }, session);
    const root = page.getByTestId('rider-name-form');
    await root.waitFor();
    return { page, errors, root };
  }
  const newSession = (page, session) =>
    page.evaluate((session) => harness.set({ account: { session } }), session);
  const fields = (root) => ({
    first: root.getByRole('textbox', { name: 'First name' }),
    surname: root.getByRole('textbox', { name: 'Surname' }),
    country: root.getByRole('combobox', { name: 'Nationality' }),
    save: root.getByRole('button', { name: 'Save' }),
  });

  it('prefills from the hint, refills until the first edit, and shows the alias as text in bold', async () => {
    const { page, errors, root } = await form();
    const f = fields(root);
    expect([await f.first.inputValue(), await f.surname.inputValue(), await f.country.inputValue()]).toEqual(['Zoë', "O'Neill", '']);
    expect(await f.country.getAttribute('placeholder')).toBe('Start typing a country');
    await newSession(page, FIXTURES.access_admitted_profile);
    await expect.poll(() => f.country.inputValue()).toBe('New Zealand');
    expect(await f.first.inputValue()).toBe('Ann');
    await f.surname.fill('<i>x</i>');
    expect(await root.getByTestId('alias-hint').innerText()).toBe('Other riders see you as A. <i>x</i>.');
    expect(await root.getByTestId('alias-hint').locator('b').innerText()).toBe('A. <i>x</i>');
    expect(await root.getByTestId('alias-hint').locator('i').count()).toBe(0);
    await newSession(page, FIXTURES.access_admitted_hint);
    expect(await f.first.inputValue()).toBe('Ann');
    await f.first.fill('   ');
    expect(await root.getByTestId('alias-hint').innerText()).toBe('Other riders see you as A. Rider.');
    expect(await f.save.isDisabled()).toBe(true);
    // The harness is built without the page's flag pictures.
    expect(errors.filter((e) => !/\/flags\/[a-z]{2}\.svg/.test(e))).toEqual([]);
  });

  it('Enter picks the first match, a miss says so, Save waits while saving, and a failure shows under the form', async () => {
    let turn = 0;
    const { page, root } = await form({
      save: async () => {
        turn += 1;
        return turn === 1 ? { __hold: true } : { __fail: FIXTURES.save_failure_not_signed_in };
      },
    });
    const f = fields(root);
    await f.country.fill('qqq');
    await root.getByText('No country by that name').waitFor();
    expect(await f.save.isDisabled()).toBe(true);
    await f.country.fill('zeal');
    await f.country.press('Enter');
    expect(await f.country.inputValue()).toBe('New Zealand');
    expect(await root.getByRole('listbox').count()).toBe(0);
    expect(await f.save.isDisabled()).toBe(false);
    await f.save.click();
    expect(await f.save.isDisabled()).toBe(true);
    await page.evaluate(() => window.pending({ given_name: 'Zoë', family_name: "O'Neill", country: 'NZ' }));
    await expect.poll(() => page.evaluate(() => window.names)).toEqual(["Z. O'Neill"]);
    expect((await page.evaluate(() => harness.calls)).map((c) => c.name)).toEqual(['onSaved']);
    await f.save.click();
    const failure = root.getByRole('alert');
    await failure.getByText('Sign in again to save your name.').waitFor();
    expect(await failure.evaluate((el) => el.previousElementSibling?.className)).toContain('actions');
  });
});

describe('the settings, signed in', () => {
  it('mount the form under Riding for an admitted session', async () => {
    const { page } = await openFrame(env);
    await toHub(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    const root = page.getByTestId('rider-name-form');
    await root.waitFor();
    expect(await root.getByRole('combobox', { name: 'Nationality' }).inputValue()).toBe('Spain');
    await page.clock.runFor(500);
    await shot(page, 'settings-rider-name-form');
    await root.getByRole('combobox', { name: 'Nationality' }).fill('sp');
    await page.clock.runFor(500);
    await shot(page, 'settings-rider-name-list');
    await page.close();
  });

  it('show only the Garmin row when only Garmin is offered, and keep a Connect note until a status reads connected', async () => {
    let garmin = FIXTURES.garmin_available;
    const { page } = await openFrame(env, {
      replies: { strava_status: FIXTURES.strava_unavailable, connect_garmin: null },
      handlers: { garmin_status: () => garmin },
    });
    await toHub(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.rail [data-category="app"]').click();
    const accounts = page.getByTestId('connected-accounts');
    await accounts.waitFor();
    expect(await accounts.getByText('Strava').count()).toBe(0);
    await accounts.getByRole('button', { name: 'Connect Garmin' }).click();
    const note = accounts.getByText('Finish in your browser. This updates when you come back.');
    await note.waitFor();
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.clock.runFor(100);
    expect(await note.count()).toBe(1);
    garmin = FIXTURES.garmin_connected;
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await accounts.getByText('Connected to Garmin').waitFor();
    expect(await note.count()).toBe(0);
    await page.close();
  });
});

describe('the gate', () => {
  it('a retry on the unreachable gate cannot be pressed twice', async () => {
    let asked = 0;
    const { page } = await openFrame(env, {
      handlers: {
        open_session: () => {
          asked += 1;
          return asked === 1 ? FIXTURES.access_unreachable : reply.after(1000, FIXTURES.access_unreachable);
        },
      },
    });
    await page.clock.runFor(1000);
    const retry = page.getByTestId('gate-screen').getByRole('button');
    await retry.click();
    expect(await retry.innerText()).toBe('Trying…');
    await retry.click({ force: true });
    await retry.dispatchEvent('click');
    await page.clock.runFor(1100);
    await expect.poll(() => retry.innerText()).toBe('Try again');
    expect(asked).toBe(2);
    await page.close();
  });

  it('a "build_too_old" refusal shows its message, "Get the new version", "or open" and the address', async () => {
    const { page } = await openFrame(env, { replies: { open_session: FIXTURES.access_refused_too_old } });
    await page.clock.runFor(1000);
    const gate = page.getByTestId('gate-screen');
    await gate.waitFor();
    const text = await gate.innerText();
    expect(text).toContain(FIXTURES.access_refused_too_old.message);
    expect(text).toMatch(/Get the new version\s+or open\s+https:\/\/example\.invalid\/get/);
    await page.close();
  });
});
