// The look schedule: the clock's look in half-hour steps, or a pinned one of the four looks.
// The clock and the timers are handed in, so tests run it on fake time.

import { isLookKey, lookOfHour, LOOKS } from './looks.js';

const HALF_HOUR_MS = 30 * 60 * 1000;

// The clock hour rounded down to the half hour: 17:29:59 is 17.0, 17:45 is 17.5.
export function halfHourOf(date) {
  return date.getHours() + (date.getMinutes() >= 30 ? 0.5 : 0);
}

// Milliseconds from `date` to the next :00 or :30.
export function untilNextHalfHour(date) {
  const into = ((date.getMinutes() % 30) * 60 + date.getSeconds()) * 1000 + date.getMilliseconds();
  return HALF_HOUR_MS - into;
}

// clock(): the current Date; timers: { setTimeout, clearTimeout }; apply(look); pinned: a look key or null.
export function createLookSchedule({ clock = () => new Date(), timers = globalThis, apply, pinned = null }) {
  let pin = pinned;
  let timer = null;
  let stopped = false;

  const clear = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
  };

  const step = () => {
    timer = null;
    if (stopped) return;
    if (isLookKey(pin)) {
      apply(LOOKS[pin]);
      return;
    }
    const now = clock();
    apply(lookOfHour(halfHourOf(now)));
    timer = timers.setTimeout(step, untilNextHalfHour(now));
  };

  step();
  return {
    setPin(key) {
      pin = key ?? null;
      clear();
      step();
    },
    stop() {
      stopped = true;
      clear();
    },
    get pinned() {
      return pin;
    },
    get waiting() {
      return timer !== null;
    },
  };
}
