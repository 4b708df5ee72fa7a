// The finish page in Chromium over the scripted core, holding one open route: the preview and its
// controls, the top bar, the section rail, the sections, the lane drawn on the video, and Update,
// Try in ride and Submit.
import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const PATH = '/data/routes/alpe/alpe.recipe.json';
const RECIPE = {
  version: 10,
  footage: { parts: [] },
  keep: [{ from_s: 4, to_s: 112.5 }],
  road: [{ at_s: 4, width_m: 3, centre_offset_m: 0 }],
  keep_side: 'right',
  mount: { height_m: 1.25 },
  lighting: [{ at_s: 4, azimuth_deg: 180, elevation_deg: 30, intensity: 2.6, shadow_strength: 0.5, temperature_k: 5500, ambient: 1.4 }],
  draw_range: [{ at_s: 4, ahead_m: 60, max_riders: 8 }],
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
  if (edit.edit === 'lighting' || edit.edit === 'draw_range') {
    return { ...recipe, [edit.edit]: recipe[edit.edit].map((key) => (key.at_s === edit.key.at_s ? edit.key : key)) };
  }
  if (edit.edit === 'add_profile_edit') return { ...recipe, profile_edits: [...(recipe.profile_edits ?? []), edit.profile_edit] };
  if (edit.edit === 'remove_profile_edit') return { ...recipe, profile_edits: recipe.profile_edits.filter((_, i) => i !== edit.index) };
  if (edit.edit === 'thumbnail') return { ...recipe, thumbnail: edit.at_s };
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

async function finishPage({ recipe = RECIPE, routeId = null, replies = {}, handlers = {}, calls = ['onShow'] } = {}) {
  const { page, fake } = await shared.open({
    clock: { install: new Date('2026-12-14T09:00:00Z') },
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
  await page.evaluate(([path, names]) => harness.mount('./FinishFrame.svelte', { path }, names), [PATH, calls]);
  await page.getByTestId('route-page-finish').waitFor();
  await expect.poll(async () => (await fake.callsOf('start_preview')).length + (await fake.callsOf('route_step')).length).toBeGreaterThan(0);
  return { page, fake };
}

const riderAt = (fake, distance_m) => fake.emit('snapshot', { self_id: 7, tick: 1, riders: [{ id: 3, distance_m: 900 }, { id: 7, distance_m, speed_ms: 6.9 }] });
const sent = async (fake, name) => (await fake.callsOf(name)).map((call) => call.args);
const shows = (page) => page.evaluate(() => harness.calls.filter((c) => c.name === 'onShow').map((c) => c.args[0]));
const openSection = (page, id) => page.locator(`[data-section="${id}"]`).first().click();
// In view and standing still (the section slides in), for pointer work at its coordinates.
async function steady(locator) {
  await locator.scrollIntoViewIfNeeded();
  await locator.page().evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  return locator.boundingBox();
}
const edits = async (fake) => (await sent(fake, 'edit_recipe')).map((a) => a.edit);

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
  });

  it('says where the video is without one, here and at the directory', async () => {
    const here = await finishPage({ replies: { route_step: { axis: AXIS, filmed: null } } });
    expect(await here.page.getByTestId('no-video').innerText()).toBe('The processed video is not on this machine.');

    const server = { route_id: 'r-1', name: 'Alpe', status: { is: 'ready_to_finish' }, created_at: 0, stages: [], path: PATH, opens: 'finish', freshness: { state: 'up_to_date' }, rideable: false };
    const away = await finishPage({ routeId: 'r-1', replies: { server_route: server, route_step: { axis: AXIS, filmed: null } } });
    await away.page.getByTestId('no-video').waitFor();
    expect(await away.page.getByTestId('no-video').innerText()).toBe('The preview plays once the video is on our machines.');
    expect((await away.fake.calls()).map((c) => c.name).filter((n) => ['server_route', 'finish_state'].includes(n)).slice(0, 2)).toEqual(['server_route', 'finish_state']);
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

    const none = await finishPage({ recipe: { ...RECIPE, segments: [] } });
    await openSection(none.page, 'segments');
    expect(await none.page.getByTestId('no-segments').innerText()).toBe('No segments yet.');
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
  });
});

describe('lighting', () => {
  const LIGHT = RECIPE.lighting[0];
  // A press and a release at dial point (x, y), optionally through another point.
  async function pressDial(page, x, y, through = null) {
    const box = await steady(page.getByTestId('sun-dial'));
    const at = (px, py) => [box.x + (px / 100) * box.width, box.y + (py / 100) * box.height];
    await page.mouse.move(...at(x, y));
    await page.mouse.down();
    if (through) await page.mouse.move(...at(...through), { steps: 4 });
    return async () => page.mouse.up();
  }

  it('sends the dial on release, nothing for a click on the sun itself, and an arrow at once', async () => {
    const { page, fake } = await finishPage();
    await openSection(page, 'lighting');
    expect(await page.getByTestId('sun-caption').innerText()).toBe('Sun at 180°, 30° high');
    await (await pressDial(page, 70, 50))();
    await expect.poll(() => edits(fake)).toEqual([{ edit: 'lighting', key: { ...LIGHT, azimuth_deg: 90, elevation_deg: 45 } }]);
    await expect.poll(() => page.getByTestId('sun-caption').innerText()).toBe('Sun at 90°, 45° high');

    const release = await pressDial(page, 30, 30, [50, 10]);
    expect(await page.getByTestId('sun-caption').innerText()).toBe('Sun at 0°, 1° high');
    expect((await edits(fake)).length).toBe(1);
    await release();
    await expect.poll(async () => (await edits(fake)).at(-1)).toEqual({ edit: 'lighting', key: { ...LIGHT, azimuth_deg: 0, elevation_deg: 1 } });

    const sun = await page.getByTestId('sun').boundingBox();
    await page.mouse.click(sun.x + sun.width / 2, sun.y + sun.height / 2);
    await page.clock.runFor(300);
    expect((await edits(fake)).length).toBe(2);

    await page.keyboard.press('ArrowLeft');
    await expect.poll(async () => (await edits(fake)).at(-1)).toEqual({ edit: 'lighting', key: { ...LIGHT, azimuth_deg: 355, elevation_deg: 1 } });
    // The arrow moved the sun, not the preview rider.
    expect(await fake.callsOf('seek_preview')).toEqual([]);
    await page.getByTestId('light-shadow_strength').fill('0.8');
    await expect.poll(async () => (await edits(fake)).at(-1).key.shadow_strength).toBe(0.8);
    await env.screenshot(page.getByTestId('finish-section'), 'route-editor-finish-lighting');
  });
});

describe('rider visibility', () => {
  it('turns the check riders on while open, and clamps the riders drawn to 1–50', async () => {
    const { page, fake } = await finishPage();
    await openSection(page, 'rider_visibility');
    await expect.poll(() => sent(fake, 'set_preview_check')).toEqual([{ on: true }]);
    await openSection(page, 'lane');
    await expect.poll(() => sent(fake, 'set_preview_check')).toEqual([{ on: true }, { on: false }]);
    await openSection(page, 'rider_visibility');

    const most = page.getByTestId('riders-most');
    await most.fill('0');
    await most.press('Enter');
    await expect.poll(async () => (await edits(fake)).map((e) => e.key.max_riders)).toEqual([1]);
    await most.fill('80');
    await most.press('Enter');
    await expect.poll(async () => (await edits(fake)).map((e) => e.key.max_riders)).toEqual([1, 50]);
    await expect.poll(() => most.inputValue()).toBe('50');
    expect(await page.getByRole('button', { name: 'One rider more' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'One rider fewer' }).click();
    await expect.poll(async () => (await edits(fake)).at(-1).key.max_riders).toBe(49);

    await page.getByTestId('riders-ahead').fill('35');
    await expect.poll(async () => (await edits(fake)).at(-1)).toEqual({ edit: 'draw_range', key: { at_s: 4, ahead_m: 35, max_riders: 49 } });
  });
});

describe('the height profile', () => {
  const points = Array.from({ length: 121 }, (_, i) => i * 10);
  const PROFILE = {
    distance_m: points,
    raw_m: points.map((d) => 200 + d / 20 + (d === 700 ? 9 : 0)),
    edited_m: points.map((d) => 200 + d / 20),
    ridden: { distance_m: points, elevation_m: points.map((d) => 200 + d / 20), gradient_pct: points.map(() => 5), gradient_10m: points.map((d) => [d, 5]), steep: [] },
  };
  const STEEP = { kind: 'steep', from_m: 612, to_m: 804, measured: 22, reason: 'The ridden gradient reaches 22%: review the height profile here', section: 'height_profile', fixes: ['straighten', 'smooth'] };
  const GAP = { kind: 'gap', from_m: 100, to_m: 140, measured: 3, reason: 'elsewhere', section: 'track_report', fixes: [] };
  const axisStep = (axis) => ({ axis: { ...AXIS, height_fixes: ['straighten', 'smooth'], ...axis }, filmed: FILMED });
  const times = { profile_range: async ({ from_m, to_m }) => ({ from_s: from_m / 10, to_s: to_m / 10 }) };

  it('offers the band fixes and a dragged stretch, sends each as times, and lists and removes the fixes', async () => {
    const { page, fake } = await finishPage({ replies: { route_step: axisStep({ profile: PROFILE, bands: [STEEP, GAP] }) }, handlers: times });
    await openSection(page, 'height_profile');
    const card = page.getByTestId('problem-card');
    expect(await card.count()).toBe(1);
    expect(await card.getByRole('heading').innerText()).toBe('Steep');
    expect(await card.innerText()).toContain(STEEP.reason);
    expect(await page.getByText('Terrain survey').count()).toBe(0);

    await card.getByRole('button', { name: 'Smooth it more' }).click();
    await expect.poll(() => edits(fake)).toEqual([{ edit: 'add_profile_edit', profile_edit: { from_s: 61.2, to_s: 80.4, op: 'smooth', window_m: 60 } }]);
    const asked = (await sent(fake, 'profile_range')).filter((a) => a.from_m !== a.to_m);
    expect(asked.map(({ from_m, to_m, path }) => ({ from_m, to_m, path }))).toEqual([{ from_m: 612, to_m: 804, path: PATH }]);
    await card.getByRole('button', { name: 'Straighten it (a bridge or underpass)' }).click();
    await expect.poll(async () => (await edits(fake)).at(-1)).toEqual({ edit: 'add_profile_edit', profile_edit: { from_s: 61.2, to_s: 80.4, op: 'straighten' } });

    const chart = await steady(page.getByTestId('profile-chart'));
    const x = (d) => chart.x + (d / 1200) * chart.width;
    await page.mouse.move(x(100), chart.y + 40);
    await page.mouse.down();
    await page.mouse.move(x(180), chart.y + 60, { steps: 3 });
    await page.mouse.up();
    const selected = page.getByTestId('selection-card');
    expect(await selected.getByRole('heading').innerText()).toBe('Selected 100 m–180 m');
    await page.mouse.move(x(300), chart.y + 40);
    await page.mouse.down();
    await page.mouse.move(x(300) + 0.3, chart.y + 40);
    await page.mouse.up();
    expect(await selected.count()).toBe(0);

    const fixes = page.getByTestId('profile-fix');
    await expect.poll(() => fixes.allInnerTexts()).toEqual(['1:01.2–1:20.4 · smooth over 60 m\nRemove', '1:01.2–1:20.4 · straighten\nRemove']);
    await env.screenshot(page.getByTestId('finish-section'), 'route-editor-finish-height-profile');
    await fixes.first().getByRole('button', { name: 'Remove' }).click();
    await expect.poll(async () => (await edits(fake)).at(-1)).toEqual({ edit: 'remove_profile_edit', index: 0 });
  });

  it.each([
    ['a clear check', { profile: { ...PROFILE, survey_m: PROFILE.edited_m }, bands: [GAP] }, 'profile-clear', 'Nothing left to check'],
    ['no profile', { profile: null }, 'no-profile', 'The route has no height profile yet: Update makes one.'],
  ])('says so for %s', async (_, axis, id, text) => {
    const { page } = await finishPage({ replies: { route_step: axisStep(axis) } });
    await openSection(page, 'height_profile');
    expect(await page.getByTestId(id).innerText()).toBe(text);
    expect(await page.getByText('Terrain survey').count()).toBe(axis.profile ? 1 : 0);
  });
});

describe('the summary', () => {
  const rows = [
    { check: 'footage', verdict: 'ok', reason: '', section: null },
    { check: 'package', verdict: 'failure', reason: 'The route is older than the recipe', section: null },
    { check: 'lane', verdict: 'failure', reason: '<i>x</i>', section: 'lane' },
    { check: 'trims', verdict: 'warning', reason: 'A long stop', section: 'start_finish' },
  ];
  const withSummary = (summary) => ({ ...finishState(), summary: { route_id: '', rows, may_submit: false, distance_m: 999, ascent_m: 41.6, segments: 2, still: null, still_url: null, ...summary } });

  it('shows the card, the fields, the thumbnail and the checks', async () => {
    const { recipe: _, ...unnamed } = { recipe: null, ...RECIPE, name: '' };
    const { page, fake } = await finishPage({ recipe: unnamed, replies: { finish_state: withSummary({}) } });
    await openSection(page, 'summary');
    const card = page.getByTestId('summary-card');
    await expect.poll(() => card.locator('h4, span').allInnerTexts()).toEqual(['Unnamed route', '999 m', '↑ 42 m', '2 segments']);
    await fake.setReply('finish_state', withSummary({ distance_m: 1000 }));
    await page.clock.runFor(500);
    await expect.poll(() => page.getByTestId('summary-distance').innerText()).toBe('1.00 km');

    const name = page.getByRole('textbox', { name: 'Name' });
    await name.fill('Hill climb');
    await name.press('Enter');
    const entries = () => page.evaluate(() => {
      const { document } = harness.component.held();
      return [document.history.past.length, document.undoEdit?.label];
    });
    await expect.poll(entries).toEqual([1, 'name']);
    expect(await page.getByTestId('summary-name').innerText()).toBe('Hill climb');

    expect(await page.getByTestId('thumbnail-at').innerText()).toBe('no thumbnail yet');
    await page.getByRole('button', { name: 'Use this frame' }).click();
    await expect.poll(() => edits(fake)).toEqual([{ edit: 'thumbnail', at_s: 4 }]);
    await expect.poll(() => page.getByTestId('thumbnail-at').innerText()).toBe('Thumbnail: the frame at 0:04.0');

    const row = (check) => page.locator(`[data-testid="check-row"][data-check="${check}"]`);
    expect(await row('footage').innerText()).toBe('Video\nOK');
    expect(await row('package').getByRole('button').innerText()).toBe('Update first');
    expect(await row('lane').innerText()).toContain('<i>x</i>');
    expect(await row('lane').locator('i').count()).toBe(0);
    await env.screenshot(page.getByTestId('finish-section'), 'route-editor-finish-summary');
    await row('lane').getByRole('button', { name: 'Fix it' }).click();
    await expect.poll(() => page.getByTestId('finish-section').getAttribute('data-section')).toBe('lane');
  });
});

describe('update, try and submit', () => {
  const REFUSAL = 'The editor is a development tool, and this build does not have it.';
  const SERVER = { route_id: 'r-1', name: 'Alpe', status: { is: 'ready_to_finish' }, created_at: 0, stages: [], path: PATH, opens: 'finish', freshness: { state: 'up_to_date' }, rideable: false };

  it("on this computer shows update_route's refusal, and the block while the save has failed", async () => {
    const { page, fake } = await finishPage({
      replies: { finish_state: finishState({ state: 'out_of_date' }), update_route: reply.fail(REFUSAL) },
      calls: ['onRideIt'],
    });
    await page.getByTestId('update').click();
    await expect.poll(() => page.getByTestId('action-error').innerText()).toBe(REFUSAL);
    await page.getByTestId('try-in-ride').click();
    await expect.poll(async () => (await fake.callsOf('update_route')).length).toBe(2);
    expect(await page.getByTestId('action-error').innerText()).toBe(REFUSAL);
    expect(await page.evaluate(() => harness.calls)).toEqual([]);

    await fake.setReply('save_recipe', reply.fail('disk full'));
    await openSection(page, 'segments');
    await page.getByRole('button', { name: 'Add a split here' }).click();
    await page.clock.runFor(500);
    await expect.poll(() => page.getByTestId('save-state').getAttribute('data-state')).toBe('failed');
    await page.getByTestId('update').click();
    await expect.poll(() => page.getByTestId('action-error').innerText()).toBe('Waiting for the edit to save');
    expect((await fake.callsOf('update_route')).length).toBe(2);
  });

  it('at the directory updates with update_server_route and shows it updating', async () => {
    // The directory tells the update from its answer on.
    let updated = false;
    const updating = { ...SERVER, freshness: { state: 'updating', fraction: null } };
    const { page, fake } = await finishPage({
      routeId: 'r-1',
      handlers: {
        server_route: async () => (updated ? updating : { ...SERVER, freshness: { state: 'out_of_date' } }),
        update_server_route: async () => ((updated = true), updating),
      },
    });
    await page.getByTestId('update').click();
    await expect.poll(() => page.getByTestId('freshness').innerText()).toBe('Updating…');
    expect(await sent(fake, 'update_server_route')).toEqual([{ path: PATH }]);
  });

  it('submits at the directory with a celebration, and shows a failed checklist', async () => {
    const { page, fake } = await finishPage({ routeId: 'r-1', replies: { server_route: SERVER, server_route_action: { ...SERVER, name: 'Hill climb' } } });
    await openSection(page, 'summary');
    await page.getByTestId('submit-route').click();
    await expect.poll(() => page.getByTestId('action-note').innerText()).toBe('Submitted Hill climb: unreleased, its video on the video host.');
    expect(await sent(fake, 'server_route_action')).toEqual([{ route_id: 'r-1', action: 'submit', path: PATH }]);
    expect(await page.getByTestId('celebration').count()).toBe(1);
    await fake.setReply('server_route_action', reply.fail('checklist_failed'));
    await page.getByTestId('submit-route').click();
    await expect.poll(() => page.getByTestId('action-error').innerText()).toBe("Some checks aren't OK yet. Fix them in Summary, then submit.");
    // No celebration with reduced motion.
    await page.clock.runFor(2000);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await fake.setReply('server_route_action', { ...SERVER, name: 'Hill climb' });
    await page.getByTestId('submit-route').click();
    await page.getByTestId('action-note').waitFor();
    expect(await page.getByTestId('celebration').count()).toBe(0);
  });

  it('rides a route up to date by its folder name, after stopping the preview', async () => {
    const { page, fake } = await finishPage({ calls: ['onRideIt'] });
    await page.getByTestId('try-in-ride').click();
    await expect.poll(() => page.evaluate(() => harness.calls.map((c) => [c.name, c.args]))).toEqual([['onRideIt', ['alpe']]]);
    expect((await fake.callsOf('stop_preview')).length).toBe(1);
  });
});
