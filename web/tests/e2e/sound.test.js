import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser, webDir } from '../support/browser-test.js';
import { installFakeCore, reply } from '../support/fake-core.js';
import { openFrame, toHub } from '../support/frame-core.js';
import { collectErrors } from '../support/page-setup.js';
import { serveDirectory } from '../support/static-server.js';

const env = useBrowser();
const tap = (page) => page.addInitScript(() => (window.__dovozudiAudioTap = true));

// The harness page with a live engine under the level meter, woken by a trusted click.
async function liveEngine({ fake = {}, harness = env.harness } = {}) {
  const page = await env.newPage();
  const core = await installFakeCore(page, fake);
  await tap(page);
  await openHarness(page, harness.url);
  await page.evaluate(async () => {
    const { SoundEngine } = await window.harness.module('sound/engine.js');
    window.engine = new SoundEngine();
    window.engine.setVolumes({ masterVolume: 1, musicVolume: 1, effectsVolume: 1 });
    window.addEventListener('pointerdown', () => window.engine.wake(), true);
  });
  return { page, core };
}

const running = (page) => page.waitForFunction(() => window.__dovozudiAudio?.state() === 'running');
// Waits until the meter has heard the audio clock past t.
const heardPast = (page, t) => page.waitForFunction((until) => window.__dovozudiAudio.heardTo() > until, t);

describe('the sound engine in Chromium', () => {
  it('builds nothing before a gesture; a click wakes it and play sounds when asked, never in the past', async () => {
    const { page } = await liveEngine();
    expect(await page.evaluate(() => [window.__dovozudiAudio === undefined, window.engine.effects() === undefined])).toEqual([true, true]);
    await page.mouse.click(5, 5);
    await running(page);
    // The live clock moves in headless Chromium.
    const a = await page.evaluate(() => window.__dovozudiAudio.now());
    await page.waitForFunction((t) => window.__dovozudiAudio.now() > t + 0.1, a);

    const t0 = await page.evaluate(() => {
      const audio = window.__dovozudiAudio;
      audio.resetPeaks();
      const now = audio.now();
      window.engine.play('Thock', { after_s: 0.3 });
      return now;
    });
    await heardPast(page, t0 + 0.9);
    const later = await page.evaluate((t) => {
      const audio = window.__dovozudiAudio;
      return { before: Math.max(0, ...audio.levels('effects', t, t + 0.28)), during: audio.peakBetween('effects', t + 0.3, t + 0.45), played: [...audio.played] };
    }, t0);
    expect(later.before).toBeLessThan(1e-4);
    expect(later.during).toBeGreaterThan(0.01);
    expect(later.played).toEqual(['Thock']);

    const t1 = await page.evaluate(() => {
      const now = window.__dovozudiAudio.now();
      window.engine.play('Thock', { at: now - 5 });
      return now;
    });
    await heardPast(page, t1 + 0.4);
    expect(await page.evaluate((t) => window.__dovozudiAudio.peakBetween('effects', t, t + 0.2), t1)).toBeGreaterThan(0.01);
    await page.close();
  });

  it('suspends on a hidden hub and refuses plays, resumes when shown, and sounds on while riding', async () => {
    const { page } = await liveEngine();
    await page.mouse.click(5, 5);
    await running(page);
    await page.evaluate(() => {
      window.__dovozudiAudio.resetPeaks();
      window.engine.pageHidden(true, false);
      window.engine.play('Chime');
    });
    await page.waitForFunction(() => window.__dovozudiAudio.state() === 'suspended');
    expect(await page.evaluate(() => [[...window.__dovozudiAudio.played], window.engine.effects() === undefined])).toEqual([[], true]);
    await page.evaluate(() => window.engine.pageHidden(false, false));
    await running(page);
    await page.evaluate(() => window.engine.pageHidden(true, true));
    const t = await page.evaluate(() => window.__dovozudiAudio.now());
    await page.waitForFunction((at) => window.__dovozudiAudio.now() > at + 0.2, t);
    expect(await page.evaluate(() => window.__dovozudiAudio.state())).toBe('running');
    await page.close();
  });

  it('loads the worklet under the release policy, and an aborted load still ends the suspension', async () => {
    const { page } = await liveEngine();
    const errors = collectErrors(page);
    await page.mouse.click(5, 5);
    await running(page);
    const t = await page.evaluate(() => window.__dovozudiAudio.now());
    await heardPast(page, t + 0.2);
    expect(await page.evaluate((at) => Array.isArray(window.__dovozudiAudio.levels('music', at, at + 0.2)), t)).toBe(true);
    expect(errors).toEqual([]);
    await page.close();

    // The worklet's fetch never reaches Playwright's routes: the server itself cuts it.
    const cutting = await serveDirectory(path.join(webDir, 'dist-harness'), { drop: (p) => /\/tap-worklet-[^/]*\.js$/.test(p) });
    try {
      const aborted = await liveEngine({ harness: cutting });
      await aborted.page.mouse.click(5, 5);
      await running(aborted.page);
      // Long enough for a loaded worklet to have reported.
      const at = await aborted.page.evaluate(() => window.__dovozudiAudio.now());
      await aborted.page.waitForFunction((t) => window.__dovozudiAudio.now() > t + 0.3, at);
      expect(await aborted.page.evaluate(() => window.__dovozudiAudio.heardTo())).toBe(0);
      await aborted.page.close();
    } finally {
      await cutting.close();
    }
  });

  it('plays taps by the rules: press voices, disabled and ride silence, one hover per gap and control, none for touch', async () => {
    const { page } = await liveEngine();
    await page.mouse.click(5, 5);
    await running(page);
    const played = await page.evaluate(async () => {
      const { UiSounds } = await window.harness.module('sound/ui-sounds.js');
      document.getElementById('app').innerHTML = `
        <button id="plain"><span id="a">A</span><span id="b">B</span></button>
        <button id="chime" data-sound="chime">C</button><button id="odd" data-sound="klaxon">D</button>
        <button id="off" disabled>E</button><div role="button" id="aria" aria-disabled="true">F</div><p id="text">x</p>`;
      let screen = 'hub';
      // The taps' clock, moved by hand: 60 ms is more than the gap between hovers.
      let now = 0;
      const sounds = new UiSounds({ engine: window.engine, screen: () => screen, now: () => now });
      sounds.attach(document);
      const el = (id) => document.getElementById(id);
      const fire = (type, id, options = {}) =>
        el(id).dispatchEvent(new PointerEvent(type, { bubbles: true, pointerType: 'mouse', ...options, relatedTarget: options.from ? el(options.from) : null }));
      const audio = window.__dovozudiAudio;
      const take = () => {
        const names = [...audio.played];
        audio.resetPeaks();
        return names;
      };
      const wait = (ms) => (now += ms / 1000);
      take();
      const out = {};
      fire('pointerdown', 'a');
      fire('pointerdown', 'chime');
      fire('pointerdown', 'odd');
      fire('pointerdown', 'off');
      fire('pointerdown', 'aria');
      fire('pointerdown', 'text');
      out.presses = take();
      fire('pointerover', 'plain', { from: 'text' });
      fire('pointerover', 'chime', { from: 'plain' });
      out.twoHovers = take();
      wait(60);
      fire('pointerover', 'b', { from: 'a' });
      fire('pointerover', 'chime', { from: 'text', pointerType: 'touch' });
      out.insideAndTouch = take();
      fire('pointerover', 'chime', { from: 'text' });
      out.afterGap = take();
      screen = 'ride';
      wait(60);
      fire('pointerdown', 'plain');
      fire('pointerover', 'odd', { from: 'text' });
      out.ride = take();
      return out;
    });
    expect(played).toEqual({
      presses: ['Thock', 'Chime', 'Thock'],
      twoHovers: ['Soft tap'],
      insideAndTouch: [],
      afterGap: ['Soft tap'],
      ride: [],
    });
    await page.close();
  });

  it('renders on an offline context: master v² with defaults 0.64 / 0.49 / 0.64, and silence at master 0', async () => {
    const page = await env.newPage();
    await openHarness(page, env.harness.url);
    const result = await page.evaluate(async () => {
      const { SoundEngine } = await window.harness.module('sound/engine.js');
      Math.random = () => 0.25;
      async function peakAt(masterVolume) {
        let context;
        const AudioContextClass = class { constructor() { return new OfflineAudioContext(1, 24000, 48000); } };
        const engine = new SoundEngine({ AudioContextClass, random: () => 0.25 });
        engine.setVolumes({ masterVolume, musicVolume: 1, effectsVolume: 1 });
        engine.onStart((handle) => (context = handle.context));
        engine.wake();
        engine.play('Ruler tick', { at: 0.05 });
        const rendered = (await context.startRendering()).getChannelData(0);
        return rendered.reduce((a, x) => Math.max(a, Math.abs(x)), 0);
      }
      const defaults = new SoundEngine({ AudioContextClass: class { constructor() { return new OfflineAudioContext(1, 128, 48000); } } });
      defaults.setVolumes({ masterVolume: 0.8, musicVolume: 0.7, effectsVolume: 0.8 });
      defaults.wake();
      return { full: await peakAt(1), half: await peakAt(0.5), none: await peakAt(0), defaults: defaults.gains() };
    });
    expect(result.full).toBeGreaterThan(0.01);
    expect(result.full / result.half).toBeCloseTo(4, 1);
    expect(result.none).toBe(0);
    expect(result.defaults.master).toBeCloseTo(0.64, 6);
    expect(result.defaults.music).toBeCloseTo(0.49, 6);
    expect(result.defaults.effects).toBeCloseTo(0.64, 6);
    await page.close();
  });

  it('renders each of the 21 voices offline; every envelope reaches its gain after its attack and ends by dur + 0.02 s; swept tones arrive at 80 %', async () => {
    const page = await env.newPage();
    await openHarness(page, env.harness.url);
    const report = await page.evaluate(async () => {
      Math.random = () => 0.75;
      const { VOICES, BELL, playVoice } = await window.harness.module('sound/voices.js');
      const rate = 8000;
      const out = { names: Object.keys(VOICES), silent: [], bad: [] };
      const noise = new OfflineAudioContext(1, 1, 48000).createBuffer(1, 96000, 48000);
      noise.getChannelData(0).forEach((_, i, samples) => (samples[i] = ((i * 7919) % 2000) / 1000 - 1));
      // A context whose sources are constant 1 and whose filters pass through, so a layer's output
      // is its envelope; or whose gains are 1 and whose tone's output is its frequency.
      function probe(ctx, mode) {
        const constant = (value) => {
          const node = ctx.createConstantSource();
          node.offset.value = value;
          return node;
        };
        const spare = () => ctx.createConstantSource().offset;
        return {
          currentTime: 0,
          createGain: () => {
            const g = ctx.createGain();
            if (mode === 'frequency') Object.defineProperty(g, 'gain', { value: spare() });
            return g;
          },
          createOscillator: () => {
            const node = constant(mode === 'frequency' ? 0 : 1);
            Object.defineProperty(node, 'frequency', { value: mode === 'frequency' ? node.offset : spare() });
            return node;
          },
          createBufferSource: () => constant(1),
          createBiquadFilter: () => Object.defineProperties(ctx.createGain(), { frequency: { value: spare() }, Q: { value: spare() } }),
        };
      }
      const at = (data, t) => data[Math.round(t * rate)];
      for (const voice of Object.values(VOICES)) {
        const length = Math.ceil((Math.max(...voice.layers.map((l) => l.at_s + l.dur_s)) + 0.2) * rate);
        const real = new OfflineAudioContext(1, length * 6, rate * 6);
        playVoice(real, voice, { start: 0.05, destination: real.destination, noise, random: Math.random });
        const rendered = (await real.startRendering()).getChannelData(0);
        if (!rendered.some((x) => x !== 0) || rendered.some((x) => !Number.isFinite(x))) out.silent.push(voice.name);
        for (const [i, layer] of voice.layers.entries()) {
          const one = { name: voice.name, layers: [layer] };
          const ctx = new OfflineAudioContext(1, length, rate);
          playVoice(probe(ctx, 'envelope'), one, { start: 0.05, destination: ctx.destination, noise, random: Math.random });
          const env = (await ctx.startRendering()).getChannelData(0);
          const t0 = 0.05 + layer.at_s;
          const attack = layer.kind === 'bell' ? BELL.attack_s : layer.attack_s;
          const top = at(env, t0 + attack);
          const end = at(env, t0 + layer.dur_s + 0.02 + 2 / rate);
          if (Math.abs(top - layer.gain) > 0.05 * layer.gain + 1e-4 || Math.abs(end) > 1e-6) out.bad.push({ voice: voice.name, i, top, end });
          if (layer.kind === 'tone' && layer.to_hz) {
            const fctx = new OfflineAudioContext(1, length, rate);
            playVoice(probe(fctx, 'frequency'), one, { start: 0.05, destination: fctx.destination, noise, pitch: 1, random: Math.random });
            const f = (await fctx.startRendering()).getChannelData(0);
            const reached = at(f, t0 + 0.8 * layer.dur_s);
            if (Math.abs(reached - layer.to_hz) > 0.01 * layer.to_hz) out.bad.push({ voice: voice.name, i, reached });
          }
        }
      }
      return out;
    });
    expect(report.names).toHaveLength(21);
    expect(report.silent).toEqual([]);
    expect(report.bad).toEqual([]);
    await page.close();
  });

  it('sends haptic taps only with vibration on, without waiting, and swallows a refusal', async () => {
    const page = await env.newPage();
    const errors = collectErrors(page);
    const fake = await installFakeCore(page, { handlers: { haptic: () => new Promise(() => {}) } });
    await openHarness(page, env.harness.url);
    const sent = await page.evaluate(async () => {
      const { createHapticTap } = await window.harness.module('sound/haptic.js');
      let on = true;
      const tap = createHapticTap({ vibration: () => on });
      const before = performance.now();
      tap('selection');
      const tookMs = performance.now() - before;
      on = false;
      tap('success');
      return tookMs;
    });
    expect(sent).toBeLessThan(50);
    await expect.poll(async () => (await fake.callsOf('haptic')).map((c) => c.args)).toEqual([{ kind: 'selection' }]);
    await page.close();

    const refusing = await env.newPage();
    const refused = collectErrors(refusing);
    await installFakeCore(refusing, { replies: { haptic: reply.fail('no motor') } });
    await openHarness(refusing, env.harness.url);
    await refusing.evaluate(async () => {
      const { HapticTap } = await window.harness.module('sound/haptic.js');
      HapticTap('impact-soft');
      HapticTap('impact-heavy', { invoke: () => { throw new Error('bridge gone'); } });
      // A few tasks: a refusal nobody caught would have been reported by then.
      for (let i = 0; i < 3; i += 1) await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
    });
    expect([...errors, ...refused]).toEqual([]);
    await refusing.close();
  });

  it('clicks the freehub about 205 times in 2 s of coasting at 9 m/s, and falls silent once the feed stops', async () => {
    const { page } = await liveEngine();
    await page.mouse.click(5, 5);
    await running(page);
    await page.evaluate(async () => {
      const { BikeSounds } = await window.harness.module('sound/bike.js');
      const { events } = await window.harness.module('core/bridge.js');
      const bike = new BikeSounds({ engine: window.engine });
      bike.follow(events.snapshot);
      const snapshot = { t: 0, self_id: 4, riders: [{ id: 4, distance_m: 0, speed_ms: 9, gradient: 0, power_w: 0, cadence_rpm: 0, offset: 0 }] };
      window.feed = setInterval(() => window.__fakeCore.emit('snapshot', snapshot), 100);
    });
    await page.waitForFunction(() => window.__dovozudiBike.state().playing.includes('freewheel'));
    // 0.3 s of sound for the clicks to settle.
    const freewheeling = await page.evaluate(() => window.__dovozudiAudio.now());
    await page.waitForFunction((t) => window.__dovozudiAudio.now() >= t + 0.3, freewheeling);
    const start = await page.evaluate(() => {
      window.__dovozudiAudio.resetPeaks();
      return { clicks: window.__dovozudiBike.state().clicks, at: window.__dovozudiAudio.now() };
    });
    await page.waitForFunction((t) => window.__dovozudiAudio.now() >= t + 2, start.at);
    const end = await page.evaluate(() => ({ clicks: window.__dovozudiBike.state().clicks, at: window.__dovozudiAudio.now(), peak: window.__dovozudiAudio.peak('effects') }));
    const perTwoSeconds = ((end.clicks - start.clicks) / (end.at - start.at)) * 2;
    expect(Math.abs(perTwoSeconds - 205)).toBeLessThan(15);
    expect(end.peak).toBeGreaterThan(0.001);
    const stoppedAt = await page.evaluate(() => (clearInterval(window.feed), performance.now()));
    await page.waitForFunction(() => window.__dovozudiBike.state().playing.length === 0);
    expect(await page.evaluate(() => performance.now())).toBeLessThan(stoppedAt + 700);
    await page.close();
  });
});

describe('sound in the built page', () => {
  it('wakes on the first press, thocks a hub control, and warps a listed screen change once', async () => {
    const tapped = { ...env, newPage: async () => { const page = await env.newPage(); await tap(page); return page; } };
    const { page } = await openFrame(tapped);
    await toHub(page);
    expect(await page.evaluate(() => window.__dovozudiAudio)).toBeUndefined();
    await page.getByRole('button', { name: 'Kit' }).first().click();
    await running(page);
    await expect.poll(() => page.evaluate(() => [...window.__dovozudiAudio.played])).toEqual(['Thock']);
    await expect.poll(() => page.evaluate(() => window.__dovozudiAudio.peak('effects'))).toBeGreaterThan(0.001);
    // The page hidden on a room suspends the sound; shown again, it resumes.
    const visibility = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await visibility(true);
    await page.waitForFunction(() => window.__dovozudiAudio.state() === 'suspended');
    await visibility(false);
    await running(page);
    await page.keyboard.press('Escape');
    await page.locator('[data-testid="hub"]').waitFor();
    await page.evaluate(() => window.__dovozudiAudio.resetPeaks());
    await page.getByRole('button', { name: 'Something else' }).click();
    await page.getByTestId('something-else').getByRole('button', { name: /A free ride/ }).click();
    await page.getByRole('button', { name: 'See all roads' }).click();
    await page.clock.runFor(1100);
    expect(await page.locator('[data-mounted]').getAttribute('data-screen')).toBe('roads');
    expect((await page.evaluate(() => [...window.__dovozudiAudio.played])).filter((name) => name === 'Warp')).toEqual(['Warp']);
    await page.close();
  });
});
