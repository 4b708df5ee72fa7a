import { describe, expect, it, vi } from 'vitest';
import { rideKeyAction } from '../../../src/ride/keys.js';
import { keptFollow, observerRiders } from '../../../src/ride/observer.js';
import { MENU_CLOSED, nextMenu } from '../../../src/ride/rideMenu.js';
import { RideLoadFailure, finishTheRide, loadFailureOf, loadRoad, playbackFailure } from '../../../src/ride/rideSession.js';
import { frameCounter } from '../../../src/ride/viewHost.js';

const OPEN = { ...MENU_CLOSED, open: true };
const run = (state, ...events) => events.reduce(nextMenu, state);
const esc = (extra = {}) => ({ type: 'escape', ...extra });

describe('the ride menu', () => {
  it.each([
    ['Escape on a closed menu opens it', MENU_CLOSED, [esc()], OPEN],
    ['Escape on the main pane closes it', OPEN, [esc()], MENU_CLOSED],
    ['Escape while confirming cancels only that', OPEN, [{ type: 'request_end' }, esc()], OPEN],
    ['Escape on another pane goes back to main', OPEN, [{ type: 'choose_pane', pane: 'sound' }, esc()], OPEN],
    ['Escape closes the heart-rate search first', OPEN, [{ type: 'choose_pane', pane: 'devices' }, { type: 'open_heart_rate_search' }, esc()], { ...OPEN, pane: 'devices' }],
    ['Escape closes the shifter search first', OPEN, [{ type: 'choose_pane', pane: 'devices' }, { type: 'open_shifter_search' }, esc()], { ...OPEN, pane: 'devices' }],
    ['Escape is ignored while loading', MENU_CLOSED, [esc({ loading: true })], MENU_CLOSED],
    ['a repeated Escape changes nothing', OPEN, [esc({ repeat: true })], OPEN],
    ['Escape with a modifier changes nothing', { ...OPEN, endConfirming: true }, [esc({ modifier: true })], { ...OPEN, endConfirming: true }],
    ['a press outside closes', { ...OPEN, pane: 'graphics' }, [{ type: 'outside_press' }], MENU_CLOSED],
    ['a press outside a closed menu does nothing', MENU_CLOSED, [{ type: 'outside_press' }], MENU_CLOSED],
    ['the button toggles', MENU_CLOSED, [{ type: 'toggle_button' }, { type: 'toggle_button' }], MENU_CLOSED],
    ['a pane clears searches and the confirmation', OPEN, [{ type: 'request_end' }, { type: 'open_shifter_search' }, { type: 'choose_pane', pane: 'devices' }], { ...OPEN, pane: 'devices' }],
    ['one search at a time', OPEN, [{ type: 'open_shifter_search' }, { type: 'open_heart_rate_search' }], { ...OPEN, heartRateSearchOpen: true }],
    ['an unknown pane is no change', OPEN, [{ type: 'choose_pane', pane: 'kit' }], OPEN],
    ['back returns to main', OPEN, [{ type: 'choose_pane', pane: 'graphics' }, { type: 'back' }], OPEN],
  ])('%s', (_name, start, events, expected) => {
    expect(run(start, ...events)).toEqual(expected);
  });
});

describe('the ride keys', () => {
  const key = (code, mods = {}) => ({ code, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  const WORKOUT = { erg: 'on', ftp_test: null };
  const TEST = (can_end, can_skip = false) => ({ erg: 'on', ftp_test: { can_end, can_skip } });
  const field = (tagName, type) => ({ tagName, type, isContentEditable: false });

  it.each([
    ['PageDown shifts easier', key('PageDown'), {}, { kind: 'shift', direction: 'easier' }],
    ['Minus shifts easier', key('Minus'), {}, { kind: 'shift', direction: 'easier' }],
    ['NumpadAdd shifts harder', key('NumpadAdd'), {}, { kind: 'shift', direction: 'harder' }],
    ['Shift+PageUp still shifts harder', key('PageUp', { shiftKey: true }), {}, { kind: 'shift', direction: 'harder' }],
    ['Ctrl+Minus is the page zoom, not a shift', key('Minus', { ctrlKey: true }), {}, null],
    ['Alt+Equal is nothing', key('Equal', { altKey: true }), {}, null],
    ['a search field takes the key', key('Minus'), { focus: field('INPUT', 'search') }, null],
    ['a select takes the key', key('PageUp'), { focus: field('SELECT') }, null],
    ['a checkbox does not', key('PageUp'), { focus: field('INPUT', 'checkbox') }, { kind: 'shift', direction: 'harder' }],
    ['E toggles ERG in a workout', key('KeyE'), { workout: WORKOUT }, { kind: 'workout', action: 'toggle_erg' }],
    ['[ and ] step the intensity', key('BracketRight'), { workout: WORKOUT }, { kind: 'workout', action: 'harder' }],
    ['E outside a workout is nothing', key('KeyE'), {}, null],
    ['Shift+E is nothing', key('KeyE', { shiftKey: true }), { workout: WORKOUT }, null],
    ['E in a text field is nothing', key('KeyE'), { workout: WORKOUT, focus: field('TEXTAREA') }, null],
    ['D before the test can end is nothing', key('KeyD'), { workout: TEST(false) }, null],
    ['D when it can end ends the effort', key('KeyD'), { workout: TEST(true) }, { kind: 'workout', action: 'end_effort' }],
    ['D outside a test is nothing', key('KeyD'), { workout: WORKOUT }, null],
    ['S during a test waits for can_skip', key('KeyS'), { workout: TEST(true, false) }, null],
    ['S skips in a plain workout', key('KeyS'), { workout: WORKOUT }, { kind: 'workout', action: 'skip_block' }],
    ['no workout key while observing', key('KeyS'), { workout: WORKOUT, observing: true }, null],
    ['D while observing is nothing either', key('KeyD'), { workout: TEST(true), observing: true }, null],
  ])('%s', (_name, event, context, expected) => {
    expect(rideKeyAction(event, context)).toEqual(expected);
  });
});

const t = (key, values) => (key === 'hud.build.rider' ? `Rider ${values.id}` : key);

describe('loading the road', () => {
  const invokeOf = (answers) => vi.fn(async (name) => (name in answers ? answers[name] : Promise.reject(new Error(`unexpected ${name}`))));

  it('asks the server for a filmed/ id and the computer for any other film', async () => {
    const invoke = invokeOf({ load_server_filmed_route: { url: 'x' }, load_filmed_route: { file: 'y' } });
    const server = await loadRoad({ id: 'filmed/abc', filmed: true }, { invoke, t });
    expect(server).toEqual({ filmed: { url: 'x' }, server: true, renew: expect.any(Function) });
    expect(await loadRoad({ id: 'river', filmed: true }, { invoke, t })).toEqual({ filmed: { file: 'y' }, server: false });
    // The server film's renewal asks the same command again.
    expect(await server.renew()).toEqual({ url: 'x' });
    expect(invoke.mock.calls).toEqual([
      ['load_server_filmed_route', { route_id: 'abc' }],
      ['load_filmed_route', { route_id: 'river' }],
      ['load_server_filmed_route', { route_id: 'abc' }],
    ]);
  });

  it.each([
    ['an empty film', { id: 'river', filmed: true }, { load_filmed_route: null }, null, ['ride.this_road_s_video_can_t', 'load_filmed_route answered nothing for river']],
    ['no world', { id: 'havel-loop' }, {}, null, ['ride.this_road_s_map_isn', 'load_world answered no world for havel-loop']],
  ])('fails %s with the sentence and the detail', async (_name, route, answers, world, [sentence, detail]) => {
    const error = await loadRoad(route, { invoke: invokeOf(answers), loadWorld: async () => world, t }).catch((e) => e);
    expect(error).toBeInstanceOf(RideLoadFailure);
    expect(loadFailureOf(error)).toEqual({ sentence, detail });
  });

  it('hands back the world bytes', async () => {
    const bytes = new ArrayBuffer(4);
    expect(await loadRoad({ id: 'havel-loop' }, { loadWorld: async () => bytes, t })).toEqual({ world: bytes });
  });

  it.each([
    ['a sentence alone', { sentence: 'The road is closed.' }, { sentence: 'The road is closed.', detail: null }],
    ['a sentence and a detail', { sentence: 'No.', detail: 'code 7' }, { sentence: 'No.', detail: 'code 7' }],
    ['an object detail is dropped', { sentence: 'No.', detail: { code: 7 } }, { sentence: 'No.', detail: null }],
    ['a thrown error', new Error('disk gone'), { sentence: 'disk gone', detail: null }],
  ])('turns a rejection with %s into the popup text', (_name, error, expected) => {
    expect(loadFailureOf(error)).toEqual(expected);
  });

  it('hides the addresses of a server film that will not play', () => {
    expect(playbackFailure('HTTP 403 at https://cdn.example/v/abc.m3u8?sig=1 then http://x.y/z', true, t)).toEqual({
      sentence: 'ride.this_road_s_video_can_t',
      detail: 'HTTP 403 at … then …',
    });
    expect(playbackFailure('the footage at "https://v/tok/a.mp4" (asset://localhost/%2Fb) could not be loaded', true, t).detail).toBe('the footage at … … could not be loaded');
    expect(playbackFailure('bad file:///home/a.mp4', false, t).detail).toBe('bad file:///home/a.mp4');
  });
});

describe('finishing the ride', () => {
  const appDouble = () => ({ finishRide: vi.fn(), leaveDraftRide: vi.fn() });

  it('sends one finish while one is in flight and hands the reply to the state', async () => {
    const app = appDouble();
    const state = { finishing: false, error: null };
    let answer;
    const invoke = vi.fn(() => new Promise((resolve) => (answer = resolve)));
    const first = finishTheRide(app, state, { invoke });
    expect(await finishTheRide(app, state, { invoke })).toBe(false);
    answer({ summary: { duration_s: 60 }, samples: [1], ride_id: 9, blocks: [], ftp_test: null });
    expect(await first).toBe(true);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(app.finishRide).toHaveBeenCalledWith({ duration_s: 60 }, [1], 9, [], null, null, []);
    expect(state).toEqual({ finishing: false, error: null });
  });

  it('keeps the error text and stays on the ride when the finish fails', async () => {
    const app = appDouble();
    const state = { finishing: false, error: null };
    await finishTheRide(app, state, { invoke: async () => Promise.reject({ sentence: 'The core is busy.' }) });
    expect(state).toEqual({ finishing: false, error: 'The core is busy.' });
    expect(app.finishRide).not.toHaveBeenCalled();
  });

  it('leaves a draft ride for the editor', async () => {
    const app = appDouble();
    await finishTheRide(app, { finishing: false, error: null }, { draft: true, invoke: async () => ({}) });
    expect(app.leaveDraftRide).toHaveBeenCalledTimes(1);
    expect(app.finishRide).not.toHaveBeenCalled();
  });
});

describe('the observer list', () => {
  const snapshot = { self_id: 17, riders: [{ id: 42 }, { id: 17 }, { id: 1000001 }, { id: 5 }], names: { 17: 'Anna', 42: 'Bram' } };

  it('puts the own rider first and names the rest by roster, snapshot or number', () => {
    const rows = observerRiders(snapshot, { roster: [{ id: 1000001, name: 'Steady Eddie' }], pacerId: 1000001, t });
    expect(rows.map((row) => row.name)).toEqual(['Anna (you)', 'Bram', 'Steady Eddie (pacer)', 'Rider 5']);
    expect(observerRiders(null, { t })).toEqual([]);
  });

  it('drops a followed rider that left', () => {
    const rows = observerRiders(snapshot, { t });
    expect(keptFollow(42, rows)).toBe(42);
    expect(keptFollow(99, rows)).toBe(null);
  });
});

describe('the frame window', () => {
  it('counts frames and the longest gap, and starts over when taken', () => {
    let now = 0;
    const counter = frameCounter(() => now);
    for (const at of [0, 16, 32, 1232]) {
      now = at;
      counter.tick();
    }
    expect(counter.take()).toEqual({ frames: 4, maxGapMs: 1200 });
    expect(counter.take()).toEqual({ frames: 0, maxGapMs: 0 });
  });
});
