// Haptic taps go to the core without waiting; a refusal, at once or later, is nobody's concern.

import { invokeCommand } from '../core/bridge.js';

export const HAPTIC_KINDS = Object.freeze(['selection', 'impact-soft', 'impact-medium', 'impact-heavy', 'success']);

export function HapticTap(kind, { invoke = invokeCommand } = {}) {
  try {
    const sent = invoke('haptic', { kind });
    if (sent && typeof sent.then === 'function') sent.then(undefined, () => {});
  } catch {
    // Swallowed: a tap that does not arrive changes nothing.
  }
}

// The tap callers use: sends only while the rider keeps vibration on.
export function createHapticTap({ vibration, invoke = invokeCommand }) {
  return (kind) => {
    if (vibration() === true) HapticTap(kind, { invoke });
  };
}
