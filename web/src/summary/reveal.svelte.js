// When each part of the summary starts its entrance: at fixed delays on the board, shortly after
// it scrolls into view otherwise, at once (and at rest) in history or with reduced motion. A tap
// ends every entrance and count.

import { BOARD_DELAYS_MS, SCROLL_REVEAL_MS, SCROLL_REVEAL_SHARE } from './summaryModel.js';
import { countUp, prefersReducedMotion } from '../core/motion.js';

export { countUp, prefersReducedMotion };

export const PARTS = Object.freeze(Object.keys(BOARD_DELAYS_MS));

export class Reveal {
  shown = $state(Object.fromEntries(PARTS.map((part) => [part, false])));
  // At rest: nothing moves, every figure stands at its end.
  atRest = $state(false);
  #timers = [];
  #observer = null;

  constructor({ still }) {
    if (still) this.skip();
  }

  // The board: every part at its own delay after opening.
  startBoard() {
    if (this.atRest) return;
    for (const part of PARTS) {
      this.#timers.push(setTimeout(() => (this.shown[part] = true), BOARD_DELAYS_MS[part]));
    }
  }

  // The scrolled forms: each part 150 ms after 35 % of it shows in `root`.
  startScrolled(elements, root) {
    if (this.atRest) return;
    if (typeof IntersectionObserver !== 'function') {
      this.skip();
      return;
    }
    this.#observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          // A part taller than the view counts once it fills 35 % of the view.
          const rootHeight = entry.rootBounds?.height ?? Infinity;
          const enough = entry.intersectionRatio >= SCROLL_REVEAL_SHARE || entry.intersectionRect.height >= SCROLL_REVEAL_SHARE * rootHeight;
          if (!entry.isIntersecting || !enough) continue;
          const part = entry.target.dataset.part;
          this.#observer?.unobserve(entry.target);
          this.#timers.push(setTimeout(() => (this.shown[part] = true), SCROLL_REVEAL_MS));
        }
      },
      { root, threshold: [0.05, 0.1, 0.2, SCROLL_REVEAL_SHARE, 0.5, 0.75, 1] },
    );
    for (const element of elements) this.#observer.observe(element);
  }

  skip() {
    this.stop();
    for (const part of PARTS) this.shown[part] = true;
    this.atRest = true;
  }

  stop() {
    for (const timer of this.#timers) clearTimeout(timer);
    this.#timers = [];
    this.#observer?.disconnect();
    this.#observer = null;
  }
}
