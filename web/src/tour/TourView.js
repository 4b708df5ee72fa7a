// The tour's overlay over the ride display: light, hairline, reticle, spotlight, title card and
// caption. It reads the display's geometry and never changes the display.

import { hairline, markBox, placeDesktop, placePhone } from './placement.js';
import { STEPS, TARGET_SELECTORS, stepLabel, worldName } from './steps.js';

const SVG = 'http://www.w3.org/2000/svg';
const PHONE_WIDTH = 600;
const LEAVE_MS = 420;
const LEAVE_STAGGER_MS = 6;

function el(tag, className, attrs = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, value);
  return node;
}

function boxOf(element) {
  const r = element.getBoundingClientRect();
  return { x: r.left, y: r.top, w: r.width, h: r.height };
}

const counts = (box) => box.w > 0 && box.h > 0;
const sameBox = (a, b) => a.x === b.x && a.y === b.y && a.w === b.w && a.h === b.h;

// Text as spans, one per letter (words kept whole so lines break between them) or per word.
function spell(parent, text, { by, startMs, stepMs, className }) {
  parent.replaceChildren();
  let n = 0;
  const words = text.split(/(\s+)/);
  for (const part of words) {
    if (part === '') continue;
    if (/^\s+$/.test(part)) {
      parent.append(document.createTextNode(' '));
      continue;
    }
    if (by === 'word') {
      const span = el('span', className);
      span.textContent = part;
      span.style.animationDelay = `${startMs + n * stepMs}ms`;
      n += 1;
      parent.append(span);
      continue;
    }
    const word = el('span', 'tour-word');
    for (const letter of part) {
      const span = el('span', className);
      span.textContent = letter;
      span.style.animationDelay = `${startMs + n * stepMs}ms`;
      n += 1;
      word.append(span);
    }
    parent.append(word);
  }
}

export class TourView {
  root;
  caption;
  #display;
  #t;
  #touch;
  #still;
  #handlers;
  #step = -1;
  #dwell = 0;
  #shown = false;
  #lastPlacement = '';
  #frame = 0;
  #timers = [];
  #observer = null;
  #observed = [];
  #onResize = () => this.requestLayout();

  constructor({ display, t, touch = false, reducedMotion = false, handlers = {} }) {
    this.#display = display;
    this.#t = t;
    this.#touch = touch;
    this.#still = reducedMotion;
    this.#handlers = handlers;
    this.#build();
    window.addEventListener('resize', this.#onResize);
    if (typeof ResizeObserver === 'function') this.#observer = new ResizeObserver(this.#onResize);
  }

  #build() {
    const t = this.#t;
    this.root = el('div', 'tour', { 'data-testid': 'tour', 'data-state': 'idle' });
    if (this.#still) this.root.classList.add('still');
    this.light = el('div', 'tour-light');
    this.svg = document.createElementNS(SVG, 'svg');
    this.svg.setAttribute('class', 'tour-hairline');
    this.path = document.createElementNS(SVG, 'path');
    this.path.setAttribute('pathLength', '1');
    this.dot = document.createElementNS(SVG, 'circle');
    this.dot.setAttribute('r', '2.6');
    this.svg.append(this.path, this.dot);
    this.reticle = el('div', 'tour-reticle');
    this.marks = ['tl', 'tr', 'bl', 'br'].map((corner) => el('span', `tour-mark ${corner}`));
    this.reticle.append(...this.marks);
    this.spotlight = el('div', 'tour-spotlight');

    this.title = el('div', 'tour-title', { role: 'status', 'aria-live': 'polite', 'data-testid': 'tour-title' });
    this.over = el('div', 'tour-over');
    this.over.textContent = t('tour.game.you_are_riding_in');
    this.bigName = el('div', 'tour-name');
    this.underline = el('div', 'tour-underline');
    this.title.append(this.over, this.bigName, this.underline);

    this.caption = el('section', 'tour-caption', {
      'aria-label': t('tour.game.how_the_ride_screen_works'),
      'aria-live': 'polite',
      'data-testid': 'tour-caption',
    });
    const label = el('div', 'tour-label');
    this.number = el('span', 'tour-number');
    this.rule = el('span', 'tour-rule');
    this.kicker = el('span', 'tour-kicker');
    label.append(this.number, this.rule, this.kicker);
    this.heading = el('h2', 'tour-heading');
    this.body = el('p', 'tour-body');
    const foot = el('div', 'tour-foot');
    const bar = el('div', 'tour-progress');
    this.fill = el('div', 'tour-fill');
    bar.append(this.fill);
    const button = (cls, text, key, testid) => {
      const b = el('button', `tour-button ${cls}`, { type: 'button', 'aria-label': t(key), 'data-testid': testid });
      b.textContent = text;
      b.addEventListener('mousedown', (event) => event.preventDefault());
      return b;
    };
    this.backButton = button('back', '‹', 'common.back', 'tour-back');
    this.nextButton = button('next', '›', 'tour.game.next', 'tour-next');
    this.closeButton = button('close', '×', 'tour.game.close_the_tour', 'tour-close');
    this.backButton.addEventListener('click', () => this.#handlers.back?.());
    this.nextButton.addEventListener('click', () => this.#handlers.next?.());
    this.closeButton.addEventListener('click', () => this.#handlers.close?.());
    foot.append(bar, this.backButton, this.nextButton, this.closeButton);
    this.caption.append(label, this.heading, this.body, foot);
    this.caption.addEventListener('pointerenter', () => this.#handlers.hover?.(true));
    this.caption.addEventListener('pointerleave', () => this.#handlers.hover?.(false));

    this.root.append(this.light, this.svg, this.reticle, this.spotlight, this.title, this.caption);
    document.body.append(this.root);
  }

  #later(ms, fn) {
    const id = setTimeout(() => {
      this.#timers = this.#timers.filter((x) => x !== id);
      fn();
    }, ms);
    this.#timers.push(id);
  }

  #clearLater() {
    this.#timers.forEach((id) => clearTimeout(id));
    this.#timers = [];
  }

  get phone() {
    return this.#touch || window.innerWidth < PHONE_WIDTH;
  }

  showTitle(world) {
    this.#clearLater();
    this.#step = -1;
    this.#shown = false;
    this.root.dataset.state = 'title';
    this.root.classList.remove('stepping');
    this.caption.classList.remove('shown', 'leaving');
    this.title.classList.remove('out');
    spell(this.bigName, worldName(world, this.#t), { by: 'letter', startMs: 250, stepMs: 70, className: 'tour-letter big' });
    // Restart the card's own animations.
    this.title.classList.remove('shown');
    void this.title.offsetWidth;
    this.title.classList.add('shown');
    this.#lastPlacement = '';
    this.layout();
  }

  fadeTitle() {
    this.title.classList.add('out');
  }

  showStep(index, dwell) {
    this.#clearLater();
    const step = STEPS[index];
    let leftMs = 0;
    if (this.#shown && !this.#still) leftMs = this.#leave();
    this.#step = index;
    this.#dwell = dwell;
    this.#shown = true;
    this.root.dataset.state = 'steps';
    this.root.dataset.step = String(index + 1);
    this.root.classList.add('stepping');
    this.title.classList.remove('shown', 'out');

    const t = this.#t;
    this.number.textContent = stepLabel(index, STEPS.length);
    this.kicker.textContent = t(step.kicker);
    spell(this.heading, t(step.title), { by: 'letter', startMs: 120, stepMs: 26, className: 'tour-letter' });
    spell(this.body, t(step.body), { by: 'word', startMs: 420, stepMs: 34, className: 'tour-word-in' });
    this.backButton.disabled = index === 0;
    this.caption.classList.remove('shown');
    this.fill.classList.remove('running', 'paused');
    void this.caption.offsetWidth;
    this.fill.style.animationDuration = `${dwell}ms`;
    this.fill.style.animationDelay = `-${leftMs}ms`;
    this.caption.classList.add('shown');
    this.fill.classList.add('running');
    this.#lastPlacement = '';
    this.#fresh = true;
    this.layout();
  }

  #fresh = false;

  // The old caption drifts up and fades as a copy, so the new one can be filled at once.
  #leave() {
    const ghost = this.caption.cloneNode(true);
    ghost.classList.add('leaving');
    ghost.removeAttribute('data-testid');
    ghost.removeAttribute('aria-live');
    ghost.setAttribute('aria-hidden', 'true');
    const parts = ghost.querySelectorAll('.tour-letter, .tour-word-in');
    parts.forEach((part, i) => (part.style.animationDelay = `${i * LEAVE_STAGGER_MS}ms`));
    this.root.append(ghost);
    const ms = LEAVE_MS + Math.max(0, parts.length - 1) * LEAVE_STAGGER_MS;
    setTimeout(() => ghost.remove(), ms);
    this.svg.classList.add('fading');
    return ms;
  }

  pause(on) {
    this.fill.classList.toggle('paused', on === true);
  }

  close() {
    this.#clearLater();
    this.#step = -1;
    this.#shown = false;
    this.root.dataset.state = 'closed';
    this.root.classList.remove('stepping');
    this.reticle.classList.remove('focus', 'breathe');
    this.title.classList.remove('shown', 'out');
    this.caption.classList.remove('shown');
    this.root.querySelectorAll('.tour-caption.leaving').forEach((ghost) => ghost.remove());
  }

  requestLayout() {
    if (this.#frame !== 0) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.layout();
    });
  }

  #targets() {
    const found = {};
    for (const [name, selector] of Object.entries(TARGET_SELECTORS)) {
      const element = [...this.#display.querySelectorAll(selector)].find((e) => counts(boxOf(e)));
      if (element) found[name] = element;
    }
    return found;
  }

  #observe(elements) {
    if (this.#observer === null) return;
    const fresh = elements.filter((e) => !this.#observed.includes(e));
    if (fresh.length === 0 && elements.length === this.#observed.length) return;
    this.#observer.disconnect();
    this.#observed = [...elements];
    this.#observed.forEach((e) => this.#observer.observe(e));
  }

  layout() {
    const phone = this.phone;
    this.root.toggleAttribute('data-phone', phone);
    const view = { w: window.innerWidth, h: window.innerHeight };
    if (this.#step < 0) {
      this.light.style.setProperty('--lx', `${view.w / 2}px`);
      this.light.style.setProperty('--ly', `${view.h * 0.55}px`);
      return;
    }
    const step = STEPS[this.#step];
    const targets = this.#targets();
    this.#observe(Object.values(targets));
    const targetBoxes = Object.values(targets).map(boxOf);
    const panels = [...this.#display.querySelectorAll('section.panel')]
      .map(boxOf)
      .filter((b) => counts(b) && !targetBoxes.some((tb) => sameBox(tb, b)));
    const obstacles = [...targetBoxes, ...panels];
    const target = step.target in targets ? boxOf(targets[step.target]) : null;
    const size = boxOf(this.caption);
    const placed = phone
      ? placePhone({ target, size, view, obstacles })
      : placeDesktop({ side: step.side, target, size, view, obstacles });
    const signature = JSON.stringify([this.#step, phone, view, target, size.w, size.h, placed.x, placed.y]);
    if (signature === this.#lastPlacement) return;
    this.#lastPlacement = signature;
    const fresh = this.#fresh;
    this.#fresh = false;

    this.caption.style.left = `${placed.x}px`;
    this.caption.style.top = `${placed.y}px`;
    this.caption.dataset.moves = String(placed.moves);
    this.root.toggleAttribute('data-target', target !== null);

    const centre = target ? { x: target.x + target.w / 2, y: target.y + target.h / 2 } : { x: view.w / 2, y: view.h * 0.55 };
    this.light.style.setProperty('--lx', `${centre.x}px`);
    this.light.style.setProperty('--ly', `${centre.y}px`);

    this.#placeReticle(!phone ? target : null, view, fresh);
    this.#placeSpotlight(phone ? target : null, view, fresh);
    this.#placeHairline(!phone ? target : null, { ...placed, w: size.w, h: size.h }, fresh);
  }

  #placeReticle(target, view, fresh) {
    this.reticle.hidden = target === null;
    if (target === null) return;
    const box = markBox(target, 10, view);
    Object.assign(this.reticle.style, { left: `${box.x}px`, top: `${box.y}px`, width: `${box.w}px`, height: `${box.h}px` });
    if (!fresh) return;
    this.reticle.classList.remove('breathe');
    this.reticle.classList.add('focus');
    this.#later(650, () => {
      this.reticle.classList.remove('focus');
      this.reticle.classList.add('breathe');
    });
  }

  #placeSpotlight(target, view, fresh) {
    this.spotlight.hidden = target === null;
    if (target === null) return;
    const box = markBox(target, 4, view);
    Object.assign(this.spotlight.style, { left: `${box.x}px`, top: `${box.y}px`, width: `${box.w}px`, height: `${box.h}px` });
    if (fresh) {
      this.spotlight.classList.remove('arrive');
      void this.spotlight.offsetWidth;
      this.spotlight.classList.add('arrive');
    }
  }

  #placeHairline(target, caption, fresh) {
    this.svg.classList.toggle('hidden', target === null);
    if (target === null) return;
    const line = hairline(caption, target);
    this.path.setAttribute('d', line.d);
    this.dot.setAttribute('cx', String(line.a.x));
    this.dot.setAttribute('cy', String(line.a.y));
    if (fresh) {
      this.svg.classList.remove('fading', 'drawing');
      void this.svg.getBoundingClientRect();
      this.svg.classList.add('drawing');
    }
  }

  destroy() {
    this.#clearLater();
    if (this.#frame !== 0) cancelAnimationFrame(this.#frame);
    this.#observer?.disconnect();
    window.removeEventListener('resize', this.#onResize);
    this.root.remove();
  }
}
