// The feedback form's plain rules: the two kinds and their texts, when Send may be pressed, the
// command's arguments, and what an answer or a failing call leaves on the form.

import { errorText } from '../core/bridge.js';

export const KINDS = Object.freeze(['feedback', 'bug']);
export const MAX_TEXT_LENGTH = 4000;
export const TEXT_ROWS = 5;

const TEXTS = Object.freeze({
  feedback: { choice: 'sendFeedback.kind_feedback', prompt: 'sendFeedback.whats_on_your_mind', placeholder: 'sendFeedback.what_you_like' },
  bug: { choice: 'sendFeedback.kind_bug', prompt: 'sendFeedback.what_went_wrong', placeholder: 'sendFeedback.what_you_were_doing' },
});

export function kindTexts(kind) {
  return TEXTS[kind] ?? TEXTS.feedback;
}

// Send does nothing while a report is on its way or the text is empty or only white space.
export function canSend(text, sending) {
  return !sending && typeof text === 'string' && text.trim() !== '';
}

// The send_feedback arguments: the text exactly as typed, absent names as null.
export function feedbackArgs(kind, text, scene) {
  return {
    kind: KINDS.includes(kind) ? kind : 'feedback',
    text,
    screen: scene?.screen ?? 'hub',
    road: scene?.road ?? null,
    trainer: scene?.trainer ?? null,
  };
}

// The status line for the core's reply, marked sent only for the state "sent".
export function outcomeOfReply(reply) {
  const sent = reply?.state === 'sent';
  return { sent, message: typeof reply?.message === 'string' ? reply.message : errorText(reply) };
}

// A command that failed shows its own error text, as not sent.
export function outcomeOfFailure(error) {
  return { sent: false, message: errorText(error) };
}

// What the form keeps after an outcome: a sent report clears the text and closes the form; a
// refusal leaves both as they were.
export function afterOutcome(outcome, text) {
  return outcome.sent ? { text: '', open: false } : { text, open: true };
}
