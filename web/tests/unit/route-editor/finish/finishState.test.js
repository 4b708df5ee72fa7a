import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { blockReason, createActions, folderName } from '../../../../src/route-editor/finish/actions.js';
import { createFinishState, freshnessView } from '../../../../src/route-editor/finish/finishState.js';
import { createPlayhead } from '../../../../src/route-editor/finish/playhead.js';
import { createRunner } from '../../../../src/route-editor/finish/runner.js';

const PATH = '/data/routes/alpe/alpe.recipe.json';

// A core whose every command can be answered by the test: answers[name] is a value, a function of
// the arguments, or an Error to throw; held(name) keeps the next calls open until released.
function scriptedCore(answers = {}) {
  const calls = [];
  const gates = {};
  const invoke = async (name, args) => {
    calls.push({ name, args: structuredClone(args) });
    if (gates[name]) await gates[name].shift()?.promise;
    const answer = answers[name];
    const value = typeof answer === 'function' ? answer(args) : answer;
    if (value instanceof Error) throw value;
    return value ?? null;
  };
  return {
    invoke,
    calls,
    names: () => calls.map((c) => c.name),
    of: (name) => calls.filter((c) => c.name === name),
    hold(name, count = 1) {
      const made = [];
      gates[name] = gates[name] ?? [];
      for (let i = 0; i < count; i += 1) {
        let release;
        const promise = new Promise((r) => (release = r));
        gates[name].push({ promise });
        made.push(release);
      }
      return made;
    },
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

describe('the runner', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends the first and the newest of three seeks made while one runs', async () => {
    const core = scriptedCore();
    const [release] = core.hold('seek_preview');
    const runner = createRunner((args) => core.invoke('seek_preview', args));
    runner.request({ distance_m: 1 });
    runner.request({ distance_m: 2 });
    runner.request({ distance_m: 3 });
    await settle();
    expect(core.of('seek_preview').map((c) => c.args.distance_m)).toEqual([1]);
    release();
    await settle();
    expect(core.of('seek_preview').map((c) => c.args.distance_m)).toEqual([1, 3]);
  });

  it('lets the next call run after a failed one, and tells the failure', async () => {
    const failures = [];
    const core = scriptedCore({ route_preview: (args) => (args.n === 1 ? new Error('route_preview is not in this build') : {}) });
    const runner = createRunner((args) => core.invoke('route_preview', args), { onError: (e) => failures.push(e.message) });
    runner.request({ n: 1 });
    runner.request({ n: 2 });
    await settle();
    expect(core.of('route_preview').map((c) => c.args.n)).toEqual([1, 2]);
    expect(failures).toEqual(['route_preview is not in this build']);
  });

  it('sends nothing once stopped', async () => {
    const core = scriptedCore();
    const [release] = core.hold('seek_preview');
    const runner = createRunner((args) => core.invoke('seek_preview', args));
    runner.request({ distance_m: 1 });
    runner.request({ distance_m: 2 });
    runner.stop();
    runner.request({ distance_m: 3 });
    release();
    await settle();
    expect(core.of('seek_preview').length).toBe(1);
  });
});

// A snapshot stream the test drives.
function stream() {
  const handlers = new Set();
  return {
    subscribe(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    emit: (snapshot) => handlers.forEach((h) => h(snapshot)),
    get count() {
      return handlers.size;
    },
  };
}
const at = (distance_m, self = 7) => ({ self_id: self, riders: [{ id: 3, distance_m: 999 }, { id: self, distance_m }] });

describe('the playhead', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const recipe = { keep: [{ from_s: 4, to_s: 112.5 }] };

  it('asks for the self rider distance every 250 ms, keeping the first kept second until an answer', async () => {
    const core = scriptedCore({ profile_range: ({ from_m }) => ({ from_s: from_m / 10, to_s: from_m / 10 }) });
    const snapshots = stream();
    const playhead = createPlayhead({ invoke: core.invoke, path: PATH, recipe: () => recipe, firstKept: () => 4, snapshots });
    expect(playhead.time).toBe(4);
    snapshots.emit(at(120));
    await vi.advanceTimersByTimeAsync(249);
    expect(core.of('profile_range')).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.of('profile_range').map((c) => c.args)).toEqual([{ path: PATH, recipe, from_m: 120, to_m: 120 }]);
    expect(playhead.time).toBe(12);
    // No move, no question.
    await vi.advanceTimersByTimeAsync(500);
    expect(core.of('profile_range').length).toBe(1);
    playhead.stop();
    expect(snapshots.count).toBe(0);
  });

  it('keeps the newer answer when the answers come in reverse order, and skips broken ones', async () => {
    const core = scriptedCore({ profile_range: ({ from_m }) => (from_m === 300 ? { from_s: 'x' } : { from_s: from_m / 10, to_s: 0 }) });
    const [first, second] = core.hold('profile_range', 2);
    const snapshots = stream();
    const playhead = createPlayhead({ invoke: core.invoke, path: PATH, recipe: () => recipe, firstKept: () => 4, snapshots });
    snapshots.emit(at(100));
    await vi.advanceTimersByTimeAsync(250);
    snapshots.emit(at(200));
    await vi.advanceTimersByTimeAsync(250);
    second();
    await settle();
    expect(playhead.time).toBe(20);
    first();
    await settle();
    expect(playhead.time).toBe(20);
    snapshots.emit(at(300));
    await vi.advanceTimersByTimeAsync(250);
    expect(playhead.time).toBe(20);
    playhead.stop();
  });
});

const FRESH = { state: 'up_to_date' };
const finishAnswer = (freshness = FRESH) => ({ freshness, sections: [], summary: { rows: [] } });
const STEP = { axis: { length_m: 1200 }, filmed: { route_id: 'alpe', video_url: 'asset://a/master.m3u8' } };

describe('the finish state', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('opens a local route: the finish state, then the route step and the preview at 25 km/h', async () => {
    const core = scriptedCore({ finish_state: finishAnswer(), route_step: STEP });
    const finish = createFinishState({ invoke: core.invoke, path: PATH });
    await finish.open();
    expect(core.calls.map((c) => [c.name, c.args])).toEqual([
      ['finish_state', { path: PATH }],
      ['route_step', { path: PATH }],
      ['start_preview', { path: PATH, speed_kmh: 25 }],
    ]);
    expect(finish.state.step).toBe(STEP);
    expect(finish.state.freshness).toEqual(FRESH);
    await finish.close();
  });

  it('starts a paused preview at 0, and asks again every 500 ms', async () => {
    const core = scriptedCore({ finish_state: finishAnswer(), route_step: STEP });
    const finish = createFinishState({ invoke: core.invoke, path: PATH, speed: () => 0 });
    await finish.open();
    expect(core.of('start_preview')[0].args.speed_kmh).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.of('finish_state').length).toBe(3);
    await finish.close();
  });

  it('reruns the route step and the preview on a turn to up to date, and tells each turn', async () => {
    const seq = [{ state: 'out_of_date' }, { state: 'updating', fraction: 0.42 }, FRESH];
    let reads = 0;
    const core = scriptedCore({ finish_state: () => finishAnswer(seq[Math.min(reads++, 2)]), route_step: STEP });
    const finish = createFinishState({ invoke: core.invoke, path: PATH });
    const turns = [];
    finish.onTurn((turn) => turns.push(turn));
    await finish.open();
    expect(core.of('route_step').length).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(turns).toEqual([
      { from: 'out_of_date', to: 'updating' },
      { from: 'updating', to: 'up_to_date' },
    ]);
    expect(core.names().slice(-2)).toEqual(['route_step', 'start_preview']);
    expect(core.of('route_step').length).toBe(2);
    await finish.close();
  });

  it('asks the route step again after renew_in_s and hands its addresses to the view once', async () => {
    let n = 0;
    const core = scriptedCore({
      finish_state: finishAnswer(),
      route_step: () => ({ ...STEP, filmed: { ...STEP.filmed, video_url: `signed-${n++}` }, renew_in_s: 700 }),
    });
    const finish = createFinishState({ invoke: core.invoke, path: PATH });
    await finish.open();
    const renewed = finish.nextRenewal();
    await vi.advanceTimersByTimeAsync(699_000);
    expect(core.of('route_step').length).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.of('route_step').length).toBe(2);
    expect(await renewed).toEqual({ route_id: 'alpe', video_url: 'signed-1', renew_in_s: 700 });
    // One fetched before the view asks is kept for it.
    await vi.advanceTimersByTimeAsync(700_000);
    expect((await finish.nextRenewal()).video_url).toBe('signed-2');
    await finish.close();
  });

  it('makes no call at all once left, but the preview stop and the flush', async () => {
    const core = scriptedCore({ finish_state: finishAnswer(), route_step: { ...STEP, renew_in_s: 1 } });
    const flush = vi.fn(async () => true);
    const finish = createFinishState({ invoke: core.invoke, path: PATH, flush });
    const [release] = core.hold('finish_state');
    const opening = finish.open();
    await finish.close();
    release();
    await opening;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.names()).toEqual(['finish_state', 'stop_preview']);
    expect(flush).toHaveBeenCalledOnce();
  });

  it('for a route at the directory: the server view first, its freshness, and the details in the background', async () => {
    const server = { route_id: 'r-1', name: 'Lakeside', freshness: { state: 'out_of_date' } };
    const core = scriptedCore({ server_route: server, finish_state: new Error('no such file'), route_step: STEP });
    const finish = createFinishState({ invoke: core.invoke, path: PATH, routeId: 'r-1' });
    await finish.open();
    expect(core.names().slice(0, 2)).toEqual(['server_route', 'finish_state']);
    expect(core.of('server_route')[0].args).toEqual({ route_id: 'r-1', path: PATH });
    expect(finish.state.freshness).toEqual({ state: 'out_of_date' });
    expect(finish.state.detailsMissing).toBe(true);
    expect(finish.state.error).toBeNull();
    await vi.advanceTimersByTimeAsync(4999);
    expect(core.of('server_route').length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.of('server_route').length).toBe(2);
    expect(core.of('finish_state').length).toBe(2);
    await finish.close();
  });

  it('shows errors as action sentences at the directory, and as they are on this computer', async () => {
    const away = scriptedCore({ server_route: new Error('unreachable'), route_step: new Error('preview_published') });
    const server = createFinishState({ invoke: away.invoke, path: PATH, routeId: 'r-1' });
    await server.open();
    expect(server.state.error).toBe("Our machines can't be reached right now. Try again in a minute.");
    expect(server.state.stepError).toBe('This route is submitted, so it previews in a ride now: press Try in ride.');
    expect(away.of('start_preview')).toEqual([]);
    await server.close();

    const here = scriptedCore({ finish_state: new Error('the recipe is not readable: line 1'), route_step: STEP, start_preview: new Error('no video') });
    const local = createFinishState({ invoke: here.invoke, path: PATH });
    await local.open();
    expect(local.state.error).toBe('the recipe is not readable: line 1');
    expect(local.state.previewError).toBe('no video');
    await local.close();
  });
});

describe('the freshness shown', () => {
  it.each([
    [{ state: 'up_to_date' }, false, '✓ Up to date'],
    [{ state: 'out_of_date' }, false, 'Out of date'],
    [{ state: 'updating', fraction: 0.429 }, false, 'Updating… 42%'],
    [{ state: 'updating', fraction: null }, true, 'Updating…'],
    [{ state: 'updating' }, false, 'Updating…'],
    [{ state: 'failed', failure: 'timed_out' }, true, "Couldn't update"],
    [{ state: 'failed', reason: 'light stage failed', log_tail: ['a'] }, false, 'Updating stopped: light stage failed'],
    [null, false, ''],
    [{ state: 'sideways' }, false, ''],
  ])('%j (directory %s) reads %s', (freshness, atDirectory, text) => {
    expect(freshnessView(freshness, atDirectory).text).toBe(text);
  });

  it('gives a directory failure its sentence and told line, and a local one its log', () => {
    const away = freshnessView({ state: 'failed', failure: 'cancelled' }, true);
    expect(away.failure).toBeTruthy();
    expect(away.told).toBeNull();
    expect(freshnessView({ state: 'failed', failure: 'timed_out' }, true).told).toBeTruthy();
    expect(freshnessView({ state: 'failed', reason: 'x', log_tail: ['one', 'two'] }, false).log).toEqual(['one', 'two']);
  });
});

describe('the actions', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const REFUSAL = 'The editor is a development tool, and this build does not have it.';

  // A local route whose freshness follows `seq` read by read (the last one stays), with its
  // actions; update_route is taken unless told otherwise.
  async function opened(seq, answers = {}) {
    let reads = 0;
    const core = scriptedCore({
      finish_state: () => finishAnswer(seq[Math.min(reads++, seq.length - 1)]),
      route_step: STEP,
      ...answers,
    });
    const finish = createFinishState({ invoke: core.invoke, path: PATH });
    await finish.open();
    const rides = [];
    const actions = createActions({ invoke: core.invoke, finish, path: PATH, flush: async () => true, onRideIt: (name) => rides.push(name) });
    return { core, finish, actions, rides };
  }

  it('rides an out-of-date route once, after the update has made it up to date', async () => {
    const { core, finish, actions, rides } = await opened([{ state: 'out_of_date' }, { state: 'out_of_date' }, { state: 'updating', fraction: 0.5 }, FRESH], { update_route: null });
    await actions.tryInRide();
    expect(actions.state).toMatchObject({ pending: 'try', note: 'Updating the route first, then Try in ride.' });
    expect(core.of('update_route').map((c) => c.args)).toEqual([{ path: PATH }]);
    expect(rides).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(rides).toEqual(['alpe']);
    expect(actions.state).toMatchObject({ pending: null, note: null });
    const names = core.names();
    expect(names.lastIndexOf('stop_preview')).toBeGreaterThan(names.indexOf('update_route'));
    await vi.advanceTimersByTimeAsync(2000);
    expect(rides).toEqual(['alpe']);
    actions.stop();
    await finish.close();
  });

  it('drops the pending ride when the update fails', async () => {
    const { finish, actions, rides } = await opened([{ state: 'out_of_date' }, { state: 'updating' }, { state: 'failed', reason: 'x' }, FRESH], { update_route: null });
    await actions.tryInRide();
    await vi.advanceTimersByTimeAsync(600);
    expect(actions.state.pending).toBe(null);
    await vi.advanceTimersByTimeAsync(2000);
    expect(finish.state.freshness).toEqual(FRESH);
    expect(rides).toEqual([]);
    actions.stop();
    await finish.close();
  });

  it("drops it at once on update_route's refusal, and shows the refusal", async () => {
    const { finish, actions, rides } = await opened([{ state: 'out_of_date' }, FRESH], { update_route: new Error(REFUSAL) });
    await actions.submit();
    expect(actions.state).toMatchObject({ pending: null, note: null, error: REFUSAL });
    await vi.advanceTimersByTimeAsync(1000);
    expect(rides).toEqual([]);
    actions.stop();
    await finish.close();
  });

  it('submits a route up to date at the directory, taking its name from the answer', async () => {
    const server = { route_id: 'r-1', name: 'Alpe', freshness: FRESH };
    const core = scriptedCore({ finish_state: finishAnswer(), server_route: server, route_step: STEP, server_route_action: { ...server, name: 'Hill climb' } });
    const finish = createFinishState({ invoke: core.invoke, path: PATH, routeId: 'r-1' });
    await finish.open();
    const actions = createActions({ invoke: core.invoke, finish, path: PATH, routeId: 'r-1', flush: async () => true });
    await actions.submit();
    expect(core.of('server_route_action').map((c) => c.args)).toEqual([{ route_id: 'r-1', action: 'submit', path: PATH }]);
    expect(actions.state.submitted).toBe('Submitted Hill climb: unreleased, its video on the video host.');
    core.calls.length = 0;
    await finish.keepServer({ ...server, freshness: { state: 'out_of_date' } });
    core.hold('update_server_route');
    actions.update();
    await settle();
    expect(core.names()).toEqual(['update_server_route']);
    actions.stop();
    await finish.close();
  });

  const failing = (check, reason = 'No name yet') => ({ check, verdict: 'failure', reason });
  it.each([
    ['update', { saveFailed: true, freshness: { state: 'updating' } }, 'Waiting for the edit to save'],
    ['update', { freshness: null }, null],
    ['try', { saveFailed: true, freshness: null }, 'Waiting for the edit to save'],
    ['try', { freshness: { state: 'updating' } }, 'Updating the route — wait for it'],
    ['try', { freshness: null }, 'Reading the route…'],
    ['try', { freshness: FRESH, rows: [failing('name')] }, null],
    ['submit', { saveFailed: true, freshness: FRESH, rows: [failing('name')] }, 'Waiting for the edit to save'],
    ['submit', { freshness: { state: 'updating' }, rows: [failing('name')] }, 'Updating the route — wait for it'],
    ['submit', { freshness: null }, 'Reading the route…'],
    ['submit', { freshness: FRESH, rows: [{ check: 'lane', verdict: 'warning', reason: 'w' }, failing('package', 'old'), failing('name'), failing('thumbnail')] }, 'Name first: No name yet'],
    ['submit', { freshness: { state: 'out_of_date' }, rows: [failing('package', 'old')] }, null],
  ])('%s with %o is blocked with %s', (action, context, reason) => {
    expect(blockReason(action, context)).toBe(reason);
  });

  it('rides a route on this computer by its folder name', () => {
    expect(folderName('/data/routes/alpe/alpe.recipe.json')).toBe('alpe');
    expect(folderName('alpe.recipe.json')).toBe('');
  });
});
