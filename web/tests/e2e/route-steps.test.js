// The new-route pages in Chromium over the fake core: the video page's reading and card, trim
// playing two plain ffmpeg parts from the stand-in video host, the check page's block and start,
// and the processing page's polling.
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openHarness, resultsDir, webDir } from '../support/browser-test.js';
import { launchChromium } from '../support/chromium.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';
import { serveDirectory } from '../support/static-server.js';
import { control, servicesBinary, servicesBuilt, startServices, videoHostPolicy } from '../support/video-host.js';
import { plain } from '../video/make-video.js';

const fixtureBinary = process.env.FOOTAGE_FIXTURE ?? path.resolve(webDir, '../build/ci/bin/footage-fixture');

const built = servicesBuilt();
if (!built) console.warn(`route step tests skipped: ${servicesBinary} is not built (cmake --build --preset ci --target kestrun-services)`);

const PART_S = 10;
const FOLDER = '/videos/ride';
const ROUTE = 'gx010123-2026-12-14';
const RECIPE_PATH = `/data/routes/${ROUTE}/${ROUTE}.recipe.json`;

const reading = (extra = {}) => ({
  parts: [{ file_name: 'GX010123.MP4', duration_s: PART_S }, { file_name: 'GX020123.MP4', duration_s: PART_S }],
  duration_s: 2 * PART_S,
  width: 3840,
  height: 2160,
  frame_rate: 30,
  model: null,
  gps: true,
  orientation: true,
  gps_coverage: { covered: 0.87, gaps: [{ from_s: 0, to_s: 2.6 }] },
  gps_lock: { from_s: 2.6, to_s: 20 },
  stops: [],
  refusals: [],
  ...extra,
});

const draft = (extra = {}) => ({
  version: 10,
  footage: { source: 'GX010123.MP4', parts: [{ file_name: 'GX010123.MP4', sha256: '' }, { file_name: 'GX020123.MP4', sha256: '' }] },
  keep: [{ from_s: 0, to_s: 2 * PART_S }],
  ...extra,
});

// The recipe edits the pages send, applied as the core would for these simple cases.
function applyEdit(recipe, edit) {
  const keep = recipe.keep.map((r) => ({ ...r }));
  const next = { ...recipe, keep };
  switch (edit.edit) {
    case 'start':
      next.keep = keep.filter((r) => r.to_s > edit.at_s).map((r) => ({ ...r, from_s: Math.max(r.from_s, edit.at_s) }));
      break;
    case 'finish':
      next.keep = keep.filter((r) => r.from_s < edit.at_s).map((r) => ({ ...r, to_s: Math.min(r.to_s, edit.at_s) }));
      break;
    case 'trim':
      next.keep = keep.flatMap((r) =>
        r.to_s <= edit.from_s || r.from_s >= edit.to_s
          ? [r]
          : [{ from_s: r.from_s, to_s: edit.from_s }, { from_s: edit.to_s, to_s: r.to_s }].filter((p) => p.to_s > p.from_s),
      );
      break;
    case 'bottom_crop':
      next.bottom_crop = { share: edit.share };
      break;
    case 'no_bottom_crop':
      delete next.bottom_crop;
      break;
    default:
      break;
  }
  return next;
}

const ROWS = [
  { check: 'resolution', verdict: 'ok', reason: '3840 × 2160', fix: null },
  { check: 'kept_length', verdict: 'ok', reason: '20 s kept', fix: null },
  { check: 'gps', verdict: 'warning', reason: 'GPS for 87%', detail: 'No GPS in the first 3 s.', fix: 'trim' },
  { check: 'camera_motion', verdict: 'ok', reason: 'Found', fix: null },
  { check: 'stops', verdict: 'failure', reason: 'A 14 s stop is kept.', fix: 'trim' },
  { check: 'bottom_crop', verdict: 'warning', reason: 'The bonnet shows.', fix: 'bottom_crop' },
];
const checkAnswer = (extra = {}) => ({ rows: ROWS, kept_stops: [], long_stops: [], blocked: null, estimate_s: 600, ...extra });

describe.skipIf(!built)('the new route pages', () => {
  let work;
  let services;
  let harness;
  let browser;
  let parts;
  let token;

  beforeAll(async () => {
    work = await fs.mkdtemp(path.join(os.tmpdir(), 'dovozudi-route-steps-'));
    const videoDir = path.join(work, 'video', 'package', 'ride');
    await fs.mkdir(videoDir, { recursive: true });
    await Promise.all([plain(path.join(videoDir, 'gx010123.mp4'), PART_S), plain(path.join(videoDir, 'gx020123.mp4'), PART_S)]);
    services = await startServices(path.join(work, 'state'), path.join(work, 'video'));
    ({ token } = await control(services, 'POST', '/video-token', { expires_in_s: 3600 }));
    parts = ['GX010123.MP4', 'GX020123.MP4'].map((name) => ({ path: `${FOLDER}/${name}`, url: `${services.video}/${token}/package/ride/${name.toLowerCase().replace('.MP4', '.mp4')}` }));
    harness = await serveDirectory(path.join(webDir, 'dist-harness'), { policy: videoHostPolicy(services) });
    browser = await launchChromium({ ignoreHTTPSErrors: true });
  });

  afterAll(async () => {
    await browser?.close();
    await harness?.close();
    await services?.stop();
    if (work) await fs.rm(work, { recursive: true, force: true });
  });

  // The route editor on the harness with the fake core; the list is empty unless a row is given.
  // The checks share one harness page of this file's browser; `own` gives a check a page of its
  // own, for one that leaves a hash in flight that no later check may meet.
  const shared = sharedHarness({
    newPage: async () => {
      const page = await browser.newPage();
      await page.setViewportSize({ width: 1400, height: 900 });
      return page;
    },
    get harness() {
      return harness;
    },
  });

  async function editor({ replies = {}, handlers = {}, rows = [], clock = true, own = false } = {}) {
    const saved = [];
    const { page, fake } = await shared.open({
      own,
      // Counting polls wants a clock that moves only when told.
      clock: clock ? { install: new Date('2026-12-14T09:00:00Z'), pauseAt: clock === 'paused' ? new Date('2026-12-14T09:00:01Z') : undefined } : null,
      replies: {
        your_routes: rows,
        server_routes: { routes: [], quota: null, queue_wait_s: null },
        footage_upload_progress: null,
        read_video: reading(),
        video_parts: parts,
        draft_recipe: draft(),
        new_route: { path: RECIPE_PATH, route: ROUTE, recipe: draft() },
        hash_route: draft(),
        upload_route_footage: reply.fail('local_build'),
        process_check: checkAnswer(),
        ...replies,
      },
      handlers: {
        edit_recipe: async ({ recipe, edit }) => applyEdit(recipe, edit),
        save_recipe: async ({ recipe }) => {
          saved.push(recipe);
          return recipe;
        },
        ...handlers,
      },
      dialogPath: `${FOLDER}/GX010123.MP4`,
    });
    await page.evaluate(() => harness.mount('route-editor/RouteEditor.svelte', {}, ['onClose', 'onRideIt', 'onRideServer']));
    await page.getByTestId('route-grid').waitFor();
    return { page, fake, saved };
  }

  const row = (is, extra = {}) => ({
    route: ROUTE, path: RECIPE_PATH, name: 'GX010123', duration_s: 20, video: 'GX010123.MP4', status: { is }, progress: null,
    still: null, footage: null, refused: null, still_url: null, footage_url: null, ...extra,
  });
  const project = (extra = {}) => ({ path: RECIPE_PATH, recipe: draft(), footage: parts[0], video: reading(), hashing: false, route_id: null, ...extra });

  // Opens the project of a list row at the page its status names.
  async function opened(is, { project: more = {}, ...options } = {}) {
    const opening = await editor({ rows: [row(is)], ...options, handlers: { load_recipe: async () => project(more), ...options.handlers } });
    await opening.page.getByTestId('local-route').locator('button.open').click();
    return opening;
  }

  // A picture into the test results, to look at.
  async function picture(page, name) {
    await fs.mkdir(resultsDir, { recursive: true });
    await page.screenshot({ path: path.join(resultsDir, `${name}.png`), animations: 'disabled' });
  }

  const commandNames = async (fake, names) => (await fake.calls()).map((c) => c.name).filter((n) => names.includes(n));

  describe('video', () => {
    it('reads a chosen file and shows its card, then Continue drafts, makes the project and opens trim', async () => {
      // The reading answers once the page has been seen waiting for it.
      let answerReading;
      const readingHeld = new Promise((resolve) => (answerReading = resolve));
      const { page, fake } = await editor({ handlers: { read_video: async () => (await readingHeld, reading()) }, clock: false });
      await page.getByTestId('new-route').click();
      expect(await page.getByTestId('continue-reason').innerText()).toBe('Choose a video first');
      expect(await page.getByTestId('continue').isDisabled()).toBe(true);
      await page.getByRole('button', { name: 'Choose a video…' }).click();
      await page.getByRole('button', { name: 'Reading the video…' }).waitFor();
      expect(await page.getByTestId('continue-reason').innerText()).toBe('Reading the video…');
      answerReading();
      const card = page.getByTestId('video-card');
      await card.waitFor();
      expect((await fake.callsOf('read_video')).map((c) => c.args)).toEqual([{ path: `${FOLDER}/GX010123.MP4` }]);
      expect((await fake.callsOf('video_parts')).map((c) => c.args)).toEqual([{ path: `${FOLDER}/GX010123.MP4` }]);
      const fact = (key) => card.locator(`[data-fact="${key}"]`).innerText();
      expect(await fact('parts')).toBe('GX010123.MP4, GX020123.MP4');
      expect(await fact('length')).toBe('0:20 together');
      expect(await fact('resolution')).toBe('3840 × 2160 · Unknown camera · 30 fps');
      expect(await fact('gps')).toBe('Found for 87% of it');
      expect(await fact('motion')).toBe('Found');
      expect(await card.getByTestId('gps-gaps').getAttribute('title')).toBe('Where the video has no GPS');
      expect(await card.locator('.gap').evaluate((el) => el.style.width)).toBe('13%');
      expect(await page.getByTestId('gps-lock').innerText()).toBe('Your route keeps 0:02 to 0:20, where the GPS holds. You can move the start and finish in Trim.');
      expect(await page.getByTestId('continue-reason').count()).toBe(0);
      // The card's frame: the first part at 0.1 s.
      await expect.poll(() => card.locator('video').evaluate((v) => v.readyState >= 2 && Math.abs(v.currentTime - 0.1) < 0.05)).toBe(true);
      await picture(page, 'route-steps-video-card');
      await page.getByTestId('continue').click();
      await page.getByTestId('route-page-trim').waitFor();
      expect(await commandNames(fake, ['draft_recipe', 'new_route'])).toEqual(['draft_recipe', 'new_route']);
      expect((await fake.callsOf('draft_recipe'))[0].args).toEqual({ reading: reading() });
      expect((await fake.callsOf('new_route'))[0].args).toEqual({ path: `${FOLDER}/GX010123.MP4` });
      await page.close();
    });

    it.each([
      ['with its frame', null],
      ['without a frame', []],
    ])('lays the card\'s facts on one line each across the card %s', async (what, listed) => {
      const replies = { read_video: reading({ width: 2704, height: 1520, parts: [{ file_name: 'GX010123.MP4', duration_s: PART_S }] }) };
      if (listed !== null) replies.video_parts = listed;
      const { page } = await editor({ replies });
      await page.getByTestId('new-route').click();
      await page.getByRole('button', { name: 'Choose a video…' }).click();
      const resolution = page.locator('[data-fact="resolution"]');
      await resolution.waitFor();
      expect(await resolution.innerText()).toBe('2704 × 1520 · Unknown camera · 30 fps');
      // The line boxes the value's text lies in.
      const lines = await resolution.evaluate((dd) => {
        const range = document.createRange();
        range.selectNodeContents(dd);
        return new Set([...range.getClientRects()].map((box) => Math.round(box.top))).size;
      });
      expect(lines).toBe(1);
      expect(await page.locator('[data-testid=video-card] video').count()).toBe(listed === null ? 1 : 0);
      await picture(page, `route-steps-video-card-${listed === null ? 'framed' : 'bare'}`);
      await page.close();
    });

    it.each([
      ['not_go_pro', "This video isn't from a GoPro. Choose a video straight off a GoPro."],
      ['no_gps', 'This video has no GPS. Film with the camera\'s GPS on, then choose that video.'],
      ['resolution', 'This video is too small. Film at 1440 lines or more, then choose that video.'],
    ])('lists a %s refusal with its fix and Choose another, and asks for no parts', async (kind, fix) => {
      const refused = reading({ refusals: [{ reason: '<b>Refused</b> by the reader', kind }] });
      const { page, fake } = await editor({ replies: { read_video: refused } });
      await page.getByTestId('new-route').click();
      await page.getByRole('button', { name: 'Choose a video…' }).click();
      const item = page.getByTestId('refusals').locator(`li[data-kind="${kind}"]`);
      await item.waitFor();
      expect(await item.innerText()).toContain(fix);
      // The core's sentence is text, never markup.
      expect(await item.locator('strong').innerText()).toBe('<b>Refused</b> by the reader');
      expect(await item.getByRole('button', { name: 'Choose another' }).count()).toBe(1);
      expect(await page.getByTestId('continue-reason').innerText()).toBe("This video can't become a route — see why above");
      expect(await fake.callsOf('video_parts')).toEqual([]);
      await page.close();
    });

    it('reads a dropped video, and a chosen one after it stays', async () => {
      const { page, fake } = await editor();
      await fake.emit('dovozudi://drag-drop', { paths: ['/videos/dropped/GX010200.MP4'] });
      await page.getByTestId('video-card').waitFor();
      await page.getByRole('button', { name: 'Choose another' }).click();
      await expect.poll(async () => (await fake.callsOf('read_video')).map((c) => c.args.path)).toEqual(['/videos/dropped/GX010200.MP4', `${FOLDER}/GX010123.MP4`]);
      await page.clock.runFor(1000);
      expect((await fake.callsOf('read_video')).length).toBe(2);
      await page.close();
    });

    it('says a video that does not read should be another, and shows hashing and upload in the rail', async () => {
      const { page, fake } = await editor({ replies: { read_video: reply.fail('reading /videos/x.MP4: not an MP4') } });
      await page.getByTestId('new-route').click();
      await page.getByRole('button', { name: 'Choose a video…' }).click();
      expect(await page.getByTestId('refusals').innerText()).toContain('Choose another video: an MP4 straight off the camera.');
      expect(await page.getByTestId('continue-reason').innerText()).toBe("This video can't become a route — see why above");
      await page.close();

      const held = await editor({ own: true, replies: { hash_route: reply.never(), upload_route_footage: reply.never() } });
      await held.page.getByTestId('new-route').click();
      await held.page.getByRole('button', { name: 'Choose a video…' }).click();
      await held.page.getByTestId('continue').click();
      await held.page.getByTestId('route-page-trim').waitFor();
      const rail = held.page.getByTestId('rail-line');
      expect(await rail.innerText()).toBe('Reading the video…');
      await expect.poll(() => held.fake.listenerCount('new-route-progress')).toBe(1);
      await held.fake.emit('new-route-progress', { done_bytes: 2, total_bytes: 3 });
      await expect.poll(() => rail.innerText()).toBe('Reading the video — 66%');
      await held.page.close();
      expect(fake.violations).toEqual([]);
    });
  });

  it('shows a listed route without a still by its footage at 0.1 s, through the same feed as the video card', async () => {
    const { page } = await editor({ rows: [row('draft', { footage_url: parts[0].url })] });
    const video = page.getByTestId('local-route').locator('.picture video');
    await expect.poll(() => video.evaluate((v) => v.readyState >= 2 && v.videoWidth > 0 && Math.abs(v.currentTime - 0.1) < 0.05)).toBe(true);
    expect(await video.evaluate((v) => ({ part: v.dataset.part, muted: v.muted, error: v.error }))).toEqual({ part: parts[0].url, muted: true, error: null });
    await page.close();
  });

  describe('trim', () => {
    const playhead = async (page) => Number(await page.getByTestId('route-page-trim').getAttribute('data-playhead'));
    const editsOf = async (fake) => (await fake.callsOf('edit_recipe')).map((c) => c.args.edit);

    // Seconds on the timeline as page pixels.
    async function timelineX(page, seconds) {
      const box = await page.getByTestId('timeline').boundingBox();
      return { x: box.x + (seconds / (2 * PART_S)) * box.width, y: box.y + box.height / 2 };
    }

    it('plays the two parts as one: the other element takes over at the end of the first', async () => {
      const { page } = await opened('draft', { clock: false });
      await page.getByTestId('route-page-trim').waitFor();
      await page.waitForFunction(() => document.querySelector('video[data-element="1"]').readyState >= 2);
      await page.keyboard.press('Shift+ArrowRight');
      for (let i = 0; i < 7; i += 1) await page.keyboard.press('Shift+ArrowRight');
      expect(await playhead(page)).toBe(8);
      await page.getByTestId('play').click();
      await page.waitForFunction(() => {
        const second = document.querySelector('video[data-element="1"]');
        return second.classList.contains('shown') && !second.paused && second.currentTime > 0.5;
      }, null, { timeout: 15_000 });
      expect(await page.locator('video[data-element="0"]').evaluate((v) => v.paused)).toBe(true);
      expect(await playhead(page)).toBeGreaterThan(PART_S);
      await page.getByRole('button', { name: 'Pause' }).click();
      await page.close();
    });

    it('S and F set start and finish at the playhead; a cut shows its toast and Undo seeks back to it', async () => {
      const { page, fake } = await opened('draft');
      await page.getByTestId('route-page-trim').waitFor();
      await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('s');
      for (let i = 0; i < 17; i += 1) await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('f');
      await expect.poll(() => editsOf(fake)).toEqual([{ edit: 'start', at_s: 1 }, { edit: 'finish', at_s: 18 }]);
      expect(await page.getByTestId('keeping').innerText()).toBe('Keeping 0:17 of 0:20');

      await page.keyboard.press('c');
      const from = await timelineX(page, 5);
      const to = await timelineX(page, 7.5);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await page.mouse.up();
      expect(await page.getByTestId('cut-toast').innerText()).toContain('Cut 2.5 s');
      const trim = (await editsOf(fake))[2];
      expect(trim.edit).toBe('trim');
      expect(trim.from_s).toBeCloseTo(5, 1);
      expect(trim.to_s - trim.from_s).toBeCloseTo(2.5, 1);
      expect(await page.getByTestId('cut').count()).toBe(1);
      // Elsewhere, then Undo on the toast.
      await page.keyboard.press('Shift+ArrowRight');
      await page.getByTestId('cut-toast').getByRole('button', { name: 'Undo' }).click();
      await expect.poll(() => playhead(page)).toBeCloseTo(trim.from_s, 3);
      expect(await page.getByTestId('cut').count()).toBe(0);
      // A 3 px drag of the Cut tool is a seek.
      const at = await timelineX(page, 12);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 3, at.y);
      await page.mouse.up();
      expect((await editsOf(fake)).length).toBe(3);
      expect(await playhead(page)).toBeCloseTo(12 + 3 / ((await page.getByTestId('timeline').boundingBox()).width / 20), 1);
      await page.close();
    });

    it('lists a long stop after Keep it, cuts a stop out, and opens the crop tool with 0.15', async () => {
      const answer = checkAnswer({ kept_stops: [{ from_s: 3, to_s: 17 }, { from_s: 0, to_s: 1 }], long_stops: [{ from_s: 3, to_s: 17 }] });
      const { page, fake } = await opened('draft', { replies: { process_check: answer } });
      const stops = page.getByTestId('stop');
      await stops.first().waitFor();
      expect(await page.getByTestId('stops').locator('p').first().innerText()).toBe('Found 2 places you stopped:');
      expect(await stops.nth(0).innerText()).toContain('Stopped for 14 s');
      expect(await stops.nth(0).innerText()).toContain('0:03–0:17. A rider would sit still here.');
      expect(await stops.nth(1).innerText()).toContain('Cutting it moves the start flag.');
      await stops.nth(0).getByRole('button', { name: 'Keep it' }).click();
      await stops.nth(1).getByRole('button', { name: 'Keep it' }).click();
      expect(await stops.count()).toBe(1);
      expect(await page.getByTestId('long-stop').innerText()).toBe("Over 10 s: Check won't start processing with it kept.");
      await picture(page, 'route-steps-trim');
      await stops.getByRole('button', { name: 'Cut it out' }).click();
      await expect.poll(() => editsOf(fake)).toEqual([{ edit: 'trim', from_s: 3, to_s: 17 }]);
      await expect.poll(async () => (await fake.callsOf('process_check')).length).toBeGreaterThan(1);

      await page.keyboard.press('b');
      await page.getByTestId('crop-tool').waitFor();
      await expect.poll(() => editsOf(fake)).toEqual([{ edit: 'trim', from_s: 3, to_s: 17 }, { edit: 'bottom_crop', share: 0.15 }]);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Shift+ArrowUp');
      expect(await page.getByTestId('crop-share').innerText()).toBe('16.1% of the picture cropped');
      await page.getByRole('button', { name: 'Done' }).click();
      await expect.poll(async () => (await editsOf(fake)).at(-1)).toEqual({ edit: 'bottom_crop', share: 0.161 });
      await page.close();
    });

    it('moves by Space, a frame and a second, and lists 13 shortcuts', async () => {
      const { page } = await opened('draft', { clock: false });
      await page.getByTestId('route-page-trim').waitFor();
      await page.keyboard.press('Shift+ArrowRight');
      await page.keyboard.press('Shift+ArrowRight');
      expect(await playhead(page)).toBe(2);
      await page.keyboard.press('ArrowLeft');
      expect(await playhead(page)).toBeCloseTo(2 - 1 / 30, 3);
      await page.keyboard.press(' ');
      await page.getByRole('button', { name: 'Pause' }).waitFor();
      await expect.poll(() => playhead(page)).toBeGreaterThan(2.2);
      await page.keyboard.press(' ');
      await page.getByRole('button', { name: 'Play', exact: true }).waitFor();
      await page.keyboard.press('?');
      expect(await page.getByTestId('shortcut').count()).toBe(13);
      await page.close();
    });
  });

  // The GoPro-shaped chapters the footage fixture writes for the desktop test play here as well.
  it.skipIf(!existsSync(fixtureBinary))('plays the footage fixture\'s playable chapters', async (context) => {
    const dir = path.join(work, 'video', 'package', 'playable');
    const written = await new Promise((resolve) =>
      execFile(fixtureBinary, ['playable', dir], (error, stdout, stderr) => resolve({ error, stdout, stderr })),
    );
    if (written.error && written.stderr.includes('unknown scenario')) {
      console.warn(`${fixtureBinary} was built before its playable scenario: build footage-fixture, or set FOOTAGE_FIXTURE`);
      context.skip();
    }
    if (written.error) throw new Error(written.stderr);
    const names = written.stdout.trim().split('\n');
    expect(names).toEqual(['GX010123.MP4', 'GX020123.MP4']);
    const page = await browser.newPage();
    await openHarness(page, harness.url);
    for (const name of names) {
      const played = await page.evaluate(async (url) => {
        const video = document.createElement('video');
        video.muted = true;
        video.src = url;
        document.body.append(video);
        await video.play();
        await new Promise((resolve) => video.addEventListener('timeupdate', () => video.currentTime > 0.5 && resolve(), { once: false }));
        const seen = [video.videoWidth, video.videoHeight, Math.round(video.duration)];
        video.remove();
        return seen;
      }, `${services.video}/${token}/package/playable/${name}`);
      expect(played).toEqual([2560, 1440, 6]);
    }
    // The same chapters fed through Media Source Extensions, as the trim player feeds them where an
    // engine refuses their src: play, a seek into a later segment, the end.
    for (const name of names) {
      const fed = await page.evaluate(async (url) => {
        const { PartFeed } = await window.harness.module('route-editor/partFeed.js');
        const { createMp4Fragmenter } = await window.harness.module('filmed/mp4boxDeps.js');
        const until = (check, what) => new Promise((resolve, reject) => {
          const gaveUp = setTimeout(() => reject(new Error(`waited for ${what}`)), 20000);
          const look = () => (check() ? (clearTimeout(gaveUp), resolve()) : setTimeout(look, 50));
          look();
        });
        const video = document.createElement('video');
        video.muted = true;
        document.body.append(video);
        let feed;
        await new Promise((resolve) => (feed = new PartFeed(video, url, { createFragmenter: createMp4Fragmenter, onReady: resolve })));
        await video.play();
        await until(() => video.currentTime > 0.5, 'the start playing');
        video.currentTime = 4.2;
        await until(() => video.currentTime > 4.5, 'playing after the seek');
        await until(() => video.ended, 'the end');
        const seen = [video.videoWidth, Math.round(video.duration), feed.held.segments, feed.failure];
        feed.close();
        video.remove();
        return seen;
      }, `${services.video}/${token}/package/playable/${name}`);
      // How far ahead of the playhead the feed got before the seek depends on the machine's
      // speed, so only the segments it must have held are named.
      const [width, duration, segments, failure] = fed;
      expect([width, duration, failure]).toEqual([2560, 6, null]);
      expect(segments).toEqual(expect.arrayContaining([0, 4, 5]));
    }
    await page.close();
  });

  describe('check', () => {
    it('shows the rows with their fix links and the estimate; the links open trim, the crop tool and a new video', async () => {
      const { page } = await opened('process_again');
      await page.getByTestId('route-page-check').waitFor();
      const rows = page.getByTestId('check-row');
      await rows.first().waitFor();
      expect(await rows.locator('strong').allInnerTexts()).toEqual(['Video resolution', 'Route length', 'GPS', 'Camera motion', 'Stops left in', 'Bottom of the picture']);
      expect(await rows.nth(2).innerText()).toContain('No GPS in the first 3 s.');
      expect(await page.locator('[data-fix]').allInnerTexts()).toEqual(['fix in trim', 'fix in trim', 'Change on Trim']);
      expect(await page.getByTestId('estimate').innerText()).toBe('It takes about 10 minutes on this computer.');
      await picture(page, 'route-steps-check');
      await page.locator('[data-fix="bottom_crop"]').click();
      await page.getByTestId('crop-tool').waitFor();
      await page.close();
    });

    it.each([
      ['the check\'s own reason', { replies: { process_check: checkAnswer({ blocked: 'Cut the long stop first.' }) } }, 'Cut the long stop first.'],
      ['a failed save', { handlers: { save_recipe: async () => reply.fail('disk full') }, rename: true }, 'Waiting for the edit to save'],
      ['hashing', { project: { hashing: true }, replies: { hash_route: reply.never() }, own: true }, 'Still reading the video — 0%: processing starts when it\'s done'],
      ['uploading', { replies: { footage_upload_progress: { done_bytes: 1, total_bytes: 4, uploaded: false, route_id: 'r-9' }, upload_route_footage: reply.never() } }, "Still uploading — 0%: processing starts when it's up"],
      ['the check running', { replies: { process_check: reply.never() } }, 'Checking…'],
      ['no reading', { project: { video: null } }, "The video isn't on this computer"],
    ])('blocks Start processing for %s', async (_, options, reason) => {
      const { page } = await opened('process_again', options);
      await page.getByTestId('route-page-check').waitFor();
      if (options.rename) {
        await page.keyboard.press('Shift+ArrowRight');
        await page.getByTestId('check-row').first().waitFor();
        await page.locator('[data-fix="trim"]').first().click();
        await page.keyboard.press('s');
        await page.clock.runFor(1000);
        await page.getByRole('button', { name: 'Continue' }).click();
      }
      await expect.poll(() => page.getByTestId('block-reason').innerText()).toBe(reason);
      expect(await page.getByTestId('start-processing').isDisabled()).toBe(true);
      await page.close();
    });

    it('on our machines names an unnamed route, saves, then asks to process, and opens processing', async () => {
      const uploaded = { done_bytes: 4, total_bytes: 4, uploaded: true, route_id: 'r-9' };
      const waiting = { route_id: 'r-9', name: 'GX010123', status: { is: 'waiting', position: 3 }, stages: [] };
      let processed = false;
      const { page, fake, saved } = await opened('process_again', {
        replies: {
          footage_upload_progress: uploaded,
          server_routes: { routes: [], quota: null, queue_wait_s: 1800 },
          process_check: checkAnswer({ estimate_s: 12_600 }),
        },
        handlers: {
          server_route_action: async () => {
            processed = true;
            return waiting;
          },
          server_route: async () => (processed ? waiting : { ...waiting, status: { is: 'process_again' } }),
        },
      });
      await page.getByTestId('route-page-check').waitFor();
      await expect.poll(() => page.getByTestId('estimate').locator('p').allInnerTexts()).toEqual([
        'It takes about 4 hours on our machines, about 30 minutes of it waiting for one to be free.',
        'Processing happens on our machines — you can close the app.',
      ]);
      await page.getByTestId('start-processing').click();
      await page.getByTestId('route-page-processing').waitFor();
      expect(saved.map((r) => r.name)).toEqual(['GX010123']);
      expect(await commandNames(fake, ['save_recipe', 'server_route_action'])).toEqual(['save_recipe', 'server_route_action']);
      expect((await fake.callsOf('server_route_action'))[0].args).toEqual({ route_id: 'r-9', action: 'process', path: RECIPE_PATH });
      expect(await page.getByTestId('processing-title').innerText()).toBe('Waiting for a free machine');
      expect(await page.getByTestId('route-page-processing').innerText()).toContain('Number 3 in the queue. It starts by itself when a machine is free.');
      await page.close();
    });

    it('on our machines waits while they check the video, and a refused press reads the route again', async () => {
      const view = (is) => ({ route_id: 'r-9', name: 'GX010123', status: { is }, stages: [] });
      let is = 'checking_the_video';
      const { page, fake } = await opened('process_again', {
        clock: 'paused',
        replies: {
          footage_upload_progress: { done_bytes: 4, total_bytes: 4, uploaded: true, route_id: 'r-9' },
          server_route_action: reply.fail('not_ready'),
        },
        handlers: { server_route: async () => view(is) },
      });
      await page.getByTestId('route-page-check').waitFor();
      const reason = page.getByTestId('block-reason');
      await expect.poll(() => reason.innerText()).toBe("Our machines are checking the video: you can start once it's ready to process");
      expect(await page.getByTestId('start-processing').isDisabled()).toBe(true);
      await picture(page, 'route-steps-check-waiting');
      expect((await fake.callsOf('server_route'))[0].args).toEqual({ route_id: 'r-9', path: RECIPE_PATH });
      is = 'ready_to_process';
      await page.clock.runFor(3_000);
      await expect.poll(() => page.getByTestId('start-processing').isDisabled()).toBe(false);
      const reads = (await fake.callsOf('server_route')).length;
      await page.clock.runFor(9_000);
      expect((await fake.callsOf('server_route')).length).toBe(reads);

      // Our machines took it back meanwhile: the press says so in the Part's words and holds the button again.
      is = 'checking_the_video';
      await page.getByTestId('start-processing').click();
      await expect.poll(() => page.getByTestId('start-error').innerText()).toBe(
        "This route is still being checked or processed. Try again once it's ready.");
      await expect.poll(() => reason.innerText()).toBe("Our machines are checking the video: you can start once it's ready to process");
      expect((await fake.callsOf('server_route')).length).toBeGreaterThan(reads);
      expect(await page.getByTestId('route-editor').getAttribute('data-page')).toBe('check');
      await page.close();
    });

    it('an upload whose route our machines lost says so, and one press makes the route again', async () => {
      let uploads = 0;
      const { page, fake } = await opened('process_again', {
        replies: {
          footage_upload_progress: { done_bytes: 1, total_bytes: 4, uploaded: false, route_id: 'r-3' },
          server_route: { route_id: 'r-4', name: 'GX010123', status: { is: 'ready_to_process' }, stages: [] },
        },
        handlers: {
          upload_route_footage: async () => {
            uploads += 1;
            if (uploads === 1) return reply.fail('unknown_route');
            return { done_bytes: 4, total_bytes: 4, uploaded: true, route_id: 'r-4' };
          },
        },
      });
      await page.getByTestId('route-page-check').waitFor();
      await expect.poll(() => page.getByTestId('block-reason').innerText()).toBe("This route isn't there any more.");
      const again = page.getByTestId('upload-again');
      expect(await again.innerText()).toBe('Upload the video again');
      expect(await page.getByTestId('start-processing').isDisabled()).toBe(true);
      await picture(page, 'route-steps-check-route-lost');
      await again.click();
      await expect.poll(() => page.getByTestId('start-processing').isDisabled()).toBe(false);
      expect(await again.count()).toBe(0);
      expect(uploads).toBe(2);
      expect((await fake.callsOf('server_route')).map((c) => c.args.route_id)).toEqual(['r-4']);
      await page.close();
    });

    it('a failed upload reads its own sentence with Retry', async () => {
      const { page } = await opened('process_again', {
        replies: {
          footage_upload_progress: { done_bytes: 1, total_bytes: 4, uploaded: false, route_id: 'r-3' },
          upload_route_footage: reply.fail('Uploading is unavailable right now. It carries on later.'),
        },
      });
      await expect.poll(() => page.getByTestId('block-reason').innerText()).toBe('Uploading is unavailable right now. It carries on later.');
      expect(await page.getByTestId('upload-again').innerText()).toBe('Retry');
      await page.close();
    });

    it('on this computer asks bake_state, then start_bake, and shows its refusal', async () => {
      const refusal = 'The editor is a development tool, and this build does not have it.';
      const { page, fake } = await opened('process_again', { replies: { bake_state: reply.fail(refusal), start_bake: reply.fail(refusal) } });
      await page.getByTestId('check-row').first().waitFor();
      await page.getByTestId('start-processing').click();
      expect(await page.getByTestId('start-error').innerText()).toBe(refusal);
      expect(await commandNames(fake, ['bake_state', 'start_bake', 'server_route_action'])).toEqual(['bake_state', 'start_bake']);
      expect(await page.getByTestId('route-editor').getAttribute('data-page')).toBe('check');
      await page.close();
    });
  });

  describe('processing', () => {
    const view = (status, extra = {}) => ({ route_id: 'r-9', name: 'Lakeside', status, stages: [], ...extra });
    const onServer = { footage_upload_progress: { done_bytes: 4, total_bytes: 4, uploaded: true, route_id: 'r-9' } };

    it('asks server_route now and every 5 s, with the ring, the stages and the time left', async () => {
      const stages = [{ stage: 'plan', state: 'done' }, { stage: 'reconstruct', state: 'running', fraction: 0.5 }, { stage: 'fuse', state: 'pending' }];
      const { page, fake } = await opened('processing', { clock: 'paused', replies: { ...onServer, server_route: view({ is: 'processing', fraction: 0.427, time_left_s: 600, taking_longer: true }, { stages }) } });
      await page.getByTestId('route-page-processing').waitFor();
      const ring = page.getByTestId('ring');
      await expect.poll(() => ring.innerText()).toBe('42%');
      expect((await fake.callsOf('server_route')).map((c) => c.args)).toEqual([{ route_id: 'r-9', path: RECIPE_PATH }]);
      expect(await page.getByTestId('processing-title').innerText()).toBe('Building Lakeside');
      expect(await page.getByTestId('stages').innerText()).toMatch(/Planning\s+done[\s\S]*Rebuilding the road\s+50%[\s\S]*Joining GPS and motion\s+waiting/);
      expect(await page.getByTestId('time-left').innerText()).toBe('About 10 minutes left');
      expect(await page.getByTestId('taking-longer').count()).toBe(1);
      await picture(page, 'route-steps-processing');
      await page.clock.runFor(4_900);
      expect((await fake.callsOf('server_route')).length).toBe(1);
      for (const [status, text, title] of [
        [{ is: 'ready_to_finish' }, '✓', 'Lakeside is ready'],
        [{ is: 'job_failed', failure: 'timed_out' }, '!', 'Building Lakeside stopped'],
        [{ is: 'expired' }, '!', 'The video of Lakeside was deleted'],
        [{ is: 'refused', reason: 'no_gps' }, '!', "We can't use this video"],
        [{ is: 'waiting', position: 3 }, '0%', 'Waiting for a free machine'],
      ]) {
        await fake.setReply('server_route', view(status));
        const before = (await fake.callsOf('server_route')).length;
        await page.clock.runFor(5_000);
        await expect.poll(() => ring.innerText()).toBe(text);
        expect(await page.getByTestId('processing-title').innerText()).toBe(title);
        expect((await fake.callsOf('server_route')).length).toBe(before + 1);
      }
      await page.close();
    });

    it('stops after asking and goes back to trim', async () => {
      const { page, fake } = await opened('processing', {
        replies: { ...onServer, server_route: view({ is: 'waiting', position: 3 }), server_route_action: view({ is: 'ready_to_process' }) },
      });
      await page.getByRole('button', { name: 'Stop processing' }).click();
      const ask = page.getByTestId('stop-ask');
      expect(await ask.innerText()).toContain('The route goes back to a draft; your trim is kept, and what is finished is reused when you start again.');
      await ask.getByRole('button', { name: 'Stop processing' }).click();
      await page.getByTestId('route-page-trim').waitFor();
      expect((await fake.callsOf('server_route_action')).map((c) => c.args)).toEqual([{ route_id: 'r-9', action: 'stop', path: RECIPE_PATH }]);
      await page.close();
    });

    it('on this computer asks bake_state at once and every 500 ms and shows its refusal', async () => {
      const refusal = 'The editor is a development tool, and this build does not have it.';
      const { page, fake } = await opened('processing', { clock: 'paused', replies: { bake_state: reply.fail(refusal) } });
      expect(await page.getByTestId('bake-error').innerText()).toBe(refusal);
      expect((await fake.callsOf('bake_state')).length).toBe(1);
      await page.clock.runFor(1_000);
      expect((await fake.callsOf('bake_state')).length).toBe(3);
      expect((await fake.callsOf('bake_state'))[0].args).toEqual({ path: RECIPE_PATH });
      await page.close();
    });
  });
});
