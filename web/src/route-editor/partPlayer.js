// The footage's parts played as one video through two muted elements taking turns: part k plays on
// element k mod 2, so the other one holds the next part ready. Free of the DOM: the elements are
// handed in and need only src, currentTime, paused, playbackRate, play(), pause(), the events
// "seeked" and "ended", and, where the engine has it, fastSeek(). How an element gets its part is
// the source's: attach(element, url, reloaded) → { close() }, the plain one setting src; a source
// that changes the element's media later calls reloaded(), and the element's last seek and play
// are asked again.

// The part holding a footage time, and the time inside it; past the end, the end of the last part.
export function locate(seconds, durations) {
  let start = 0;
  const t = Math.max(0, Number(seconds) || 0);
  for (let part = 0; part < durations.length; part += 1) {
    const end = start + durations[part];
    if (t < end || part === durations.length - 1) {
      return { part, local: Math.min(t - start, durations[part]), element: part % 2 };
    }
    start = end;
  }
  return { part: 0, local: 0, element: 0 };
}

// The footage time of a part's local time.
export function footageTime(part, local, durations) {
  let start = 0;
  for (let i = 0; i < part && i < durations.length; i += 1) start += durations[i];
  return start + local;
}

// A play the engine refuses (a source still loading, a page without a gesture) only stays paused.
function start(element) {
  const started = element.play();
  if (typeof started?.catch === 'function') started.catch(() => {});
}

export function plainSource(element, url) {
  element.src = url;
  return { close() {} };
}

export class PartPlayer {
  #elements;
  #urls;
  #durations;
  #part = 0;
  #speed = 1;
  #playing = false;
  #seeking = [false, false];
  #waiting = [null, null];
  #target = [0, 0];
  #attach;
  #sources = [null, null];
  #loaded = [null, null];
  #listeners = new Set();
  #stops = [];

  // elements: the two elements; parts: [{url, duration_s}].
  constructor(elements, parts, { attach = plainSource } = {}) {
    this.#elements = elements;
    this.#attach = attach;
    this.#urls = parts.map((part) => part.url);
    this.#durations = parts.map((part) => Math.max(0, Number(part.duration_s) || 0));
    elements.forEach((element, index) => {
      element.muted = true;
      const seeked = () => this.#seeked(index);
      const ended = () => this.#ended(index);
      element.addEventListener('seeked', seeked);
      element.addEventListener('ended', ended);
      this.#stops.push(() => {
        element.removeEventListener('seeked', seeked);
        element.removeEventListener('ended', ended);
      });
    });
    this.#load(0);
    this.#load(1);
  }

  get part() {
    return this.#part;
  }

  get shown() {
    return this.#part % 2;
  }

  get playing() {
    return this.#playing;
  }

  get speed() {
    return this.#speed;
  }

  get duration() {
    return this.#durations.reduce((sum, d) => sum + d, 0);
  }

  // The footage time the shown element is at.
  get time() {
    return footageTime(this.#part, Number(this.#elements[this.shown].currentTime) || 0, this.#durations);
  }

  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #notify() {
    for (const listener of [...this.#listeners]) listener(this);
  }

  // Gives an element the part it holds; a part past the last leaves it as it is.
  #load(part) {
    if (part >= this.#urls.length) return;
    const index = part % 2;
    const url = this.#urls[part];
    if (this.#loaded[index] === url) return;
    this.#sources[index]?.close();
    this.#loaded[index] = url;
    this.#seeking[index] = false;
    this.#waiting[index] = null;
    this.#target[index] = 0;
    this.#sources[index] = this.#attach(this.#elements[index], url, () => this.#reloaded(index, url));
  }

  // The element's media changed under it: a seek it was running will not complete.
  #reloaded(index, url) {
    if (this.#loaded[index] !== url) return;
    const element = this.#elements[index];
    this.#seeking[index] = false;
    this.#waiting[index] = null;
    element.playbackRate = this.#speed;
    this.#seekElement(index, this.#target[index], false);
    if (index === this.shown && this.#playing) start(element);
  }

  // Seeks an element, or leaves the newest request waiting while one runs.
  #seekElement(index, local, fast) {
    this.#target[index] = local;
    if (this.#seeking[index]) {
      this.#waiting[index] = { local, fast };
      return;
    }
    const element = this.#elements[index];
    // Already there: not asked, as WebKitGTK has failed an element fed through Media Source
    // Extensions on a seek to the time it was at, before it had played.
    if (Number(element.currentTime) === local) return;
    this.#seeking[index] = true;
    if (fast && typeof element.fastSeek === 'function') element.fastSeek(local);
    else element.currentTime = local;
  }

  #seeked(index) {
    this.#seeking[index] = false;
    const next = this.#waiting[index];
    this.#waiting[index] = null;
    if (next !== null) this.#seekElement(index, next.local, next.fast);
    this.#notify();
  }

  #ended(index) {
    if (index !== this.shown) return;
    if (this.#part + 1 >= this.#urls.length) {
      this.#playing = false;
      this.#notify();
      return;
    }
    this.#switchTo(this.#part + 1, 0, false);
  }

  #switchTo(part, local, fast) {
    const was = this.#elements[this.shown];
    const resume = this.#playing;
    was.pause();
    this.#part = part;
    this.#load(part);
    const now = this.#elements[part % 2];
    now.playbackRate = this.#speed;
    this.#seekElement(part % 2, local, fast);
    // The element left behind takes the part after this one.
    this.#load(part + 1);
    if (resume) start(now);
    this.#notify();
  }

  // Seeks the footage; fast during drags where the element can.
  seek(seconds, { fast = false } = {}) {
    const at = locate(seconds, this.#durations);
    if (at.part !== this.#part) this.#switchTo(at.part, at.local, fast);
    else this.#seekElement(this.shown, at.local, fast);
    this.#notify();
  }

  play() {
    if (this.#urls.length === 0) return;
    // At the very end, play starts over.
    if (this.time >= this.duration - 0.001 && this.duration > 0) this.seek(0);
    this.#playing = true;
    const element = this.#elements[this.shown];
    element.playbackRate = this.#speed;
    start(element);
    this.#notify();
  }

  pause() {
    this.#playing = false;
    this.#elements[this.shown].pause();
    this.#notify();
  }

  toggle() {
    if (this.#playing) this.pause();
    else this.play();
  }

  setSpeed(speed) {
    this.#speed = speed;
    for (const element of this.#elements) element.playbackRate = speed;
    this.#notify();
  }

  close() {
    for (const stop of this.#stops) stop();
    for (const source of this.#sources) source?.close();
    this.#listeners.clear();
    for (const element of this.#elements) element.pause();
  }
}
