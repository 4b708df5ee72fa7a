// The ride screen's keys: a key-down and where the ride stands give the one thing to send, or null.

import { isTextField } from '../core/setup.js';

const SHIFTS = Object.freeze({
  Minus: 'easier',
  NumpadSubtract: 'easier',
  PageDown: 'easier',
  Equal: 'harder',
  NumpadAdd: 'harder',
  PageUp: 'harder',
});

export const WORKOUT_CONTROLS = Object.freeze({
  toggle_erg: Object.freeze({ kind: 'toggle_erg' }),
  easier: Object.freeze({ kind: 'step_intensity', steps: -1 }),
  harder: Object.freeze({ kind: 'step_intensity', steps: 1 }),
  skip_block: Object.freeze({ kind: 'skip_block' }),
  end_effort: Object.freeze({ kind: 'end_effort' }),
  accept_easier: Object.freeze({ kind: 'accept_easier' }),
  decline_easier: Object.freeze({ kind: 'decline_easier' }),
});

const WORKOUT_KEYS = Object.freeze({
  KeyE: 'toggle_erg',
  BracketLeft: 'easier',
  BracketRight: 'harder',
  KeyS: 'skip_block',
  KeyD: 'end_effort',
});

export const typingIn = (element) => isTextField(element) || element?.tagName?.toLowerCase?.() === 'select';

// event: { code, altKey, ctrlKey, metaKey, shiftKey }; context: { focus (the focused element),
// workout (the newest snapshot's workout or null), observing }.
// Answers { kind: 'shift', direction } or { kind: 'workout', action } or null.
export function rideKeyAction(event, { focus = null, workout = null, observing = false } = {}) {
  if (!event || typingIn(focus)) return null;
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  const direction = SHIFTS[event.code];
  if (direction) return { kind: 'shift', direction };
  const action = WORKOUT_KEYS[event.code];
  if (!action || event.shiftKey || observing || !workout) return null;
  if (action === 'end_effort' && workout.ftp_test?.can_end !== true) return null;
  // The menu's Skip waits for the test to allow it; the key does too.
  if (action === 'skip_block' && workout.ftp_test && workout.ftp_test.can_skip !== true) return null;
  return { kind: 'workout', action };
}
