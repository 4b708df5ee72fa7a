import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const SENT = { state: 'sent', message: "Thanks, it's on its way" };
const TOO_MANY = { state: 'refused', reason: 'too_many', message: "That's a lot of feedback today. Try again tomorrow." };
const UNAVAILABLE = { state: 'refused', reason: 'unavailable', message: "Feedback can't be sent right now. Try again in a while." };

// Mounts the form with a scripted send: every call is recorded and waits until the test answers it
// with answer(reply) or fail(error).
async function sheet({ mode, scene = { screen: 'settings', road: null, trainer: 'KICKR Core' } }) {
  const { page, errors } = await shared.open({ bridge: false });
  await page.evaluate(
    async ({ mode, scene }) => {
      window.sent = [];
      window.pending = [];
      const send = (args) =>
        new Promise((resolve, reject) => {
          window.sent.push(args);
          window.pending.push({ resolve, reject });
        });
      await harness.mount('feedback/FeedbackSheet.svelte', { mode, scene, send }, ['onClose']);
    },
    { mode, scene },
  );
  const answer = (reply) => page.evaluate((reply) => window.pending.shift().resolve(reply), reply);
  const fail = (error) => page.evaluate((error) => window.pending.shift().reject(error), error);
  const sent = () => page.evaluate(() => window.sent);
  const closes = async () => (await page.evaluate(() => harness.calls)).filter((c) => c.name === 'onClose').length;
  return { page, errors, answer, fail, sent, closes };
}

const box = (page) => page.locator('.feedback-sheet textarea');
const button = (page, name) => page.getByRole('button', { name, exact: true });
const status = (page) => page.locator('.feedback-sheet .outcome');

async function formState(page) {
  return page.evaluate(() => {
    const root = document.querySelector('.feedback-sheet');
    const area = root.querySelector('textarea');
    return {
      prompt: root.querySelector('.prompt')?.textContent.trim() ?? null,
      placeholder: area?.placeholder ?? null,
      note: root.querySelector('.note')?.textContent.trim() ?? null,
      focused: area !== null && document.activeElement === area,
      kind: root.querySelector('input[name="feedback-kind"]:checked')?.value ?? null,
    };
  });
}

describe('FeedbackSheet', () => {
  it('opens from its entry button with the two kinds and their prompts, and sends a report', async () => {
    const { page, errors, answer, sent } = await sheet({ mode: 'inline' });
    await expect(page.locator('.entry-title').textContent()).resolves.toBe('Send feedback');
    await expect(page.locator('.entry-line').textContent()).resolves.toBe('Tell us what you think, or what went wrong');
    await env.screenshot(page, 'feedback-inline-closed');

    await page.locator('.entry').click();
    await expect.poll(() => formState(page)).toEqual({
      prompt: "What's on your mind?",
      placeholder: "What you like, what you'd change",
      note: null,
      focused: true,
      kind: 'feedback',
    });
    expect(await page.locator('legend').textContent()).toBe('What are you sending?');
    expect(await box(page).getAttribute('maxlength')).toBe('4000');
    expect(await box(page).getAttribute('rows')).toBe('5');

    await page.getByLabel('Report a bug').check();
    expect(await formState(page)).toMatchObject({
      prompt: 'What went wrong?',
      placeholder: 'What you were doing, and what happened',
      note: 'Recent logs from this device are attached, to help us find it.',
    });
    // Empty or white space only: Send does nothing.
    expect(await button(page, 'Send').isDisabled()).toBe(true);
    await box(page).fill('   \n ');
    expect(await button(page, 'Send').isDisabled()).toBe(true);
    await box(page).press('Control+Enter');
    expect(await sent()).toEqual([]);

    await box(page).fill('  The trainer dropped out on the climb \n');
    await button(page, 'Send').click();
    await expect.poll(() => button(page, 'Sending…').count()).toBe(1);
    expect(await button(page, 'Sending…').isDisabled()).toBe(true);
    expect(await button(page, 'Cancel').isDisabled()).toBe(true);
    expect(await page.locator('input[name="feedback-kind"]:disabled').count()).toBe(2);
    await env.screenshot(page, 'feedback-inline-sending');
    expect(await sent()).toEqual([
      { kind: 'bug', text: '  The trainer dropped out on the climb \n', screen: 'settings', road: null, trainer: 'KICKR Core' },
    ]);

    await answer(SENT);
    await expect.poll(() => page.locator('.entry').count()).toBe(1);
    expect(await box(page).count()).toBe(0);
    expect(await status(page).textContent()).toBe("Thanks, it's on its way");
    expect(await status(page).getAttribute('data-sent')).toBe('true');
    await env.screenshot(page, 'feedback-inline-sent');

    // Opening again starts over: feedback, no outcome, an empty text.
    await page.locator('.entry').click();
    await expect.poll(() => formState(page)).toMatchObject({ kind: 'feedback', focused: true });
    expect(await status(page).count()).toBe(0);
    expect(await box(page).inputValue()).toBe('');
    expect(errors).toEqual([]);
  });

  it('opens at once in the pop-up and ends with Done', async () => {
    const { page, errors, answer, sent, closes } = await sheet({
      mode: 'standalone',
      scene: { screen: 'hub', road: null, trainer: null },
    });
    expect(await page.locator('.feedback-sheet h2').textContent()).toBe('Send feedback');
    await expect.poll(() => formState(page)).toMatchObject({ focused: true, kind: 'feedback' });
    await box(page).fill('Love the new roads');
    await env.screenshot(page, 'feedback-standalone-open');
    await button(page, 'Send').click();
    await answer(SENT);
    await expect.poll(() => button(page, 'Done').count()).toBe(1);
    expect(await status(page).textContent()).toBe("Thanks, it's on its way");
    expect(await box(page).count()).toBe(0);
    await env.screenshot(page, 'feedback-standalone-sent');
    expect(await sent()).toEqual([{ kind: 'feedback', text: 'Love the new roads', screen: 'hub', road: null, trainer: null }]);
    expect(await closes()).toBe(0);
    await button(page, 'Done').click();
    expect(await closes()).toBe(1);
    expect(errors).toEqual([]);
  });

  it.each([
    ['too many', (s) => s.answer(TOO_MANY), TOO_MANY.message],
    ['unavailable', (s) => s.answer(UNAVAILABLE), UNAVAILABLE.message],
    ['a failing call', (s) => s.fail('invalid args `kind` for command `send_feedback`: bad'), 'invalid args `kind` for command `send_feedback`: bad'],
  ])('keeps the form and the text after %s', async (_, settle, message) => {
    const s = await sheet({ mode: 'inline', scene: { screen: 'ride', road: 'Hill Loop', trainer: null } });
    const { page, errors } = s;
    await page.locator('.entry').click();
    await box(page).fill('Again');
    await button(page, 'Send').click();
    await settle(s);
    await expect.poll(() => status(page).textContent()).toBe(message);
    expect(await status(page).getAttribute('data-sent')).toBe('false');
    expect(await box(page).inputValue()).toBe('Again');
    expect(await button(page, 'Send').isDisabled()).toBe(false);
    if (message === TOO_MANY.message) await env.screenshot(page, 'feedback-refused');
    expect((await s.sent())[0]).toEqual({ kind: 'feedback', text: 'Again', screen: 'ride', road: 'Hill Loop', trainer: null });
    expect(errors).toEqual([]);
  });

  it('closes on Escape: in the text box inline, anywhere in the pop-up', async () => {
    const inline = await sheet({ mode: 'inline' });
    await inline.page.locator('.entry').click();
    await box(inline.page).fill('draft');
    await box(inline.page).press('Escape');
    await expect.poll(() => inline.page.locator('.entry').count()).toBe(1);
    expect(await inline.closes()).toBe(0);
    await button(inline.page, 'Send feedback Tell us what you think, or what went wrong').click();
    await button(inline.page, 'Cancel').click();
    expect(await inline.page.locator('.entry').count()).toBe(1);

    const popup = await sheet({ mode: 'standalone' });
    await popup.page.locator('.feedback-sheet h2').click();
    await popup.page.keyboard.press('Escape');
    expect(await popup.closes()).toBe(1);
    expect(popup.errors).toEqual([]);
  });
});
