// The guided tour of the ride screen, loaded on its own: mountGameTour lays the overlay over the
// display and answers the three calls the ride screen makes.

import { translate } from '../core/locale.svelte.js';
import { TourController } from './controller.js';
import { STEPS } from './steps.js';
import { TourView } from './TourView.js';
import './tour.css';

const TOUR_FONTS = ['italic 800 1em "Tour Display"', 'italic 600 1em "Tour Display"', '400 1em "Tour Body"'];

function isTyping(target) {
  if (!(target instanceof Element)) return false;
  if (target.closest('input, select, textarea')) return true;
  return target.isContentEditable === true || target.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

function requestFonts() {
  const fonts = globalThis.document?.fonts;
  if (typeof fonts?.load !== 'function') return;
  for (const font of TOUR_FONTS) fonts.load(font).catch(() => {});
}

export function mountGameTour(display, store, touch = false, { t = translate, timers = globalThis } = {}) {
  const reducedMotion = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
  let controller = null;
  const view = new TourView({
    display,
    t,
    touch,
    reducedMotion,
    handlers: {
      back: () => controller.back(),
      next: () => controller.next(),
      close: () => controller.close(),
      hover: (on) => controller.hover(on),
    },
  });
  controller = new TourController({
    view,
    store,
    count: STEPS.length,
    timers: {
      setTimeout: (fn, ms) => timers.setTimeout(fn, ms),
      clearTimeout: (id) => timers.clearTimeout(id),
      now: () => timers.performance?.now?.() ?? Date.now(),
    },
  });

  const onKey = (event) => {
    if (event.defaultPrevented || isTyping(event.target)) return;
    if (controller.key(event.key)) {
      event.preventDefault();
      event.stopPropagation();
    }
  };
  const onClick = (event) => {
    const menu = event.target instanceof Element ? event.target.closest('[data-testid="ride-menu-button"]') : null;
    if (menu !== null && display.contains(menu)) controller.close();
  };
  window.addEventListener('keydown', onKey, true);
  display.addEventListener('click', onClick, true);

  let started = false;
  let fontsAsked = false;
  const firstCall = () => {
    if (fontsAsked) return;
    fontsAsked = true;
    requestFonts();
  };

  return Object.freeze({
    lifted(route) {
      firstCall();
      if (started || store.seen()) return;
      started = true;
      controller.revealed(route);
    },
    show(route) {
      firstCall();
      started = true;
      controller.play(route);
    },
    destroy() {
      controller.dispose();
      window.removeEventListener('keydown', onKey, true);
      display.removeEventListener('click', onClick, true);
      view.destroy();
    },
    // For the ride screen's tests: where the tour stands.
    get state() {
      return { phase: controller.phase, index: controller.index };
    },
  });
}
