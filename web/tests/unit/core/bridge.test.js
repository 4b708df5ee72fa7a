import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  bridgeAvailable,
  chooseRideFile,
  closeWindow,
  events,
  fireAndForget,
  invokeCommand,
  loadWorld,
  logFrameStats,
  machineSignals,
  mapPicturePut,
  rideFailureFrom,
  routeEditorAvailable,
  setFullscreen,
  toggleFullscreen,
} from '../../../src/core/bridge.js';
import { COMMANDS } from '../../support/command-table.js';
import { installFakeShell } from '../../support/fake-shell.js';

function toBase64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// The page-side fake, installed on this process's global object as the shell would install it.
function fakeShell(config = {}, handlers = {}) {
  const violations = [];
  const fake = installFakeShell(
    globalThis,
    { variant: 'public', table: COMMANDS, handled: Object.keys(handlers), ...config },
    {
      handle: async (name, args, options) => ({ value: await handlers[name](args, options) }),
      violation: (text) => violations.push(text),
    },
  );
  return { fake, violations };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

afterEach(() => {
  delete globalThis.__dovozudiShell;
  delete globalThis.__dovozudiBridge;
  delete globalThis.__fakeCore;
  vi.restoreAllMocks();
});

describe('the call path', () => {
  it.each([
    ['public', 'public'],
    ['internal', 'internal'],
  ])('with the %s objects a command goes to the %s one', async (variant, via) => {
    const { fake } = fakeShell({ variant, replies: { list_rides: { value: [1, 2] } } });
    expect(bridgeAvailable()).toBe(true);
    await expect(invokeCommand('list_rides')).resolves.toEqual([1, 2]);
    expect(fake.calls).toEqual([{ via, name: 'list_rides', args: undefined, options: undefined, params: 0 }]);
  });

  it('without a bridge fails with a local error naming the command', async () => {
    expect(bridgeAvailable()).toBe(false);
    const error = await invokeCommand('list_rides').catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toContain('"list_rides"');
    expect(error.message).toMatch(/plain browser/);
    expect(error.message).toMatch(/scripts\/run/);
  });

  it('passes the core error value through unchanged, and a name the core lacks gets its text', async () => {
    fakeShell({ replies: { start_ride: { reject: { sentence: 'No trainer is paired.', detail: 'x' } } } });
    await expect(invokeCommand('start_ride', startRideArgs())).rejects.toEqual({ sentence: 'No trainer is paired.', detail: 'x' });
    await expect(invokeCommand('nope')).rejects.toBe('Command nope not found');
  });

  it('turns a shell that throws at once into a rejection', async () => {
    globalThis.__dovozudiShell = {
      invoke() {
        throw new Error('shell broke');
      },
    };
    await expect(invokeCommand('list_rides')).rejects.toThrow('shell broke');
  });

  it.each([
    ['list_rides', undefined, []],
    ['server_routes', {}, []],
    ['your_routes', {}, []],
    ['stop_preview', {}, []],
    ['load_world', { route_id: 'r' }, []],
    ['list_rides', {}, ['list_rides takes no argument object but was sent {}']],
    ['server_routes', undefined, ['server_routes takes an argument object but was sent undefined']],
    ['load_world', { route: 'r' }, ['load_world takes the keys [route_id] but was sent [route]']],
  ])('the fake holds %s sent with %j to the command table', async (name, args, expected) => {
    const { violations } = fakeShell({ replies: { [name]: { value: null } } });
    await invokeCommand(name, args).catch(() => {});
    expect(violations).toEqual(expected);
  });
});

function startRideArgs() {
  return Object.fromEntries(COMMANDS.start_ride.map((key) => [key, null]));
}

describe('wrappers', () => {
  it('without a bridge every wrapper settles quietly and machine_signals answers null uncalled', async () => {
    await expect(machineSignals()).resolves.toBeNull();
    await expect(logFrameStats('x')).resolves.toBeUndefined();
    await expect(routeEditorAvailable()).resolves.toBe(false);
    await expect(setFullscreen(true)).resolves.toBeNull();
    await expect(toggleFullscreen()).resolves.toBeNull();
    await expect(closeWindow()).resolves.toBeUndefined();
    expect(() => fireAndForget(() => invokeCommand('haptic', { kind: 'selection' }))).not.toThrow();
    expect(() =>
      fireAndForget(() => {
        throw new Error('sync');
      }),
    ).not.toThrow();
    await settle();
  });

  it('machine_signals and route_editor_available read a failure as nothing', async () => {
    const { fake } = fakeShell({
      replies: { machine_signals: { reject: 'no probe' }, route_editor_available: { reject: 'denied' } },
    });
    await expect(machineSignals()).resolves.toBeNull();
    await expect(routeEditorAvailable()).resolves.toBe(false);
    expect(fake.calls.map((call) => call.name)).toEqual(['machine_signals', 'route_editor_available']);
  });

  it.each([
    [[], null, '0.0MB'],
    [new Array(2_500_000).fill(7), 2_500_000, '2.5MB'],
  ])('load_world of %# bytes answers %s and logs the size and the call time', async (bytes, size, megabytes) => {
    const { fake } = fakeShell({ replies: { load_world: { bytes: toBase64(bytes) } } });
    vi.spyOn(performance, 'now').mockReturnValueOnce(1000).mockReturnValueOnce(1041.6);
    const world = await loadWorld('alpe');
    expect(world === null ? null : world.byteLength).toBe(size);
    const log = fake.calls.find((call) => call.name === 'log_frame_stats');
    expect(log.args).toEqual({ line: `LOAD alpe ${megabytes} ipc=42ms` });
  });

  it('map_picture_put sends the bytes themselves and the tile position as decimal text', async () => {
    const { fake, violations } = fakeShell({ replies: { map_picture_put: { value: null } } });
    await mapPicturePut({ routeId: 'alpe', captureVersion: 4, look: 'midday', ix: 3, iz: -2 }, new Uint8Array([1, 2, 3]));
    expect(violations).toEqual([]);
    expect(fake.calls[0].args).toEqual({ bytes: [1, 2, 3] });
    expect(fake.calls[0].options).toEqual({
      headers: { 'route-id': 'alpe', 'capture-version': '4', look: 'midday', ix: '3', iz: '-2' },
    });
  });

  it.each([
    [null, null],
    ['/home/rider/ride.fit', '/home/rider/ride.fit'],
  ])('the ride import dialog answering %j gives %j', async (dialogPath, expected) => {
    const { fake } = fakeShell({ dialogPath });
    await expect(chooseRideFile()).resolves.toBe(expected);
    expect(fake.calls[0].args).toEqual({
      options: {
        title: 'Import a ride',
        multiple: false,
        directory: false,
        filters: [{ name: 'FIT, TCX, GPX', extensions: ['fit', 'FIT', 'tcx', 'TCX', 'gpx', 'GPX'] }],
      },
    });
  });
});

describe('window operations', () => {
  it('set and toggle fullscreen through the public window, answering the new state', async () => {
    const { fake } = fakeShell({ fullscreen: false });
    await expect(setFullscreen(true)).resolves.toBe(true);
    await expect(toggleFullscreen()).resolves.toBe(false);
    await closeWindow();
    expect(fake.windowOps.map((op) => op.op)).toEqual(['set_fullscreen', 'is_fullscreen', 'set_fullscreen', 'close']);
    expect(fake.state).toEqual({ fullscreen: false, closed: true });
  });

  it.each([
    ['a shell that refuses', { windowFails: true }],
    ['only the internal bridge', { variant: 'internal' }],
  ])('with %s they answer null', async (_, config) => {
    const { fake } = fakeShell(config);
    await expect(setFullscreen(true)).resolves.toBeNull();
    await expect(toggleFullscreen()).resolves.toBeNull();
    await expect(closeWindow()).resolves.toBeUndefined();
    expect(fake.windowOps.length).toBe(config.variant === 'internal' ? 0 : 3);
  });
});

describe('subscriptions', () => {
  it('a stop before the listen completes leaves no listener and runs no handler', async () => {
    const { fake } = fakeShell({ holdListens: true });
    const handler = vi.fn();
    const stop = events.heldTrainer.subscribe(handler);
    stop();
    expect(fake.releaseListens()).toBe(1);
    await settle();
    expect(fake.listenerCount('held_trainer')).toBe(0);
    expect(fake.emit('held_trainer', { id: 't' })).toBe(0);
    expect(handler).not.toHaveBeenCalled();
  });

  it('a stop after the listen completed removes the listener at once', async () => {
    const { fake } = fakeShell();
    const handler = vi.fn();
    const stop = events.heldTrainer.subscribe(handler);
    await settle();
    fake.emit('held_trainer', { id: 't' });
    stop();
    fake.emit('held_trainer', { id: 'u' });
    expect(handler.mock.calls).toEqual([[{ id: 't' }]]);
    expect(fake.listenerCount()).toBe(0);
  });

  it.each([
    ['rideReconnecting', 'ride_reconnecting', true, true],
    ['rideReconnecting', 'ride_reconnecting', 'true', false],
    ['rideEnded', 'ride_ended', { ride_id: 4 }, undefined],
    ['updateRequired', 'update_required', { message: 'Update to ride on.' }, 'Update to ride on.'],
    ['fileDrop', 'dovozudi://drag-drop', { paths: ['/a.mp4'] }, ['/a.mp4']],
    ['fileDrop', 'dovozudi://drag-drop', { position: 3 }, []],
    ['heartRate', 'heart_rate', { heart_rate_bpm: 120, connection: 'connected' }, { heart_rate_bpm: 120, connection: 'connected' }],
  ])('%s takes the payload of %s %j as %j', async (subscription, event, payload, expected) => {
    const { fake } = fakeShell();
    const handler = vi.fn();
    events[subscription].subscribe(handler);
    await settle();
    fake.emit(event, payload);
    expect(handler).toHaveBeenCalledWith(expected);
  });

  it('without the public object a subscription does nothing', async () => {
    const { fake } = fakeShell({ variant: 'internal' });
    const stop = events.snapshot.subscribe(vi.fn());
    expect(typeof stop).toBe('function');
    stop();
    expect(fake.listenerCount()).toBe(0);
  });
});

describe('rideFailureFrom', () => {
  it.each([
    [{ sentence: 'No trainer is paired.', detail: 'pair one first' }, { sentence: 'No trainer is paired.', detail: 'pair one first' }],
    [{ sentence: 'The road is closed.' }, { sentence: 'The road is closed.', detail: null }],
    [{ sentence: 'The road is closed.', detail: 7 }, { sentence: 'The road is closed.', detail: null }],
    [new Error('lost the core'), { sentence: 'lost the core', detail: null }],
    ['the ride server did not start', { sentence: 'the ride server did not start', detail: null }],
    [{ code: 3 }, { sentence: '{"code":3}', detail: null }],
    [42, { sentence: '42', detail: null }],
  ])('%j gives %j', (error, failure) => {
    const result = rideFailureFrom(error);
    expect(result).toEqual(failure);
    expect(result.sentence).not.toContain('[object Object]');
  });
});
