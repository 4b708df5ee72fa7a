// The finish page in Chromium over the scripted core, holding one open route: the preview and its
// controls, the top bar, the section rail, the first sections and the lane drawn on the video.
import { describe, expect, it } from 'vitest';
import { openHarness, useBrowser } from '../support/browser-test.js';
import { installFakeCore, reply } from '../support/fake-core.js';

const env = useBrowser();

const PATH = '/data/routes/alpe/alpe.recipe.json';
const RECIPE = {
  version: 10,
  footage: { parts: [] },
  keep: [{ from_s: 4, to_s: 112.5 }],
  road: [{ at_s: 4, width_m: 3, centre_offset_m: 0 }],
  keep_side: 'right',
  mount: { height_m: 1.25 },
  lighting: [],
  draw_range: [],
  segments: [{ at_s: 20, name: 'Climb' }, { at_s: 60, name: 'Sprint' }],
  name: 'Alpe',
};

// A straight road filmed at 10 m/s from 1.5 m up, the lens centred in a 1920 × 1080 picture.
const LENS = { kind: 'pinhole', width_px: 1920, height_px: 1080, fx: 1000, fy: 1000, cx: 960, cy: 540, k1: 0, k2: 0, p1: 0, p2: 0 };
const TRACK = {
  version: 4,
  lens: LENS,
  layer_size: { width_px: 160, height_px: 96 },
  frames: Array.from({ length: 121 }, (_, t) => ({
    t_s: t, distance_m: t * 10, position_m: [0, 1.5, -t * 10], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 6,
  })),
};
const AXIS = { length_m: 1200, bands: [], lane: [], lighting: [], draw_range: [], profile_edits: [], profile: null, segments: [], height_fixes: [] };
const FILMED = { route_id: 'alpe', camera_track: TRACK, video_url: 'asset://localhost/alpe/hls/master.m3u8', layers_url: '', levels: [] };
const STEP = { axis: AXIS, filmed: FILMED };

const sections = (more = {}) => [
  { section: 'start_finish', state: 'ok', updating: false },
  { section: 'segments', state: 'ok', count: 2, updating: false },
  { section: 'lane', state: 'warning', updating: false },
  { section: 'lighting', state: 'ok', updating: false },
  { section: 'rider_visibility', state: 'ok', updating: false },
  { section: 'height_profile', state: 'failure', updating: more.updating === true },
  { section: 'track_report', state: 'ok', updating: false },
  { section: 'props', state: 'later', updating: false },
  { section: 'summary', state: 'failure', count: 3, updating: false },
];
const finishState = (freshness = { state: 'up_to_date' }, more = {}) => ({ freshness, sections: sections(more), summary: { route_id: '', rows: [], may_submit: false, segments: 2 } });

// The edits the page sends, applied only as far as the page reads them back.
function applyEdit({ recipe, edit }) {
  if (edit.edit === 'place_boundary') return { ...recipe, segments: [...(recipe.segments ?? []), { at_s: edit.at_s, name: edit.name }].sort((a, b) => a.at_s - b.at_s) };
  return recipe;
}

// A reply that waits in Node until the test lets it go.
function held(value) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const handler = async (args) => {
    await gate;
    return typeof value === 'function' ? value(args) : value;
  };
  handler.release = () => release();
  return handler;
}

async function finishPage({ recipe = RECIPE, routeId = null, replies = {}, handlers = {} } = {}) {
  const page = await env.newPage();
  await page.clock.install({ time: new Date('2026-12-14T09:00:00Z') });
  const fake = await installFakeCore(page, {
    replies: {
      footage_upload_progress: null,
      finish_state: finishState(),
      route_step: STEP,
      start_preview: null,
      stop_preview: null,
      set_preview_speed: null,
      seek_preview: null,
      route_preview: reply.fail('route_preview is not in this build'),
      save_recipe: null,
      ...replies,
    },
    handlers: {
      load_recipe: async ({ path }) => ({ path, recipe, footage: null, video: null, hashing: false, route_id: routeId }),
      edit_recipe: async (args) => applyEdit(args),
      profile_range: async ({ from_m }) => ({ from_s: from_m / 10, to_s: from_m / 10 }),
      ...handlers,
    },
  });
  await openHarness(page, env.harness.url);
  await page.evaluate((path) => harness.mount('./FinishFrame.svelte', { path }, ['onShow']), PATH);
  await page.getByTestId('route-page-finish').waitFor();
  await expect.poll(async () => (await fake.callsOf('start_preview')).length + (await fake.callsOf('route_step')).length).toBeGreaterThan(0);
  return { page, fake };
}

const riderAt = (fake, distance_m) => fake.emit('snapshot', { self_id: 7, tick: 1, riders: [{ id: 3, distance_m: 900 }, { id: 7, distance_m, speed_ms: 6.9 }] });
const sent = async (fake, name) => (await fake.callsOf(name)).map((call) => call.args);
const shows = (page) => page.evaluate(() => harness.calls.filter((c) => c.name === 'onShow').map((c) => c.args[0]));
const openSection = (page, id) => page.locator(`[data-section="${id}"]`).first().click();

describe('the preview', () => {
  it('puts the self rider on the timeline, moves it with the keys and a drag, and plays and pauses', async () => {
    const { page, fake } = await finishPage();
    expect(await sent(fake, 'start_preview')).toEqual([{ path: PATH, speed_kmh: 25 }]);
    await riderAt(fake, 120);
    const rider = page.getByTestId('preview-rider');
    await rider.waitFor();
    expect(await rider.evaluate((el) => el.style.left)).toBe('10%');
    expect(await rider.innerText()).toBe('Preview rider · 25 km/h');

    await page.keyboard.press('ArrowRight');
    await expect.poll(() => sent(fake, 'seek_preview')).toEqual([{ distance_m: 132 }]);
    await page.keyboard.press('Shift+ArrowRight');
    await expect.poll(async () => (await sent(fake, 'seek_preview')).length).toBe(2);
    await page.keyboard.press('End');
    await expect.poll(() => sent(fake, 'seek_preview')).toEqual([{ distance_m: 132 }, { distance_m: 240 }, { distance_m: 1200 }]);

    const before = (await fake.calls()).length;
    const box = await rider.boundingBox();
    const line = await page.getByTestId('finish-timeline').locator('.line').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(line.x + line.width / 2, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const dragged = async () => (await fake.calls()).slice(before).filter((c) => c.name === 'set_preview_speed' || c.name === 'seek_preview').map((c) => (c.name === 'set_preview_speed' ? `speed ${c.args.speed_kmh}` : 'seek'));
    await expect.poll(async () => (await dragged()).at(-1)).toBe('speed 25');
    const order = await dragged();
    expect(order[0]).toBe('speed 0');
    expect(order.at(-1)).toBe('speed 25');
    expect(order.slice(1, -1).every((name) => name === 'seek') && order.length > 2).toBe(true);
    const last = (await sent(fake, 'seek_preview')).at(-1).distance_m;
    expect(last).toBeGreaterThan(560);
    expect(last).toBeLessThan(640);

    const speeds = async () => (await sent(fake, 'set_preview_speed')).map((a) => a.speed_kmh);
    const count = (await speeds()).length;
    await page.getByTestId('play').click();
    await expect.poll(async () => (await speeds()).slice(count)).toEqual([0]);
    await page.getByTestId('preview-speed').fill('30');
    await page.clock.runFor(500);
    expect((await speeds()).slice(count)).toEqual([0]);
    await page.getByTestId('play').click();
    await expect.poll(async () => (await speeds()).slice(count)).toEqual([0, 30]);
    await page.close();
  });

  it('says where the video is without one, here and at the directory', async () => {
    const here = await finishPage({ replies: { route_step: { axis: AXIS, filmed: null } } });
    expect(await here.page.getByTestId('no-video').innerText()).toBe('The processed video is not on this machine.');
    await here.page.close();

    const server = { route_id: 'r-1', name: 'Alpe', status: { is: 'ready_to_finish' }, created_at: 0, stages: [], path: PATH, opens: 'finish', freshness: { state: 'up_to_date' }, rideable: false };
    const away = await finishPage({ routeId: 'r-1', replies: { server_route: server, route_step: { axis: AXIS, filmed: null } } });
    await away.page.getByTestId('no-video').waitFor();
    expect(await away.page.getByTestId('no-video').innerText()).toBe('The preview plays once the video is on our machines.');
    expect((await away.fake.calls()).map((c) => c.name).filter((n) => ['server_route', 'finish_state'].includes(n)).slice(0, 2)).toEqual(['server_route', 'finish_state']);
    await away.page.close();
  });

  it('tells a submitted route previews in a ride, and editing goes on; refused recipe previews show nothing', async () => {
    const { page, fake } = await finishPage({ replies: { route_step: reply.fail('preview_published') } });
    const line = page.getByTestId('finish-error');
    await line.waitFor();
    expect(await line.innerText()).toBe('This route is submitted, so it previews in a ride now: press Try in ride.');
    await openSection(page, 'segments');
    await page.getByRole('button', { name: 'Add a split here' }).click();
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).length).toBe(1);
    await expect.poll(async () => (await fake.callsOf('route_preview')).length).toBeGreaterThan(1);
    expect(await page.getByRole('alert').allInnerTexts()).toEqual(['This route is submitted, so it previews in a ride now: press Try in ride.']);
    await page.close();
  });
});

describe('the top bar', () => {
  it('shows the save state, with a retry when saving failed', async () => {
    let fail = false;
    const saving = held(() => (fail ? reply.fail('disk full') : null));
    const { page, fake } = await finishPage({ handlers: { save_recipe: saving } });
    const save = page.getByTestId('save-state');
    expect(await save.innerText()).toBe('Saved');
    await openSection(page, 'segments');
    await page.getByRole('button', { name: 'Add a split here' }).click();
    await page.clock.runFor(500);
    await expect.poll(() => save.innerText()).toBe('Saving…');
    fail = true;
    saving.release();
    await expect.poll(() => save.innerText()).toBe("Couldn't save — disk full\nRetry");
    fail = false;
    await save.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => save.innerText()).toBe('Saved');
    expect((await fake.callsOf('save_recipe')).length).toBe(2);
    await page.close();
  });

  it('undoes with the button and Ctrl+Z, and leaves for trim when the undone edit was made there', async () => {
    const { page, fake } = await finishPage();
    const undo = page.getByTestId('undo');
    expect(await undo.innerText()).toBe('Nothing to undo  ⌘Z');
    expect(await page.getByTestId('redo').innerText()).toBe('Nothing to redo  ⇧⌘Z');
    await openSection(page, 'segments');
    await page.getByRole('button', { name: 'Add a split here' }).click();
    await expect.poll(() => undo.innerText()).toBe('Undo segment Segment 3  ⌘Z');
    await page.locator('body').click({ position: { x: 2, y: 2 } });
    await page.keyboard.press('Control+z');
    await expect.poll(() => undo.innerText()).toBe('Nothing to undo  ⌘Z');
    expect(await page.getByTestId('redo').innerText()).toBe('Redo segment Segment 3  ⇧⌘Z');
    expect(await page.getByTestId('segment').count()).toBe(2);

    await page.evaluate(() => harness.component.held().document.edit({ edit: 'start', at_s: 6 }, 'start 0:06', 'trim@6.000'));
    expect(await shows(page)).toEqual([]);
    await undo.click();
    await expect.poll(() => shows(page)).toEqual(['trim']);
    expect((await fake.callsOf('edit_recipe')).length).toBe(2);
    await page.close();
  });

  it('shows the freshness as it turns, and a failure log as typed', async () => {
    const { page, fake } = await finishPage({ replies: { finish_state: finishState({ state: 'out_of_date' }) } });
    const fresh = page.getByTestId('freshness');
    await expect.poll(() => fresh.innerText()).toBe('Out of date');
    for (const [freshness, text] of [
      [{ state: 'updating', fraction: 0.427 }, 'Updating… 42%'],
      [{ state: 'updating', fraction: null }, 'Updating…'],
      [{ state: 'up_to_date' }, '✓ Up to date'],
    ]) {
      await fake.setReply('finish_state', finishState(freshness));
      await page.clock.runFor(500);
      await expect.poll(() => fresh.innerText()).toBe(text);
    }
    // The turn to up to date brought a new route step and preview.
    expect((await fake.callsOf('start_preview')).length).toBe(2);
    await fake.setReply('finish_state', finishState({ state: 'failed', reason: 'the light stage stopped', log_tail: ['<b>x</b>', 'exit 1'] }));
    await page.clock.runFor(500);
    await expect.poll(() => fresh.innerText()).toBe('Updating stopped: the light stage stopped\nCopy');
    const log = page.getByTestId('freshness-log');
    expect(await log.innerText()).toBe('<b>x</b>\nexit 1');
    expect(await log.locator('b').count()).toBe(0);
    await page.close();
  });
});

describe('the keyboard', () => {
  it('"?" toggles the shortcuts sheet, and keys typed into a field stay there', async () => {
    const { page, fake } = await finishPage();
    await riderAt(fake, 120);
    await page.getByTestId('preview-rider').waitFor();
    await page.keyboard.press('?');
    const sheet = page.getByTestId('finish-shortcuts');
    await sheet.waitFor();
    expect(await sheet.getByRole('heading').innerText()).toBe('Keyboard shortcuts');
    await page.keyboard.press('?');
    await sheet.waitFor({ state: 'detached' });
    await openSection(page, 'segments');
    const name = page.getByTestId('segment').first().getByRole('textbox');
    await name.focus();
    await page.keyboard.press('End');
    await page.keyboard.type('?');
    await page.keyboard.press('Control+z');
    expect(await sheet.count()).toBe(0);
    expect(await fake.callsOf('seek_preview')).toEqual([]);
    expect(await name.inputValue()).toBe('Climb');
    await page.close();
  });
});

describe('the section rail', () => {
  it('marks each section from the finish state, and the highlight follows the open one', async () => {
    const { page, fake } = await finishPage();
    const rail = page.getByTestId('section-rail');
    await expect.poll(() => rail.locator('[data-section="segments"] .marker').innerText()).toBe('2');
    expect(await rail.locator('button').evaluateAll((els) => els.map((el) => el.dataset.section))).toEqual([
      'start_finish', 'segments', 'lane', 'lighting', 'rider_visibility', 'height_profile', 'props', 'summary',
    ]);
    expect(await rail.locator('[data-section="summary"] .marker').innerText()).toBe('3 to fix');
    expect(await rail.locator('[data-section="props"] .marker').innerText()).toBe('later');
    expect(await rail.locator('[data-section="props"]').isDisabled()).toBe(true);
    expect(await rail.locator('[data-section="lane"] .dot').getAttribute('class')).toContain('warning');

    const highlightAt = () => page.evaluate(() => {
      const open = document.querySelector('[data-testid="section-rail"] button[aria-current="true"]').parentElement;
      const shown = document.querySelector('[data-testid="rail-highlight"]').style.transform;
      return [open.querySelector('button').dataset.section, shown === `translateY(${open.offsetTop}px)`];
    });
    expect(await highlightAt()).toEqual(['start_finish', true]);
    await openSection(page, 'lane');
    await expect.poll(highlightAt).toEqual(['lane', true]);
    expect(await page.getByTestId('finish-section').getAttribute('data-section')).toBe('lane');

    await fake.setReply('finish_state', finishState({ state: 'updating', fraction: 0.1 }, { updating: true }));
    await page.clock.runFor(500);
    await expect.poll(() => rail.locator('[data-section="height_profile"] [data-testid="rail-spinner"]').count()).toBe(1);
    await env.screenshot(page, 'route-editor-finish');
    await page.close();
  });
});

describe('the sections', () => {
  it('places, renames and removes segment boundaries', async () => {
    const { page, fake } = await finishPage({ handlers: { profile_range: async () => ({ from_s: 12.5, to_s: 12.5 }) } });
    await openSection(page, 'segments');
    await riderAt(fake, 125);
    await page.clock.runFor(300);
    await expect.poll(async () => (await fake.callsOf('profile_range')).length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Add a split here' }).click();
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).map((a) => a.edit)).toEqual([{ edit: 'place_boundary', at_s: 12.5, name: 'Segment 3' }]);
    const rows = page.getByTestId('segment');
    await expect.poll(() => rows.count()).toBe(3);
    await env.screenshot(page, 'route-editor-finish-segments');
    const climb = rows.nth(1);
    expect(await climb.locator('.at').innerText()).toBe('0:20.0');
    await climb.getByRole('textbox', { name: 'Name' }).fill('The climb');
    await climb.getByRole('textbox', { name: 'Name' }).press('Enter');
    await rows.nth(0).getByRole('button', { name: 'Remove this boundary' }).click();
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).map((a) => a.edit).slice(1)).toEqual([
      { edit: 'rename_boundary', index: 1, name: 'The climb' },
      { edit: 'remove_boundary', index: 0 },
    ]);
    await page.close();

    const none = await finishPage({ recipe: { ...RECIPE, segments: [] } });
    await openSection(none.page, 'segments');
    expect(await none.page.getByTestId('no-segments').innerText()).toBe('No segments yet.');
    await none.page.close();
  });

  it('sends a lane side on release, and adds a lane key at the playhead as a copy of the one in effect', async () => {
    const { page, fake } = await finishPage({ handlers: { profile_range: async () => ({ from_s: 12.5, to_s: 12.5 }) } });
    await openSection(page, 'lane');
    expect(await page.getByTestId('keyframe-at').innerText()).toBe('Keyframe at 0:04.0 (of 1)');
    expect(await page.getByRole('button', { name: 'Remove this keyframe' }).isDisabled()).toBe(true);
    await page.getByTestId('lane-left').fill('2');
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).map((a) => a.edit)).toEqual([
      { edit: 'lane', key: { at_s: 4, width_m: 3.5, centre_offset_m: -0.25 } },
    ]);
    await riderAt(fake, 125);
    await page.clock.runFor(300);
    await expect.poll(async () => (await fake.callsOf('profile_range')).length).toBeGreaterThan(0);
    await page.getByRole('button', { name: 'Add a keyframe at the playhead' }).click();
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).map((a) => a.edit).slice(1)).toEqual([
      { edit: 'lane', key: { at_s: 12.5, width_m: 3, centre_offset_m: 0 } },
    ]);
    await page.close();
  });

  it('sets the camera height back to the measured one, with Keep left shown and off', async () => {
    const { page, fake } = await finishPage();
    await openSection(page, 'lane');
    expect(await page.getByTestId('camera-height').inputValue()).toBe('1.25');
    expect(await page.getByTestId('height-measured').count()).toBe(0);
    expect(await page.getByTestId('lane-wide').innerText()).toBe('3.00 m wide');
    expect(await page.getByRole('switch').isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'Use the measured height' }).click();
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).map((a) => a.edit)).toEqual([{ edit: 'measured_camera_height' }]);
    await page.close();
  });

  it('shows the start and finish, and opens trim once the recipe is saved', async () => {
    const saving = held(null);
    const { page } = await finishPage({ handlers: { save_recipe: saving } });
    expect(await page.getByTestId('start-at').innerText()).toBe('0:04.0');
    expect(await page.getByTestId('finish-at').innerText()).toBe('1:52.5');
    await page.evaluate(() => harness.component.held().document.setField('name', 'Alpe d’Huez'));
    await page.getByRole('button', { name: 'Back to trim' }).click();
    await page.clock.runFor(1000);
    expect(await shows(page)).toEqual([]);
    saving.release();
    await expect.poll(() => shows(page)).toEqual(['trim']);
    await page.close();
  });
});

describe('the lane on the video', () => {
  it('stands the handles on the projected edges at 8 m, and a drag edits on release only', async () => {
    const { page, fake } = await finishPage();
    await openSection(page, 'lane');
    await page.clock.runFor(300);
    const left = page.getByTestId('lane-handle-left');
    await left.waitFor();
    const video = await page.locator('.video').boundingBox();
    // The picture fills the 16:9 box; a point 8 m ahead and 1.5 m below the lens, x m aside.
    const scale = video.width / LENS.width_px;
    const expected = (x) => ({ x: video.x + (LENS.cx + (LENS.fx * x) / 8) * scale, y: video.y + (LENS.cy + (LENS.fy * 1.5) / 8) * scale });
    const centre = async (handle) => {
      const b = await handle.boundingBox();
      return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    };
    for (const [handle, x] of [[left, -1.5], [page.getByTestId('lane-handle-right'), 1.5]]) {
      const at = await centre(handle);
      expect(Math.abs(at.x - expected(x).x)).toBeLessThan(1);
      expect(Math.abs(at.y - expected(x).y)).toBeLessThan(1);
    }

    const right = page.getByTestId('lane-handle-right');
    const from = await centre(right);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 50, from.y, { steps: 5 });
    expect(await fake.callsOf('edit_recipe')).toEqual([]);
    await page.mouse.up();
    const metres = (50 * 8 * LENS.width_px) / (LENS.fx * video.width);
    await expect.poll(async () => (await sent(fake, 'edit_recipe')).length).toBe(1);
    const { key } = (await sent(fake, 'edit_recipe'))[0].edit;
    expect(key.at_s).toBe(4);
    expect(key.width_m).toBeCloseTo(3 + metres, 2);
    expect(key.centre_offset_m).toBeCloseTo(metres / 2, 2);
    await page.close();
  });
});
