// The diagnostics level meter: an analyser after each bus, a worklet that reports the buses'
// energy per render quantum, and the page-global __dovozudiAudio that tests read.

// Shipped as a file of the page (never inlined), so the release policy's script sources allow it.
import TAP_WORKLET_URL from './tap-worklet.js?url&no-inline';

export { TAP_WORKLET_URL };

const BUSES = ['music', 'effects'];
const FFT_SIZE = 2048;
const QUANTUM = 128;
const SLIDE = 16;
const PEAK_EVERY_MS = 10;

export class LevelMeter {
  loading = true;
  #ctx;
  #analysers = {};
  #peaks = { music: 0, effects: 0 };
  #resetAt = -Infinity;
  #messages = [];
  #slides = { music: [], effects: [] };
  #windows = { music: [], effects: [] };
  #played = [];

  // buses: { music, effects } gains; into: the master. onLoaded runs when the worklet loads or fails.
  constructor(ctx, { buses, into, onLoaded = () => {}, global = globalThis, workletUrl = TAP_WORKLET_URL }) {
    this.#ctx = ctx;
    for (const name of BUSES) {
      const analyser = ctx.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      buses[name].connect(analyser);
      analyser.connect(into);
      this.#analysers[name] = analyser;
    }
    const window = new Float32Array(FFT_SIZE);
    global.setInterval(() => {
      for (const name of BUSES) this.#raise(name, this.rms(name, window));
    }, PEAK_EVERY_MS);
    const finish = () => {
      this.loading = false;
      onLoaded();
    };
    let loading;
    try {
      loading = Promise.resolve(ctx.audioWorklet.addModule(workletUrl));
    } catch (err) {
      loading = Promise.reject(err);
    }
    loading.then(
      () => {
        try {
          this.#listen();
        } catch {
          // A meter without its worklet still gives the analysers' levels.
        }
        finish();
      },
      finish,
    );
    global.__dovozudiAudio = this.#published();
  }

  played(name) {
    this.#played.push(name);
  }

  rms(name, scratch = new Float32Array(FFT_SIZE)) {
    const analyser = this.#analysers[name];
    if (!analyser) return 0;
    analyser.getFloatTimeDomainData(scratch);
    let sum = 0;
    for (const x of scratch) sum += x * x;
    return Math.sqrt(sum / scratch.length);
  }

  #raise(name, value) {
    if (value > this.#peaks[name]) this.#peaks[name] = value;
  }

  #listen() {
    const node = new AudioWorkletNode(this.#ctx, 'dovozudi-tap', { numberOfInputs: 2, numberOfOutputs: 0 });
    this.#analysers.music.connect(node, 0, 0);
    this.#analysers.effects.connect(node, 0, 1);
    const step = QUANTUM / this.#ctx.sampleRate;
    node.port.onmessage = ({ data }) => {
      const [start, musicRms, effectsRms, musicSums, effectsSums] = data;
      this.#messages.push({ start, end: start + musicSums.length * step, rms: { music: musicRms, effects: effectsRms } });
      for (const [name, sums] of [['music', musicSums], ['effects', effectsSums]]) {
        const slide = this.#slides[name];
        sums.forEach((sum, k) => {
          slide.push(sum);
          if (slide.length > SLIDE) slide.shift();
          if (slide.length < SLIDE) return;
          const end = start + (k + 1) * step;
          const value = Math.sqrt(slide.reduce((a, b) => a + b, 0) / (SLIDE * QUANTUM));
          this.#windows[name].push({ end, value });
          if (end > this.#resetAt) this.#raise(name, value);
        });
      }
    };
  }

  #published() {
    const ctx = this.#ctx;
    const half = QUANTUM / ctx.sampleRate / 2;
    const span = (SLIDE * QUANTUM) / ctx.sampleRate;
    return {
      rms: (name) => this.rms(name),
      peak: (name) => this.#peaks[name] ?? 0,
      resetPeaks: () => {
        this.#peaks = { music: 0, effects: 0 };
        this.#resetAt = ctx.currentTime;
        this.#played.length = 0;
      },
      state: () => ctx.state,
      now: () => ctx.currentTime,
      played: this.#played,
      levels: (name, from, to) => this.#messages.filter((m) => m.start >= from && m.end <= to).map((m) => m.rms[name]),
      peakBetween: (name, from, to) =>
        (this.#windows[name] ?? [])
          .filter((w) => w.end - span >= from - half && w.end <= to + half)
          .reduce((a, w) => Math.max(a, w.value), 0),
      heardTo: () => this.#messages.at(-1)?.end ?? 0,
    };
  }
}
