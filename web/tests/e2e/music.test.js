import { describe, expect, it } from 'vitest';
import { TUNES, TUNE_NAMES } from '../../src/music/catalogue.js';
import { useBrowser } from '../support/browser-test.js';
import { installFakeCore } from '../support/fake-core.js';
import { RETURNING, frameReplies } from '../support/frame-core.js';
import { LOAD_MS, collectErrors, seedStorage } from '../support/page-setup.js';

const env = useBrowser();
const TRAINER = { id: 'T1', name: 'Smart Trainer 5A3F', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };
const barOf = (name) => 240 / TUNES.find((t) => t.name === name).bpm;

// The real page on the fake core, in real time, with the level meter on.
async function musicPage({ replies = {}, storage = {} } = {}) {
  const page = await env.newPage();
  const errors = collectErrors(page);
  await page.addInitScript(() => {
    window.__dovozudiAudioTap = true;
    // The offline renders the page starts and finishes, loops (a channel per stem) apart.
    // doneAt: the audio time at which each loop's render ended.
    window.offlineRenders = { loops: 0, loopsDone: 0, running: 0, doneAt: [] };
    const render = OfflineAudioContext.prototype.startRendering;
    OfflineAudioContext.prototype.startRendering = function startRendering(...args) {
      const counts = window.offlineRenders;
      const loop = this.destination.channelCount > 1;
      counts.running += 1;
      if (loop) counts.loops += 1;
      const settle = () => {
        counts.running -= 1;
        if (loop) {
          counts.loopsDone += 1;
          counts.doneAt.push(window.__dovozudiAudio?.now() ?? null);
        }
      };
      const rendering = render.apply(this, args);
      rendering.then(settle, settle);
      return rendering;
    };
  });
  const fake = await installFakeCore(page, { replies: frameReplies(replies) });
  await seedStorage(page, env.app.url, { 'kestrun:settings': RETURNING, ...storage });
  await page.goto(`${env.app.url}/`);
  await page.getByTestId('hub').waitFor();
  await page.locator('.welcome-back').waitFor({ state: 'detached', timeout: 20000 });
  return { page, fake, errors };
}

const audio = (page) =>
  page.evaluate(() => {
    const a = window.__dovozudiAudio;
    return a ? { tune: a.tune, section: a.section, stems: [...(a.stems ?? [])], stage: a.stage, now: a.now(), state: a.state() } : null;
  });
const heardPast = (page, t) => page.waitForFunction((until) => window.__dovozudiAudio.heardTo() > until, t, { timeout: 20000 });
const musicPeak = (page, from, to) => page.evaluate(([a, b]) => window.__dovozudiAudio.peakBetween('music', a, b), [from, to]);

// The first click on an empty corner of the hub wakes the sound.
async function firstClick(page) {
  await page.mouse.click(1390, 890);
  await page.waitForFunction(() => window.__dovozudiAudio?.state() === 'running' && window.__dovozudiAudio.tune, null, { timeout: 20000 });
}

// Waits until the reported tune differs from `from`; answers the audio time it took.
async function tuneChange(page, from, since) {
  const handle = await page.waitForFunction((old) => {
    const a = window.__dovozudiAudio;
    return a.tune !== old ? { tune: a.tune, now: a.now() } : null;
  }, from, { timeout: LOAD_MS, polling: 50 });
  const seen = await handle.jsonValue();
  return { tune: seen.tune, took: seen.now - since };
}

describe('the music on the page', () => {
  it('plays pad and arp of a catalogue tune on the hub, adds the bass for a trainer, and plays the drop in a ride', async () => {
    const { page, fake, errors } = await musicPage({ storage: { 'kestrun:health-notice': 'accepted' } });
    await firstClick(page);
    const first = await audio(page);
    expect(TUNE_NAMES).toContain(first.tune);
    expect([first.stems, first.stage]).toEqual([['pad', 'arp'], 0]);
    await heardPast(page, first.now + 1.5);
    expect(await musicPeak(page, first.now + 0.5, first.now + 1.5)).toBeGreaterThan(1e-3);

    const before = (await audio(page)).now;
    await fake.emit('held_trainer', TRAINER);
    await page.waitForFunction(() => window.__dovozudiAudio.stems.includes('bass'), null, { timeout: 5000, polling: 50 });
    const after = await audio(page);
    expect(after.stage).toBe(1);
    expect(after.now - before).toBeLessThan(barOf(after.tune) + 0.5);

    // A free ride from the hub's sheet; the fake core answers start_ride.
    await page.getByRole('button', { name: 'Something else' }).click();
    const sheet = page.getByTestId('something-else');
    await sheet.getByRole('button', { name: /A free ride/ }).click();
    await page.getByTestId('else-go').click();
    await page.getByTestId('ride-screen').waitFor({ timeout: 10000 });
    await page.waitForFunction(() => window.__dovozudiAudio.section === 'drop', null, { timeout: 20000, polling: 100 });
    expect((await audio(page)).stage).toBe('ride');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('shows the tune in the Sound pane, moves on with Next tune and the picker, and falls silent with None', async () => {
    const { page, errors } = await musicPage({ replies: { identity_status: { state: 'local' }, open_session: { state: 'local' } } });
    await firstClick(page);
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.locator('.rail [data-category="sound"]').click();
    const row = page.locator('.now-playing');
    let { tune } = await audio(page);
    const playing = TUNES.find((t) => t.name === tune);
    await row.getByText(tune, { exact: true }).waitFor();
    expect(await row.innerText()).toContain(`${playing.style} · ${playing.bpm} BPM`);
    await env.screenshot(page, 'music-sound-pane');

    // Let the next tune's loop finish rendering ahead, as it does while the rider looks around
    // (a loop takes up to about 3 s, bench/music.js): the playing tune's loop and the next one's
    // are rendered, and no render is running.
    await page.waitForFunction(() => window.offlineRenders.loopsDone >= 2 && window.offlineRenders.running === 0, null, { timeout: LOAD_MS, polling: 100 });
    let since = (await audio(page)).now;
    await page.getByRole('button', { name: 'Next tune' }).click();
    const next = await tuneChange(page, tune, since);
    expect(next.took).toBeLessThan(barOf(tune) + 0.4 + 0.35);
    tune = next.tune;
    await row.getByText(tune, { exact: true }).waitFor();

    await page.getByRole('button', { name: 'Choose tunes…' }).click();
    const picker = page.getByRole('dialog');
    const wanted = TUNE_NAMES.find((name) => name !== tune);
    await picker.getByRole('button', { name: `${tune} is playing` }).waitFor();
    await env.screenshot(page, 'music-tune-picker');
    since = (await audio(page)).now;
    await picker.getByRole('button', { name: `Play ${wanted}` }).click();
    const picked = await tuneChange(page, tune, since);
    expect(picked.tune).toBe(wanted);
    // The asked-for tune renders first (unless it was rendered ahead); then the switch lands within
    // a bar and 0.4 s of the press or of that render's end. The render's own time depends on the
    // machine, over 16 s on a loaded two-core one: bench/music.js measures it.
    const switched = since + picked.took;
    const ready = Math.max(since, ...(await page.evaluate(() => window.offlineRenders.doneAt)).filter((at) => at !== null && at <= switched));
    expect(switched - ready).toBeLessThan(barOf(tune) + 0.4);
    await picker.getByRole('button', { name: `${wanted} is playing` }).waitFor();

    await picker.getByRole('button', { name: 'None' }).click();
    await page.waitForFunction(() => window.__dovozudiAudio.tune === null, null, { timeout: 5000 });
    const off = (await audio(page)).now;
    await picker.getByRole('button', { name: 'Done' }).click();
    await row.getByText('Nothing playing').waitFor();
    expect(await row.innerText()).toContain('Every tune is off.');
    await heardPast(page, off + 2);
    expect(await musicPeak(page, off + 0.8, off + 2)).toBeLessThan(1e-4);
    expect(errors).toEqual([]);
    await page.close();
  }, 120000);
});
