import { describe, expect, it, vi } from 'vitest';
import { AppState, HEALTH_NOTICE_KEY } from '../../../src/core/app-state.svelte.js';
import { correctionHost } from '../../../src/core/graphics-correction.js';
import { lowerGraphicsStep, startGroupRide, startRide } from '../../../src/core/ride.js';
import { createSettingsStore } from '../../../src/core/settings.svelte.js';

function memoryStorage(entries = {}) {
  const items = new Map(Object.entries(entries));
  return { items, getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, String(value)) };
}

const refusing = {
  getItem() {
    throw new Error('refused');
  },
  setItem() {
    throw new Error('refused');
  },
};

function makeApp({ storage = memoryStorage(), accepted = false } = {}) {
  if (accepted) storage.setItem(HEALTH_NOTICE_KEY, 'accepted');
  const store = createSettingsStore({ storage, uuid: () => 'u-1', clock: () => 1_700_000_000_000 });
  const app = new AppState({ store, storage, clock: () => 1_700_000_123_456, bridge: true, desktop: true });
  const usage = { rideStarted: vi.fn(), rideEnded: vi.fn() };
  app.navigation.usage = usage;
  return { app, storage, usage };
}

const TRAINER_VIEW = { id: 'T1', name: 'Smart Trainer 5A3F', state: 'connected', capabilities: ['erg'], power_w: 0, cadence_rpm: 0 };

describe('the ride gates', () => {
  it('runs the health notice, then the devices dialog, and a held trainer starts the waiting ride', () => {
    const { app, storage } = makeApp();
    const go = vi.fn();
    app.dialogs.beforeRiding(go);
    expect(app.dialogs.healthNoticeOpen).toBe(true);
    app.dialogs.acceptHealthNotice();
    expect(storage.items.get(HEALTH_NOTICE_KEY)).toBe('accepted');
    expect(app.dialogs.devicesBeforeRide).toBe(true);
    expect(go).not.toHaveBeenCalled();
    app.devices.applyHeldTrainer(TRAINER_VIEW);
    expect(go).toHaveBeenCalledTimes(1);
    expect(app.dialogs.devicesBeforeRide).toBe(false);
    app.devices.applyHeldTrainer(TRAINER_VIEW);
    expect(go).toHaveBeenCalledTimes(1);
  });

  it('starts nothing when the notice is dismissed or the dialog closed, and asks again next time', () => {
    const { app } = makeApp();
    const go = vi.fn();
    app.dialogs.beforeRiding(go);
    app.dialogs.dismissHealthNotice();
    app.dialogs.acceptHealthNotice();
    expect(go).not.toHaveBeenCalled();
    app.dialogs.beforeRiding(go);
    app.dialogs.closeDevicesBeforeRide();
    app.devices.connectTrainer({ id: 'T1', name: 'Kickr', capabilities: [] });
    expect(go).not.toHaveBeenCalled();
    app.dialogs.beforeRiding(go);
    expect(go).toHaveBeenCalledTimes(1);
  });

  it('a newer start replaces the one waiting', () => {
    const { app } = makeApp({ accepted: true });
    const first = vi.fn();
    const second = vi.fn();
    app.dialogs.beforeRiding(first);
    app.dialogs.beforeRiding(second);
    app.devices.connectTrainer({ id: 'T1', name: 'Kickr', capabilities: [] });
    expect([first.mock.calls.length, second.mock.calls.length]).toEqual([0, 1]);
  });

  it('with storage refusing the key counts the notice accepted for this page only', () => {
    const { app } = makeApp({ storage: refusing });
    expect(app.dialogs.healthNoticeAccepted).toBe(false);
    app.dialogs.beforeRiding(() => {});
    app.dialogs.acceptHealthNotice();
    expect(app.dialogs.healthNoticeAccepted).toBe(true);
  });
});

describe('the device fields', () => {
  it('keeps the answer of a pairing when the event names the same trainer, and replaces it for another', () => {
    const { app } = makeApp();
    app.devices.connectTrainer({ id: 'T1', name: 'Kickr', capabilities: [], signal_bars: 3, not_remembered: null, note: 'n' });
    app.devices.applyHeldTrainer({ ...TRAINER_VIEW, name: 'Kickr Core' });
    expect(app.devices.connectedTrainer).toEqual({ id: 'T1', name: 'Kickr Core', capabilities: ['erg'], signal_bars: 3, not_remembered: null, note: 'n' });
    expect(app.devices.trainerHeldState).toBe('connected');
    app.devices.applyHeldTrainer({ ...TRAINER_VIEW, id: 'T2', state: 'looking' });
    expect(app.devices.connectedTrainer).toEqual({ id: 'T2', name: 'Smart Trainer 5A3F', capabilities: ['erg'] });
    expect(app.devices.rideTrainerId).toBe('T2');
    app.devices.applyHeldTrainer(null);
    expect([app.devices.connectedTrainer, app.devices.trainerHeldState, app.devices.rideTrainerId]).toEqual([null, null, 'simulated']);
  });

  it('drops a held_devices answer overtaken by an event, and takes a missing shifter as none', () => {
    const { app } = makeApp();
    const asked = app.devices.heldDevicesAsked();
    app.devices.applyHeldShifter({ id: 'S1', name: 'Click', state: 'connected', battery_pct: 80 });
    app.devices.applyHeldDevices({ trainer: TRAINER_VIEW, heart_rate_monitor: null }, asked);
    expect(app.devices.connectedTrainer).toBeNull();
    app.devices.applyHeldDevices({ trainer: TRAINER_VIEW, heart_rate_monitor: { id: 'H', name: 'Strap', state: 'looking' } }, app.devices.heldDevicesAsked());
    expect(app.devices.connectedTrainer?.id).toBe('T1');
    expect(app.devices.pairedHeartRateMonitor).toEqual({ id: 'H', name: 'Strap' });
    expect(app.devices.heartRateHeldState).toBe('looking');
    expect(app.devices.pairedShifter).toBeNull();
  });

  it('opens the shifter help once, for the shifter chosen in this page', () => {
    const { app } = makeApp();
    const click = { id: 'S1', name: 'Click', state: 'connected', battery_pct: 80 };
    app.devices.applyHeldShifter(click);
    expect(app.devices.shifterHelpOpen).toBe(false);
    app.devices.choosingShifter('S1');
    app.devices.applyHeldShifter({ ...click, state: 'looking' });
    expect(app.devices.shifterHelpOpen).toBe(false);
    app.devices.applyHeldShifter(click);
    expect([app.devices.shifterHelpOpen, app.settings.shifterHelpSeen, app.devices.shifterChosen]).toEqual([true, true, null]);
    app.devices.closeShifterHelp();
    app.devices.choosingShifter('S1');
    app.devices.applyHeldShifter(click);
    expect(app.devices.shifterHelpOpen).toBe(false);
  });

  it('closes the shifter help when its room is left, not while it stays', () => {
    const { app } = makeApp();
    app.navigation.screen = 'devices';
    app.devices.openShifterHelp();
    app.navigation.screen = 'devices';
    expect(app.devices.shifterHelpOpen).toBe(true);
    app.navigation.screen = 'hub';
    expect(app.devices.shifterHelpOpen).toBe(false);
  });
});

describe('the ride lifecycle', () => {
  it('moves the loading phases and tells the usage reporter once the world is ready', () => {
    const { app, usage } = makeApp();
    app.devices.connectTrainer({ id: 'T1', name: 'Kickr', capabilities: [] });
    app.ride.beginRideLoad('Arena', 'hub', 'arena');
    expect(app.ride.loading).toMatchObject({ kind: 'ride', phase: 'starting', road: 'Arena', roadId: 'arena' });
    app.ride.noteGroundProgress(1, 2, 'ride');
    expect(app.ride.loading.phase).toBe('starting');
    app.ride.chooseRoute({ id: 'arena', name: 'Arena' }, null, null, [], null);
    expect([app.ride.loading.phase, app.ride.rideStatus, app.navigation.screen, app.ride.rideStartedAtUnixS]).toEqual(['loading', 'riding', 'ride', 1_700_000_123]);
    app.ride.planMapPreparation(3, 'ride');
    app.ride.noteGroundProgress(4, 4, 'ride');
    expect(app.ride.loading.fraction).toBeCloseTo(0.4);
    app.ride.notePreparingMap(1, 3, 'ride');
    app.ride.noteGroundProgress(4, 4, 'ride');
    expect(app.ride.loading).toMatchObject({ phase: 'preparing', built: 1, wanted: 3 });
    expect(app.ride.loading.fraction).toBeCloseTo(0.6);
    app.ride.finishLoading('boot');
    expect(usage.rideStarted).not.toHaveBeenCalled();
    app.ride.finishLoading('ride');
    app.ride.finishLoading('ride');
    expect(usage.rideStarted.mock.calls).toEqual([[{ road: 'arena', kind: 'free', ftpTest: false, trainer: 'real', gears: 'on' }]]);
  });

  it('finishes, resets and fails back to where the ride started', () => {
    const { app, usage } = makeApp();
    app.ride.beginRideLoad('Arena', 'roads', 'arena');
    app.ride.chooseRoute({ id: 'arena', name: 'Arena' }, null, 'p1', [{ id: 'p1' }], { id: 'w' });
    app.ride.finishRide({ duration_s: 1530 }, [{ t_s: 0 }], 7, [], null, [], []);
    expect([app.ride.rideStatus, app.navigation.screen, app.ride.rideId]).toEqual(['finished', 'summary', 7]);
    expect(usage.rideEnded).toHaveBeenLastCalledWith('finished', 26);
    app.navigation.screen = 'ride';
    app.ride.reset();
    expect([app.navigation.screen, app.ride.rideStatus, app.ride.summary, app.ride.selectedRoute, app.ride.pacers]).toEqual(['hub', 'idle', null, null, []]);
    app.ride.beginRideLoad('Arena', 'workouts', 'arena');
    app.ride.failRideLoad({ sentence: 'No.', detail: null });
    expect([app.navigation.screen, app.ride.rideFailure, app.ride.loading.phase]).toEqual(['workouts', { sentence: 'No.', detail: null }, 'done']);
    expect(usage.rideEnded).toHaveBeenLastCalledWith('failed');
  });

  it('clears roadChosen whenever the screen changes', () => {
    const { app } = makeApp();
    app.navigation.chooseRoad();
    app.navigation.screen = 'hub';
    expect(app.navigation.roadChosen).toBe(true);
    app.navigation.screen = 'roads';
    expect(app.navigation.roadChosen).toBe(false);
  });
});

const twoPoints = [
  { distance_m: 0, elevation_m: 10, lat: 0, lon: 0 },
  { distance_m: 1000, elevation_m: 20, lat: 0, lon: 0 },
];

describe('startRide and startGroupRide', () => {
  it('sends the ride fields and keeps the road the name it is listed by', async () => {
    const { app } = makeApp();
    const invoke = vi.fn(async () => ({ route: { name: 'Core name', points: twoPoints, loops: false }, pacers: [], workout: { id: 'w1' } }));
    await startRide(app, { id: 'filmed/4', name: 'Page name' }, 'hub', { id: 'w1' }, 'simulated', invoke);
    const [name, args] = invoke.mock.calls[0];
    expect(name).toBe('start_ride');
    expect(args).toMatchObject({ route_id: 'filmed/4', difficulty: 0.5, trainer_id: 'simulated', rider_name: 'Rider', pacer_id: null, workout_id: 'w1', join_friend: null, gears: { on: true, hint_shown: false } });
    expect(app.ride.rideRoute.name).toBe('Page name');
    expect(app.ride.workout).toEqual({ id: 'w1' });
    // A ride server names a world's road by its id; the display shows its name.
    invoke.mockImplementation(async () => ({ route: { name: 'demo-hill', points: twoPoints, loops: true }, pacers: [], workout: null }));
    await startRide(app, { id: 'demo-hill', name: 'Demo Hill' }, 'hub', null, 'simulated', invoke);
    expect([app.ride.rideRoute.name, app.ride.workout]).toEqual(['Demo Hill', null]);
    await startRide(app, { id: 'demo-hill', name: '' }, 'hub', null, 'simulated', invoke);
    expect(app.ride.rideRoute.name).toBe('demo-hill');
  });

  it.each([
    ['a one-point route', async () => ({ route: { name: 'x', points: [twoPoints[0]], loops: false } }), { sentence: 'a route needs at least two points', detail: null }],
    ['a sentence with its detail', async () => Promise.reject({ sentence: 'No trainer is paired.', detail: 'code 7' }), { sentence: 'No trainer is paired.', detail: 'code 7' }],
    ['a plain text', async () => Promise.reject('the ride session lock was poisoned'), { sentence: 'the ride session lock was poisoned', detail: null }],
    ['an odd object', async () => Promise.reject({ sentence: 3, detail: { x: 1 } }), { sentence: '{"sentence":3,"detail":{"x":1}}', detail: null }],
  ])('fails with %s and stays where it started', async (_, ride, failure) => {
    const { app } = makeApp();
    const invoke = vi.fn(async (name) => (name === 'start_ride' ? ride() : { state: 'admitted', roads: [] }));
    app.navigation.screen = 'roads';
    await startRide(app, { id: 'arena', name: 'Arena' }, 'roads', null, 'simulated', invoke);
    expect([app.navigation.screen, app.ride.rideStatus, app.ride.rideFailure]).toEqual(['roads', 'idle', failure]);
    expect(invoke.mock.calls.map(([n]) => n)).toEqual(['start_ride', 'open_session']);
  });

  it('a session no longer admitted moves to its gate and drops the popup', async () => {
    const { app } = makeApp();
    const invoke = vi.fn(async (name) =>
      name === 'start_ride' ? Promise.reject({ sentence: 'Too old.', detail: null }) : { state: 'refused', reason: 'build_too_old', message: 'Update', client_download_url: 'u' },
    );
    await startRide(app, { id: 'arena', name: 'Arena' }, 'hub', null, 'simulated', invoke);
    expect([app.navigation.screen, app.ride.rideFailure, app.account.session.state]).toEqual(['update', null, 'refused']);
  });

  it('rides a group with the reply pacer of its catalogue id, or none, on the road the board names', async () => {
    const group = { pacer_id: 'cat-7', route_id: 'havel-loop', route_name: 'Havel', route_total_m: 12000, route_gain_m: 40 };
    const { app } = makeApp();
    const invoke = vi.fn(async () => ({ route: { name: 'Havel', points: twoPoints, loops: true }, pacers: [{ id: 'p9', catalogue_id: 'cat-7' }] }));
    await startGroupRide(app, group, 'groups', invoke);
    expect(invoke.mock.calls[0][1]).toMatchObject({ route_id: 'havel-loop', pacer_id: 'cat-7', workout_id: null });
    expect([app.ride.pacerId, app.ride.selectedRoute.loops, app.ride.selectedRoute.distance_m]).toEqual(['p9', true, 12000]);
    // The ride server names the road by its id; the board's listed name is the one shown.
    invoke.mockImplementation(async () => ({ route: { name: 'havel-loop', points: twoPoints, loops: true }, pacers: [{ id: 'p1', catalogue_id: 'other' }] }));
    await startGroupRide(app, group, 'groups', invoke);
    expect([app.ride.pacerId, app.ride.rideRoute.name, app.ride.selectedRoute.name]).toEqual([null, 'Havel', 'Havel']);
    await startGroupRide(app, { ...group, route_name: '' }, 'groups', invoke);
    expect(app.ride.rideRoute.name).toBe('havel-loop');
  });
});

describe('the correction host over the state', () => {
  it('lowers through the store, leaving graphicsChosen false, and reads the ride end', () => {
    const { app, storage } = makeApp();
    const host = correctionHost(app);
    expect(host.graphics()).toMatchObject({ resolution: '100', chosen: false });
    host.apply(lowerGraphicsStep(host.graphics()));
    const saved = JSON.parse(storage.items.get('kestrun:settings'));
    expect([saved.resolution, saved.graphicsChosen, host.graphics().chosen]).toEqual(['75', false, false]);
    expect(host.rideEnded()).toBe(false);
    app.ride.finishRide({ duration_s: 60 });
    expect(host.rideEnded()).toBe(true);
    app.store.setTreeDetail('low');
    expect(host.graphics().chosen).toBe(true);
  });

  it('leaves a draft ride for the route editor', () => {
    const { app, usage } = makeApp();
    app.ride.chooseRoute({ id: 'filmed/3', name: 'Draft' }, null);
    app.ride.leaveDraftRide();
    expect([app.navigation.screen, app.ride.rideStatus, app.ride.selectedRoute]).toEqual(['route-editor', 'idle', null]);
    expect(usage.rideEnded).toHaveBeenLastCalledWith('finished');
  });
});

describe('a room handed only its slices', () => {
  const slicesOf = (app) => ({ navigation: app.navigation, account: app.account, devices: app.devices, dialogs: app.dialogs, ride: app.ride, store: app.store });

  it('runs the ride gates and starts a ride that the whole record sees', async () => {
    const { app } = makeApp({ accepted: true });
    const slices = slicesOf(app);
    const invoke = vi.fn(async () => ({ route: { name: 'Arena', points: twoPoints, loops: true }, pacers: [], admin: true }));
    slices.dialogs.beforeRiding(() => startRide(slices, { id: 'arena', name: 'Arena' }, 'roads', null, undefined, invoke));
    expect(app.dialogs.devicesBeforeRide).toBe(true);
    slices.devices.connectTrainer({ id: 'T1', name: 'KICKR' });
    await vi.waitFor(() => expect(app.navigation.screen).toBe('ride'));
    expect(invoke.mock.calls[0][1]).toMatchObject({ route_id: 'arena', trainer_id: 'T1' });
    expect([app.dialogs.devicesBeforeRide, app.ride.rideStatus, app.ride.admin, app.ride.rideRoute.name]).toEqual([false, 'riding', true, 'Arena']);
  });

  it('on a refused session moves the screen to its gate and keeps the session in the account slice', async () => {
    const { app } = makeApp({ accepted: true });
    const slices = slicesOf(app);
    slices.navigation.screen = 'groups';
    slices.navigation.roadChosen = true;
    const invoke = vi.fn(async (name) => (name === 'start_ride' ? Promise.reject({ sentence: 'Too old.', detail: null }) : { state: 'refused', reason: 'build_too_old', message: 'Update', client_download_url: 'u' }));
    await startGroupRide(slices, { route_id: 'arena', route_name: 'Arena', pacer_id: 'p' }, 'groups', invoke);
    expect([app.navigation.screen, app.navigation.roadChosen, app.ride.rideFailure, app.account.session.state, slices.account.session.state]).toEqual(['update', false, null, 'refused', 'refused']);
  });
});
