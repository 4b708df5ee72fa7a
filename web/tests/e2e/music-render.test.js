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

  it('renders a full catalogue section with fills, sweep, echo, pumping and riser', async () => {
    const page = await renderPage();
    const out = await page.evaluate(async () => {
      const { LoopRender, SectionRender } = window.render;
      const { TUNES } = await window.harness.module('music/catalogue.js');
      const tune = TUNES.find((t) => t.name === 'Afterglow');
      const rate = 16000;
      const loop = await LoopRender.render(OfflineAudioContext, tune, rate);
      const build = await SectionRender.render(OfflineAudioContext, tune, tune.song[1], loop, rate);
      const data = build.getChannelData(0);
      const rms = (from, to) => Math.sqrt(data.subarray(from, to).reduce((a, x) => a + x * x, 0) / (to - from));
      const bar = (4 * 60) / tune.bpm;
      return { channels: loop.numberOfChannels, length: build.length, early: rms(0, Math.round(bar * rate)), late: rms(Math.round(7 * bar * rate), Math.round(8 * bar * rate)), finite: data.every(Number.isFinite) };
    });
    expect(out.channels).toBe(8);
    expect(out.finite).toBe(true);
    expect(out.early).toBeGreaterThan(0.001);
    // The roll and the riser grow towards the drop.
    expect(out.late).toBeGreaterThan(out.early);
    await page.close();
  });
});
