// The level meter's audio-thread half: sums of squares per render quantum for the two buses,
// posted in windows of 0.05 s.
/* global registerProcessor, AudioWorkletProcessor, sampleRate, currentTime */

class DovozudiTap extends AudioWorkletProcessor {
  constructor() {
    super();
    this.reset(currentTime);
  }

  reset(start) {
    this.start = start;
    this.frames = 0;
    this.sums = [0, 0];
    this.quanta = [[], []];
  }

  process(inputs) {
    let length = 128;
    for (let i = 0; i < 2; i += 1) {
      const channel = inputs[i]?.[0];
      let sum = 0;
      if (channel) {
        length = channel.length;
        for (let k = 0; k < channel.length; k += 1) sum += channel[k] * channel[k];
      }
      this.sums[i] += sum;
      this.quanta[i].push(sum);
    }
    this.frames += length;
    if (this.frames >= 0.05 * sampleRate) {
      const rms = this.sums.map((sum) => Math.sqrt(sum / this.frames));
      this.port.postMessage([this.start, rms[0], rms[1], this.quanta[0], this.quanta[1]]);
      this.reset(currentTime + 128 / sampleRate);
    }
    return true;
  }
}

registerProcessor('dovozudi-tap', DovozudiTap);
