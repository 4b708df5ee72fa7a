// The one lowering attempt of a ride: after the world is built, wait, count frames for a while,
// and step the graphics down the ladder when the ride ran below 25 frames a second.

import { translate } from './locale.svelte.js';
import { graphicsOf, lowerGraphicsStep } from './ride.js';

export const CORRECTION = Object.freeze({
  delayMs: 10_000,
  windowMs: 20_000,
  minFps: 25,
  maxGapMs: 1000,
  captionWaitMs: 30_000,
  captionPollMs: 500,
  toastMs: 8000,
});

const finite = (n) => typeof n === 'number' && Number.isFinite(n);

// Automation may steer the attempt through window.__dovozudiGraphics: a boolean `correction` decides
// whether it runs at all; without one it never runs in a page driven by a webdriver. Its
// `correctionTiming` {delayMs, windowMs} replaces the wait and the window.
export function correctionPlan(win = globalThis) {
  const override = win.__dovozudiGraphics;
  const given = override !== null && typeof override === 'object' ? override : null;
  const allowed = typeof given?.correction === 'boolean' ? given.correction : win.navigator?.webdriver !== true;
  const timing = given?.correctionTiming;
  const custom = timing !== null && typeof timing === 'object' && finite(timing.delayMs) && finite(timing.windowMs);
  return {
    allowed,
    delayMs: custom ? timing.delayMs : CORRECTION.delayMs,
    windowMs: custom ? timing.windowMs : CORRECTION.windowMs,
  };
}

function stepFailed(stepKey, log) {
  log(`graphics correction: ${translate(stepKey)} failed, nothing changed`);
}

export function startGraphicsCorrection({
  frames,
  host,
  onApplied,
  timers = globalThis,
  clock = () => globalThis.performance.now(),
  visibility,
  plan = () => correctionPlan(),
  log = (line) => console.warn(line),
}) {
  let timer = null;
  let stopWatching = null;
  let over = false;

  const end = () => {
    over = true;
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    stopWatching?.();
    stopWatching = null;
  };

  const eligible = (allowed) => {
    const graphics = host.graphics();
    if (graphics.chosen || !allowed) return null;
    return lowerGraphicsStep(graphics);
  };

  let chosenPlan;
  try {
    chosenPlan = plan();
  } catch {
    log('graphics correction: could not start');
    return { stop: end };
  }

  function close(openedAt, hidden) {
    timer = null;
    try {
      const counted = frames();
      const lengthS = (clock() - openedAt) / 1000;
      stopWatching?.();
      stopWatching = null;
      const step = eligible(chosenPlan.allowed);
      const count = counted?.frames;
      const gap = counted?.maxGapMs;
      over = true;
      const lower =
        step !== null &&
        !hidden.seen &&
        !host.rideEnded() &&
        finite(count) &&
        finite(lengthS) &&
        finite(gap) &&
        lengthS > 0 &&
        gap <= CORRECTION.maxGapMs &&
        count / lengthS < CORRECTION.minFps;
      if (!lower) return;
      host.apply(step);
      try {
        onApplied?.(step);
      } catch {
        log('graphics correction: the toast failed');
      }
    } catch {
      stepFailed('shell.graphicsCorrection.closing_the_window', log);
      end();
    }
  }

  function open() {
    timer = null;
    try {
      if (eligible(chosenPlan.allowed) === null) {
        end();
        return;
      }
      const hidden = { seen: visibility?.hidden?.() === true };
      stopWatching =
        visibility?.onChange?.(() => {
          if (visibility.hidden()) hidden.seen = true;
        }) ?? null;
      frames();
      const openedAt = clock();
      timer = timers.setTimeout(() => close(openedAt, hidden), chosenPlan.windowMs);
    } catch {
      stepFailed('shell.graphicsCorrection.opening_the_window', log);
      end();
    }
  }

  timer = timers.setTimeout(open, chosenPlan.delayMs);
  return {
    stop: end,
    get over() {
      return over;
    },
  };
}

// The ride view's host over the settings store and the ride slice: the graphics from the settings, the
// step stored as the page's own change, and the ride's end.
export function correctionHost({ store, ride }) {
  return {
    graphics: () => ({ ...graphicsOf(store.settings), chosen: store.settings.graphicsChosen !== false }),
    apply: (step) => store.applyGraphicsCorrection(step),
    rideEnded: () => ride.rideStatus === 'finished',
  };
}

// Shows the lowered notice once no tour caption is on screen, or after 30 s regardless.
export function showLoweredToast({ captionShowing, show, timers = globalThis }) {
  let waited = 0;
  let timer = null;
  let cancelled = false;
  const attempt = () => {
    timer = null;
    if (cancelled) return;
    let busy = false;
    try {
      busy = captionShowing() === true;
    } catch {
      busy = false;
    }
    if (busy && waited < CORRECTION.captionWaitMs) {
      waited += CORRECTION.captionPollMs;
      timer = timers.setTimeout(attempt, CORRECTION.captionPollMs);
      return;
    }
    show(translate('shell.graphicsCorrection.lowered_toast'));
  };
  attempt();
  return () => {
    cancelled = true;
    if (timer !== null) timers.clearTimeout(timer);
  };
}
