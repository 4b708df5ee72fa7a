import { describe, expect, it } from 'vitest';
import { useBrowser } from '../support/browser-test.js';
import { reply } from '../support/fake-core.js';
import { openFrame, toHub } from '../support/frame-core.js';
import { sharedHarness } from '../support/shared-harness.js';

const env = useBrowser();
const shared = sharedHarness(env);

const row = (folder, extra = {}) => ({
  route: folder,
  path: `/data/routes/${folder}/${folder}.recipe.json`,
  name: folder,
  duration_s: 754,
  video: 'GX010123.MP4',
  status: { is: 'draft' },
  progress: null,
  still: null,
  footage: null,
  refused: null,
  still_url: null,
  footage_url: null,
  ...extra,
});

const LOCAL = [
  row('alpe', { name: 'Alpe' }),
  row('lakeside', { name: 'Lakeside (local)' }),
  row('broken', { status: null, refused: 'not readable as JSON of this shape: expected value at line 1 column 1', video: '', duration_s: 0 }),
  row('busy', { status: { is: 'processing', fraction: 0.427, time_left_s: 60, taking_longer: false }, progress: 0.427 }),
  row('moved', { status: { is: 'video_missing' }, video: 'GX010999.MP4' }),
];

const serverRoute = (id, extra = {}) => ({
  route_id: id, name: id, status: { is: 'ready_to_finish' }, created_at: 0, stages: [], path: null, opens: 'finish', freshness: { state: 'up_to_date' }, rideable: true, ...extra,
});
const SERVER = { routes: [serverRoute('r-1', { name: 'Lakeside', path: LOCAL[1].path })], quota: { used_gb: 0.9, limit_gb: 50 }, queue_wait_s: null };

const project = ({ path }) => ({ path, recipe: { version: 10, footage: { parts: [] }, keep: [{ from_s: 0, to_s: 754 }] }, footage: null, video: null, hashing: false, route_id: null });

async function editor({ replies = {}, handlers = {}, dialogPath = null } = {}) {
  const { page, fake } = await shared.open({
    clock: { install: new Date('2026-12-14T09:00:00Z') },
    replies: { your_routes: LOCAL, server_routes: SERVER, footage_upload_progress: null, ...replies },
    handlers: { load_recipe: async (args) => project(args), ...handlers },
    dialogPath,
  });
  await page.evaluate(() => harness.mount('./RouteEditorFrame.svelte', {}, ['onClose', 'onRideIt', 'onRideServer']));
  await page.getByTestId('route-grid').waitFor();
  await page.getByTestId('server-route').first().or(page.getByTestId('no-routes')).or(page.getByTestId('local-route').first()).first().waitFor();
  return { page, fake };
}

const pageOf = (page) => page.getByTestId('route-editor').getAttribute('data-page');
const doneSteps = (page) => page.locator('.rail li[data-done="true"]').evaluateAll((items) => items.map((li) => li.dataset.step));
const local = (page, folder) => page.locator(`[data-testid="local-route"][data-path="/data/routes/${folder}/${folder}.recipe.json"]`);

// A reply that waits in Node until the test lets it go.
function held(value) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const handler = async () => {
    await gate;
    return typeof value === 'function' ? value() : value;
  };
  handler.release = () => release();
  return handler;
}

describe('the route editor in the frame', () => {
  it('is neither on the hub nor fetched for a rider who does not make routes', async () => {
    const { page } = await openFrame(env, { replies: { route_editor_available: false } });
    const fetched = [];
    page.on('request', (request) => request.url().includes('/assets/route-editor-') && fetched.push(request.url()));
    await toHub(page);
    expect(await page.getByRole('button', { name: 'Route editor' }).count()).toBe(0);
    await page.clock.runFor(1000);
    expect(fetched.filter((url) => url.endsWith('.js'))).toEqual([]);
    await page.close();
  });

  it('for a route maker: the hub entry opens the list through the chunk, fetched once', async () => {
    const { page, fake } = await openFrame(env, { replies: { route_editor_available: true, your_routes: LOCAL, server_routes: SERVER, footage_upload_progress: null } });
    const fetched = [];
    page.on('request', (request) => request.url().includes('/assets/route-editor-') && request.url().endsWith('.js') && fetched.push(request.url()));
    await toHub(page);
    await page.getByRole('button', { name: 'Route editor' }).click();
    await page.getByTestId('server-route').waitFor();
    await page.getByRole('button', { name: '← Hub' }).click();
    await page.getByTestId('hub').waitFor();
    await page.getByRole('button', { name: 'Route editor' }).click();
    await page.getByTestId('server-route').waitFor();
    expect(fetched).toHaveLength(1);
    expect(await page.locator('h1').first().innerText()).toBe('Route editor');
    expect((await fake.callsOf('your_routes')).length).toBe(2);
    await env.screenshot(page, 'route-editor-routes');
    await page.close();
  });
});

// A route ready to finish, at the directory as r-1 or on this computer only, opened in the frame's
// route editor on its finish page with a split just added (its save still waiting). The rider has
// accepted the health notice and has a trainer, so a ride starts at once.
async function finishInFrame({ atDirectory }) {
  const ready = row('alpe', { name: 'Alpe', status: { is: 'ready_to_finish' } });
  const server = serverRoute('r-1', { name: 'Alpe', path: ready.path });
  const { page, fake } = await openFrame(env, {
    extraStorage: { 'kestrun:health-notice': 'accepted' },
    replies: {
      held_devices: { trainer: { id: 'T1', name: 'Trainer', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 }, heart_rate_monitor: null, shifter: null },
      route_editor_available: true,
      your_routes: [ready],
      server_routes: { routes: atDirectory ? [server] : [], quota: null, queue_wait_s: null },
      server_route: server,
      footage_upload_progress: null,
      finish_state: { freshness: { state: 'up_to_date' }, sections: [], summary: { route_id: '', rows: [], may_submit: false, segments: 0 } },
      route_step: { axis: { length_m: 1200, bands: [], lane: [], lighting: [], draw_range: [], profile_edits: [], profile: null, segments: [], height_fixes: [] }, filmed: null },
      start_preview: null,
      stop_preview: null,
      set_preview_speed: null,
      set_preview_check: null,
      route_preview: reply.fail('route_preview is not in this build'),
      save_recipe: null,
      profile_range: { from_s: 0, to_s: 0 },
      list_routes: [{ id: 'alpe', name: 'Alpe', distance_m: 1200, has_world: false, filmed: true, still: null, credits: [], elevation_gain_m: 30, loops: false, group_count: 0, plan: [], profile: [] }],
    },
    handlers: {
      load_recipe: async (args) => ({ ...project(args), route_id: atDirectory ? 'r-1' : null }),
      edit_recipe: async ({ recipe, edit }) => ({ ...recipe, segments: [{ at_s: edit.at_s, name: edit.name }] }),
    },
  });
  await toHub(page);
  await page.getByRole('button', { name: 'Route editor' }).click();
  await page.locator(atDirectory ? '[data-route-id="r-1"] button.open' : '[data-testid="local-route"] button.open').click();
  await page.getByTestId('route-page-finish').waitFor();
  await page.locator('[data-section="segments"]').first().click();
  await page.getByRole('button', { name: 'Add a split here' }).click();
  await expect.poll(async () => (await fake.callsOf('edit_recipe')).length).toBe(1);
  return { page, fake };
}

describe('try in ride from the finish page', () => {
  it.each([
    ['at the directory', true, ['save_recipe', 'stop_preview', 'start_ride'], 'filmed/r-1'],
    ['on this computer', false, ['save_recipe', 'stop_preview', 'list_routes', 'start_ride'], 'alpe'],
  ])('%s: saves, stops the preview and rides', async (_, atDirectory, order, routeId) => {
    const { page, fake } = await finishInFrame({ atDirectory });
    const before = (await fake.calls()).length;
    await page.getByTestId('try-in-ride').click();
    await page.clock.runFor(1100);
    await expect.poll(async () => (await fake.callsOf('start_ride')).length, { timeout: 5000 }).toBe(1);
    const after = (await fake.calls()).slice(before).map((c) => c.name).filter((name) => order.includes(name));
    expect(after.filter((name, i) => after.indexOf(name) === i)).toEqual(order);
    expect((await fake.callsOf('start_ride'))[0].args.route_id).toBe(routeId);
    await page.close();
  });
});

describe('the routes page', () => {
  it('lists the new-route card, the server rows, then the local rows not on the server, with pills and quota', async () => {
    const { page } = await editor();
    const cards = page.getByTestId('route-grid').locator(':scope > *');
    expect(await cards.evaluateAll((els) => els.map((el) => el.dataset.testid))).toEqual([
      'new-route', 'server-route', 'local-route', 'local-route', 'local-route', 'local-route',
    ]);
    expect(await page.getByTestId('server-route').innerText()).toContain('Lakeside');
    expect(await local(page, 'lakeside').count()).toBe(0);
    expect(await page.getByTestId('server-route').innerText()).toMatch(/12:34 of video[\s\S]*Ready to finish[\s\S]*Ride/);
    const pills = await page.getByTestId('local-route').locator('.pill').evaluateAll((els) => els.map((el) => [el.textContent, el.dataset.look]));
    expect(pills).toEqual([
      ['Draft', 'draft'],
      ["Can't be read", 'bad'],
      ['Processing · 42%', 'busy'],
      ["Can't find GX010999.MP4", 'bad'],
    ]);
    expect(await page.getByTestId('quota').innerText()).toBe('0.9 GB of 50 GB used');
    expect(await page.getByTestId('server-list-error').count()).toBe(0);
    expect(await page.getByTestId('no-routes').count()).toBe(0);
    // A row whose recipe can't be read does not open.
    await local(page, 'broken').locator('button.open').click({ force: true });
    expect(await pageOf(page)).toBe('routes');
  });

  it.each([
    ['local_build', null],
    ['unreachable', "Your routes on our machines can't be listed right now: Our machines can't be reached right now. Try again in a minute."],
    ['disk full', "Your routes on our machines can't be listed right now: That didn't work. Try again in a minute."],
  ])('a server list failing with %s', async (failure, line) => {
    const { page } = await editor({ replies: { server_routes: reply.fail(failure) } });
    await page.getByTestId('local-route').first().waitFor();
    const shown = page.getByTestId('server-list-error');
    if (line === null) expect(await shown.count()).toBe(0);
    else expect(await shown.innerText()).toBe(line);
    expect(await page.getByTestId('local-route').count()).toBe(5);
  });

  it('shows the empty text without any route, and the invitation line when the maker is not let in', async () => {
    const { page } = await editor({ replies: { your_routes: reply.fail('reading /data/routes: Permission denied'), server_routes: { routes: [], quota: null, queue_wait_s: null } } });
    expect(await page.getByTestId('no-routes').innerText()).toBe("Film a ride with your GoPro's GPS on, then drop the video here.");
    expect(await page.getByTestId('list-error').count()).toBe(0);
    const refused = await editor({ replies: { your_routes: reply.fail('not_a_route_maker'), server_routes: reply.fail('not_a_route_maker') } });
    expect(await refused.page.getByTestId('list-error').innerText()).toBe('Making routes is by invitation for now.');
    expect(await refused.page.getByTestId('server-list-error').innerText()).toBe("Your routes on our machines can't be listed right now: Making routes is by invitation for now.");
  });

  it('finds a moved video through the dialog and reloads the list', async () => {
    const finding = held({ path: '/videos/moved/GX010999.MP4', url: 'asset://localhost/x' });
    const { page, fake } = await editor({ handlers: { find_video: finding }, dialogPath: '/videos/moved/GX010999.MP4' });
    await local(page, 'moved').getByRole('button', { name: 'Find it…' }).click();
    await local(page, 'moved').getByText('Checking the video…').waitFor();
    expect((await fake.callsOf('find_video')).map((c) => c.args)).toEqual([{ path: LOCAL[4].path, chosen: '/videos/moved/GX010999.MP4' }]);
    const dialog = (await fake.callsOf('dialog.open'))[0].args.options;
    expect(dialog).toEqual({ title: 'Find it…', multiple: false, directory: false, filters: [{ name: 'Video', extensions: ['mp4', 'MP4', 'mov', 'MOV', '360'] }] });
    finding.release();
    await local(page, 'moved').getByRole('button', { name: 'Find it…' }).waitFor();
    expect((await fake.callsOf('your_routes')).length).toBe(2);
  });

  it('shows a failed find under its row', async () => {
    const { page } = await editor({ replies: { find_video: reply.fail("That's a different video.") }, dialogPath: '/videos/GX010999.MP4' });
    await local(page, 'moved').getByRole('button', { name: 'Find it…' }).click();
    expect(await local(page, 'moved').getByRole('alert').innerText()).toBe("That's a different video.");
  });

  it('asks for the server routes again every 30 s while the list is shown', async () => {
    const { page, fake } = await editor();
    const asked = async () => (await fake.callsOf('server_routes')).length;
    expect(await asked()).toBe(1);
    await page.clock.runFor(29_000);
    expect(await asked()).toBe(1);
    await page.clock.runFor(1_000);
    expect(await asked()).toBe(2);
    await local(page, 'alpe').locator('button.open').click();
    await page.getByTestId('route-page-trim').waitFor();
    await page.clock.runFor(60_000);
    expect(await asked()).toBe(2);
  });
});

describe('opening routes', () => {
  it.each([
    ['processing', 'processing', ['video', 'trim', 'check']],
    ['stalled', 'processing', ['video', 'trim', 'check']],
    ['failed', 'processing', ['video', 'trim', 'check']],
    ['ready_to_finish', 'finish', null],
    ['submitted', 'finish', null],
    ['process_again', 'check', ['video', 'trim']],
    ['draft', 'trim', ['video']],
    ['video_missing', 'trim', ['video']],
  ])('a local row %s opens on %s', async (is, at, steps) => {
    const rows = [row('one', { status: { is }, progress: is === 'processing' ? 0.1 : null })];
    const { page, fake } = await editor({ replies: { your_routes: rows, server_routes: { routes: [], quota: null, queue_wait_s: null } } });
    await page.getByTestId('local-route').locator('button.open').click();
    await page.getByTestId(`route-page-${at}`).waitFor();
    expect(await pageOf(page)).toBe(at);
    if (steps !== null) expect(await doneSteps(page)).toEqual(steps);
    expect((await fake.callsOf('load_recipe')).map((c) => c.args)).toEqual([{ path: rows[0].path }]);
  });

  it('a server row opens its local project at the page it names, and one without a project shows processing alone', async () => {
    const routes = [serverRoute('r-1', { name: 'Lakeside', path: LOCAL[1].path, status: { is: 'process_again' }, opens: 'check', rideable: false }), serverRoute('r-2', { name: 'Far away', status: { is: 'waiting', position: 2 }, opens: 'processing', rideable: false })];
    const { page, fake } = await editor({ replies: { server_routes: { routes, quota: null, queue_wait_s: null } } });
    await page.locator('[data-route-id="r-1"] button.open').click();
    await page.getByTestId('route-page-check').waitFor();
    expect(await doneSteps(page)).toEqual(['video', 'trim']);
    await page.getByRole('button', { name: 'Back to your routes' }).click();
    await page.locator('[data-route-id="r-2"] button.open').click();
    await page.getByTestId('route-page-processing').waitFor();
    expect(await page.getByTestId('route-page-processing').locator('[data-route-id="r-2"]').innerText()).toBe('Waiting for a free machine');
    expect((await fake.callsOf('load_recipe')).length).toBe(1);
  });

  it('shows a failure to open at the top', async () => {
    const { page } = await editor({ handlers: { load_recipe: async () => reply.fail('not_a_route_maker') } });
    await local(page, 'alpe').locator('button.open').click();
    expect(await page.getByTestId('open-error').innerText()).toBe('Making routes is by invitation for now.');
    expect(await pageOf(page)).toBe('routes');
  });

  it('a drop on the list opens a new video page with the path; a drop on trim does nothing', async () => {
    const { page, fake } = await editor({ replies: { read_video: reply.never() } });
    await fake.emit('dovozudi://drag-drop', { paths: ['/videos/GX010200.MP4', '/videos/other.MP4'] });
    await page.getByTestId('route-page-video').waitFor();
    await expect.poll(async () => (await fake.callsOf('read_video')).map((c) => c.args)).toEqual([{ path: '/videos/GX010200.MP4' }]);
    expect(await doneSteps(page)).toEqual([]);
    await page.getByRole('button', { name: 'Back to your routes' }).click();
    await local(page, 'alpe').locator('button.open').click();
    await page.getByTestId('route-page-trim').waitFor();
    await fake.emit('dovozudi://drag-drop', { paths: ['/videos/GX010300.MP4'] });
    await page.clock.runFor(500);
    expect(await pageOf(page)).toBe('trim');
    expect((await fake.callsOf('read_video')).length).toBe(1);
  });

  it('"?" toggles the shortcuts on the list and trim, never on finish', async () => {
    const rows = [row('one'), row('done', { status: { is: 'submitted' } })];
    const { page } = await editor({ replies: { your_routes: rows, server_routes: { routes: [], quota: null, queue_wait_s: null } } });
    await page.keyboard.press('?');
    await page.getByTestId('shortcuts').waitFor();
    await page.keyboard.press('?');
    await page.getByTestId('shortcuts').waitFor({ state: 'detached' });
    await local(page, 'done').locator('button.open').click();
    await page.getByTestId('route-page-finish').waitFor();
    await page.keyboard.press('?');
    expect(await page.getByTestId('shortcuts').count()).toBe(0);
  });
});

describe('leaving a route', () => {
  it('waits for a pending save before the list reloads', async () => {
    const saving = held(() => ({ version: 10, name: 'Renamed' }));
    const { page, fake } = await editor({ handlers: { save_recipe: saving } });
    await local(page, 'alpe').locator('button.open').click();
    await page.getByTestId('rename').click();
    await page.getByRole('button', { name: 'Back to your routes' }).click();
    await page.clock.runFor(1000);
    expect((await fake.callsOf('save_recipe')).map((c) => [c.args.path, c.args.recipe.name])).toEqual([[LOCAL[0].path, 'Renamed']]);
    expect(await pageOf(page)).toBe('trim');
    expect((await fake.callsOf('your_routes')).length).toBe(1);
    saving.release();
    await page.getByTestId('route-grid').waitFor();
    await expect.poll(async () => (await fake.callsOf('your_routes')).length).toBe(2);
  });

  it('keeps the page with the reason and Retry when the save fails, and leaves once the retry saves', async () => {
    let fail = true;
    const { page, fake } = await editor({
      handlers: { save_recipe: async ({ recipe }) => (fail ? reply.fail('writing /data/routes/alpe/alpe.recipe.json: No space left on device') : recipe) },
    });
    await local(page, 'alpe').locator('button.open').click();
    await page.getByTestId('rename').click();
    await page.getByRole('button', { name: 'Back to your routes' }).click();
    const banner = page.getByTestId('save-failed');
    await banner.waitFor();
    expect(await banner.innerText()).toContain("Couldn't save — writing /data/routes/alpe/alpe.recipe.json: No space left on device");
    expect(await pageOf(page)).toBe('trim');
    await env.screenshot(page, 'route-editor-save-failed');
    fail = false;
    await banner.getByRole('button', { name: 'Retry' }).click();
    await banner.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Back to your routes' }).click();
    await page.getByTestId('route-grid').waitFor();
    expect((await fake.callsOf('save_recipe')).length).toBe(2);
  });
});
