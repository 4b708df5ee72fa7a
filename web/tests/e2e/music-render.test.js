import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';

const env = useBrowser();

// The harness page with the render module loaded and Math.random a fixed sequence.
async function renderPage() {
  const page = await env.newPage();
  await openHarness(page, env.harness.url);
  await page.evaluate(async () => {
    let seed = 12345;
    Math.random = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed / 2147483648;
    };
    window.render = await window.harness.module('music/render.js');
  });
  return page;
}

describe('offline renders in Chromium', () => {
  it('renders a loop: its length, a channel per stem and per kick stem, the pump, the fold, silent unknown drums', async () => {
    const page = await renderPage();
    const out = await page.evaluate(async () => {
      const { LoopRender } = window.render;
      const tune = {
        name: 'Fixture', bpm: 120, bars: 8,
        stems: [
          { name: 'kick', voice: 'drums', gain: 1, notes: [{ at: 0, midi: 36, len: 1 }] },
          { name: 'odd', voice: 'drums', gain: 1, notes: [{ at: 0, midi: 40, len: 1 }, { at: 8, midi: 40, len: 1 }] },
          // Rings from 15.875 s to 17.2 s: the last 1.2 s fold onto the start.
          { name: 'pad', voice: 'pad', gain: 1, notes: [{ at: 127, midi: 60, len: 5.4 }] },
        ],
      };
      const rate = 48000;
      const buffer = await LoopRender.render(OfflineAudioContext, tune, rate);
      const peak = (data, from, to) => data.subarray(from, to).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
      const pump = buffer.getChannelData(3);
      const padData = buffer.getChannelData(2);
      return {
        length: buffer.length, channels: buffer.numberOfChannels, rate: buffer.sampleRate,
        pumpAt0: pump[0], pumpAt300ms: pump[Math.round(0.3 * rate)], pumpAt20ms: pump[Math.round(0.019 * rate)],
        kickHeard: peak(buffer.getChannelData(0), 0, 4800),
        odd: peak(buffer.getChannelData(1), 0, buffer.length),
        padWrapped: peak(padData, 0, Math.round(1.1 * rate)),
        padAfterTail: peak(padData, Math.round(1.25 * rate), Math.round(15.8 * rate)),
        padAtEnd: peak(padData, Math.round(15.9 * rate), buffer.length),
      };
    });
    expect([out.length, out.channels, out.rate]).toEqual([768000, 4, 48000]);
    expect(out.pumpAt0).toBeCloseTo(-0.65, 5);
    expect(out.pumpAt20ms).toBeCloseTo(-0.65, 2);
    expect(Math.abs(out.pumpAt300ms)).toBeLessThan(0.02);
    expect(out.kickHeard).toBeGreaterThan(0.1);
    expect(out.odd).toBe(0);
    expect(out.padWrapped).toBeGreaterThan(0.01);
    expect(out.padAfterTail).toBe(0);
    expect(out.padAtEnd).toBeGreaterThan(0.01);
    await page.close();
  });

  it('renders a section: its length, and a plain 4-bar section is the first half of the loop mixed', async () => {
    const page = await renderPage();
    const out = await page.evaluate(async () => {
      const { LoopRender, SectionRender } = window.render;
      const stems = [
        { name: 'arp', voice: 'arp', gain: 0.5, notes: [0, 20, 40, 70, 100].map((at) => ({ at, midi: 64, len: 1 })) },
        { name: 'hats', voice: 'drums', gain: 1, notes: [2, 6, 66, 90].map((at) => ({ at, midi: 42, len: 1 })) },
        { name: 'lead', voice: 'lead', gain: 0.8, notes: [{ at: 8, midi: 72, len: 8 }, { at: 80, midi: 74, len: 8 }] },
      ];
      const tune = { name: 'Plain', bpm: 120, bars: 8, stems };
      const rate = 24000;
      const loop = await LoopRender.render(OfflineAudioContext, tune, rate);
      const section = { kind: 'drop', bars: 4, plays: ['arp', 'hats', 'lead'], stems };
      const mix = await SectionRender.render(OfflineAudioContext, tune, section, loop, rate);
      const half = loop.length / 2;
      let worst = 0;
      let loudest = 0;
      const data = mix.getChannelData(0);
      for (let i = 0; i < half; i += 1) {
        const want = 0.5 * loop.getChannelData(0)[i] + loop.getChannelData(1)[i] + 0.8 * loop.getChannelData(2)[i];
        worst = Math.max(worst, Math.abs(data[i] - want));
        loudest = Math.max(loudest, Math.abs(want));
      }
      const after = data.subarray(half).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
      return { length: mix.length, channels: mix.numberOfChannels, worst, loudest, after };
    });
    expect([out.length, out.channels]).toEqual([Math.ceil((8 + 3) * 24000), 1]);
    expect(out.loudest).toBeGreaterThan(0.01);
    expect(out.worst).toBeLessThan(1e-5);
    // The loop stops at the section's end.
    expect(out.after).toBe(0);
    await page.close();
  });

  it('renders a catalogue loop and full sections with fills, sweep, echo, pumping and riser, through graphs WebKit lets go of', async () => {
    const page = await renderPage();
    const out = await page.evaluate(async () => {
      const { LoopRender, SectionRender } = window.render;
      const { TUNES } = await window.harness.module('music/catalogue.js');
      const tune = TUNES.find((t) => t.name === 'Afterglow');
      const rate = 16000;
      // Every connection and stop a render's graph makes, a parameter standing for its node.
      // WebKit keeps an offline context, and its render, for good where the graph holds a loop,
      // or where a delay or a filter is fed otherwise than along one line from a source that
      // stops before the render's end.
      const graphOf = async (render) => {
        const edges = new Map();
        const owners = new Map();
        const stops = new Map();
        const note = (node) => {
          for (const key in node) if (node[key] instanceof AudioParam) owners.set(node[key], node);
        };
        const connect = AudioNode.prototype.connect;
        const stop = AudioScheduledSourceNode.prototype.stop;
        AudioNode.prototype.connect = function (target, ...rest) {
          note(this);
          if (target instanceof AudioNode) note(target);
          if (!edges.has(this)) edges.set(this, new Set());
          edges.get(this).add(target);
          return connect.call(this, target, ...rest);
        };
        AudioScheduledSourceNode.prototype.stop = function (when = 0) {
          stops.set(this, when);
          return stop.call(this, when);
        };
        let buffer;
        try {
          buffer = await render();
        } finally {
          AudioNode.prototype.connect = connect;
          AudioScheduledSourceNode.prototype.stop = stop;
        }
        const state = new Map();
        const loops = (node) => {
          if (state.get(node) === 'open') return true;
          if (state.get(node) === 'done') return false;
          state.set(node, 'open');
          const found = [...(edges.get(node) ?? [])].some((target) => loops(owners.get(target) ?? target));
          state.set(node, 'done');
          return found;
        };
        const feeders = (node) => [...edges].filter(([, targets]) => targets.has(node)).map(([from]) => from);
        const line = (node) => {
          const from = feeders(node);
          if (from.length !== 1) return `${node.constructor.name} fed by ${from.length}`;
          if (!(from[0] instanceof AudioScheduledSourceNode)) return line(from[0]);
          const end = node.context.length / node.context.sampleRate;
          return stops.get(from[0]) < end ? null : `${from[0].constructor.name} playing to the end`;
        };
        const tails = [...edges.keys()].filter((n) => n instanceof DelayNode || n instanceof BiquadFilterNode);
        return {
          buffer,
          looped: [...edges.keys()].some(loops),
          unfreed: [...new Set(tails.map(line).filter(Boolean))],
          delays: tails.some((n) => n instanceof DelayNode),
          filters: tails.some((n) => n instanceof BiquadFilterNode),
        };
      };
      const loop = await graphOf(() => LoopRender.render(OfflineAudioContext, tune, rate));
      const build = await graphOf(() => SectionRender.render(OfflineAudioContext, tune, tune.song[1], loop.buffer, rate));
      // The drop: two stems send to the echo.
      const dropSection = tune.song.find((s) => s.kind === 'drop');
      const drop = await graphOf(() => SectionRender.render(OfflineAudioContext, tune, dropSection, loop.buffer, rate));
      const data = build.buffer.getChannelData(0);
      const rms = (from, to) => Math.sqrt(data.subarray(from, to).reduce((a, x) => a + x * x, 0) / (to - from));
      const bar = (4 * 60) / tune.bpm;
      const dropData = drop.buffer.getChannelData(0);
      return {
        channels: loop.buffer.numberOfChannels,
        early: rms(0, Math.round(bar * rate)),
        late: rms(Math.round(7 * bar * rate), Math.round(8 * bar * rate)),
        finite: data.every(Number.isFinite) && dropData.every(Number.isFinite),
        dropSounds: dropData.some((x) => Math.abs(x) > 0.01),
        graphs: [loop, build, drop].map(({ looped, unfreed, delays, filters }) => ({ looped, unfreed, delays, filters })),
      };
    });
    expect(out.graphs).toEqual([
      { looped: false, unfreed: [], delays: false, filters: true },
      { looped: false, unfreed: [], delays: true, filters: true },
      { looped: false, unfreed: [], delays: true, filters: true },
    ]);
    expect(out.channels).toBe(8);
    expect(out.finite).toBe(true);
    expect(out.dropSounds).toBe(true);
    expect(out.early).toBeGreaterThan(0.001);
    // The roll and the riser grow towards the drop.
    expect(out.late).toBeGreaterThan(out.early);
    await page.close();
  });

  it('echoes a click through the offline taps trip by trip as through the live loop, to 80 dB down', async () => {
    const page = await renderPage();
    const out = await page.evaluate(async () => {
      const { echoChain, echoTaps } = window.render;
      const rate = 16000;
      const delay = 0.375 * rate;
      const echoOf = async (make) => {
        const ctx = new OfflineAudioContext(1, 6 * rate, rate);
        const click = ctx.createBuffer(1, 1, rate);
        click.getChannelData(0)[0] = 1;
        const source = ctx.createBufferSource();
        source.buffer = click;
        source.connect(make(ctx, ctx.destination, 0.375).send);
        source.start(0);
        return (await ctx.startRendering()).getChannelData(0);
      };
      // Each trip's loudest sample and where it lies; the loop's later trips come one render
      // quantum (128 frames) later each, the time the browser's loop takes.
      const trips = (data, lag) =>
        Array.from({ length: 9 }, (_, k) => {
          let level = 0;
          let at = 0;
          const from = Math.round((k + 0.5) * delay + k * lag);
          for (let i = from; i < from + delay; i += 1) {
            if (Math.abs(data[i]) > level) [level, at] = [Math.abs(data[i]), i];
          }
          return { level, at: at - k * lag };
        });
      const after = (data, from) => data.subarray(from).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
      const looped = await echoOf(echoChain);
      const tapped = await echoOf(echoTaps);
      return {
        looped: trips(looped, 128),
        tapped: trips(tapped, 0),
        loopAfter: after(looped, Math.round(9.5 * delay + 9 * 128)),
        tapsAfter: after(tapped, Math.round(9.5 * delay)),
      };
    });
    const peak = out.looped[0].level;
    expect(peak).toBeGreaterThan(0.01);
    out.tapped.forEach((trip, k) => {
      expect(Math.abs(trip.level - out.looped[k].level)).toBeLessThanOrEqual(1e-4 * peak);
      expect(trip.at).toBe(out.looped[k].at);
    });
    // What the taps leave out, the loop's tenth trip and later, is 80 dB down.
    expect(out.loopAfter).toBeGreaterThan(0);
    expect(out.loopAfter).toBeLessThanOrEqual(1e-4 * peak);
    expect(out.tapsAfter).toBeLessThanOrEqual(1e-4 * peak);
    await page.close();
  });
});
