// Interface taps: a press on a control plays its press voice, a mouse moving onto one a soft tap.

const CONTROL = 'button, a[href], [role="button"], [role="option"]';
const DISABLED = ':disabled, [aria-disabled="true"]';
const PRESS = Object.freeze({ chime: 'Chime' });
const PRESS_VOICE = 'Thock';
const HOVER_VOICE = 'Soft tap';
const HOVER_JITTER = 0.04;
const HOVER_GAP_S = 0.035;

const controlOf = (target) => (target && typeof target.closest === 'function' ? target.closest(CONTROL) : null);

export class UiSounds {
  #engine;
  #screen;
  #now;
  #random;
  #lastHover = -Infinity;

  // screen: the current screen's name; now: the page clock in seconds.
  constructor({ engine, screen, now = () => performance.now() / 1000, random = Math.random }) {
    this.#engine = engine;
    this.#screen = screen;
    this.#now = now;
    this.#random = random;
  }

  // Listens on the document; answers the function that stops.
  attach(doc = globalThis.document) {
    const press = (event) => this.press(event);
    const hover = (event) => this.hover(event);
    doc.addEventListener('pointerdown', press);
    doc.addEventListener('pointerover', hover);
    return () => {
      doc.removeEventListener('pointerdown', press);
      doc.removeEventListener('pointerover', hover);
    };
  }

  #sounding(target) {
    if (this.#screen() === 'ride') return null;
    const control = controlOf(target);
    if (!control || control.matches(DISABLED)) return null;
    return control;
  }

  press(event) {
    const control = this.#sounding(event.target);
    if (!control) return;
    const named = control.getAttribute('data-sound');
    this.#engine.play(Object.hasOwn(PRESS, named ?? '') ? PRESS[named] : PRESS_VOICE, { pitch: 1 });
  }

  hover(event) {
    if (event.pointerType === 'touch') return;
    const control = this.#sounding(event.target);
    if (!control) return;
    const from = event.relatedTarget;
    if (from && typeof control.contains === 'function' && control.contains(from)) return;
    const now = this.#now();
    if (now - this.#lastHover < HOVER_GAP_S) return;
    this.#lastHover = now;
    this.#engine.play(HOVER_VOICE, { pitch: 1 + (this.#random() * 2 - 1) * HOVER_JITTER });
  }
}
