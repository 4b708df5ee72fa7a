import { describe, expect, it } from 'vitest';
import english from '../../../src/locales/en.json';
import {
  KINDS,
  afterOutcome,
  canSend,
  feedbackArgs,
  kindTexts,
  outcomeOfFailure,
  outcomeOfReply,
} from '../../../src/feedback/feedback-rules.js';

describe('the feedback form rules', () => {
  it.each([
    ['', false, false],
    ['   \n\t ', false, false],
    ['x', false, true],
    ['  padded  ', false, true],
    ['x', true, false],
    [undefined, false, false],
  ])('Send for %j while sending=%s: %s', (text, sending, allowed) => {
    expect(canSend(text, sending)).toBe(allowed);
  });

  it('passes the text as typed and absent names as null', () => {
    expect(feedbackArgs('bug', '  it froze \n', { screen: 'ride', road: 'Hill Loop', trainer: undefined })).toEqual({
      kind: 'bug',
      text: '  it froze \n',
      screen: 'ride',
      road: 'Hill Loop',
      trainer: null,
    });
    expect(feedbackArgs('praise', 't', { screen: 'settings' })).toEqual({
      kind: 'feedback',
      text: 't',
      screen: 'settings',
      road: null,
      trainer: null,
    });
  });

  it('gives each kind its choice, prompt and placeholder', () => {
    expect(KINDS.map((kind) => Object.values(kindTexts(kind)).map((key) => english[key]))).toEqual([
      ['Feedback', "What's on your mind?", "What you like, what you'd change"],
      ['Report a bug', 'What went wrong?', 'What you were doing, and what happened'],
    ]);
    expect(kindTexts('other')).toEqual(kindTexts('feedback'));
  });

  it('marks only a sent reply as sent, and a failing call shows its own text', () => {
    expect(outcomeOfReply({ state: 'sent', message: "Thanks, it's on its way" })).toEqual({
      sent: true,
      message: "Thanks, it's on its way",
    });
    const refused = { state: 'refused', reason: 'too_many', message: "That's a lot of feedback today. Try again tomorrow." };
    expect(outcomeOfReply(refused)).toEqual({ sent: false, message: refused.message });
    expect(outcomeOfFailure('invalid args `kind` for command `send_feedback`: …')).toEqual({
      sent: false,
      message: 'invalid args `kind` for command `send_feedback`: …',
    });
    expect(outcomeOfFailure(new Error('no bridge'))).toEqual({ sent: false, message: 'no bridge' });
  });

  it('clears and closes after a sent report, keeps everything after a refusal', () => {
    expect(afterOutcome({ sent: true, message: 'm' }, 'hello')).toEqual({ text: '', open: false });
    expect(afterOutcome({ sent: false, message: 'm' }, 'hello')).toEqual({ text: 'hello', open: true });
  });
});
