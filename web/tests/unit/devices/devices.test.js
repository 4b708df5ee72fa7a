import { describe, expect, it, vi } from 'vitest';
import { AppState } from '../../../src/core/app-state.svelte.js';
import { createSettingsStore } from '../../../src/core/settings.svelte.js';
import { splitName, shortName } from '../../../src/core/shortName.js';
import {
  hintLine,
  idleDetail,
  kindStatus,
  openingKind,
  pillState,
  powerRing,
  radarLayout,
  radarPills,
  roleTiles,
  shakeKeyframes,
  trainerLines,
} from '../../../src/devices/radar.js';
import { forgetAll, pairingActions } from '../../../src/devices/pairing.js';
import connectedTrainer from '../../fixtures/devices/connected-trainer.json';
import trainerSearch from '../../fixtures/devices/device-search-trainer.json';
import trainerLooking from '../../fixtures/devices/trainer-view-looking.json';
import trainerConnected from '../../fixtures/devices/trainer-view-connected.json';
import powerOnly from '../../fixtures/devices/trainer-view-power-only.json';
import shifterView from '../../fixtures/devices/shifter-view.json';

function memoryStorage() {
  const items = new Map();
  return { getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, String(value)) };
}

function makeApp() {
  const storage = memoryStorage();
  const store = createSettingsStore({ storage, uuid: () => 'u-1', clock: () => 1_700_000_000_000 });
  return new AppState({ store, storage, bridge: true, desktop: true });
}

const text = (said) => said.text ?? said.key;

describe('the short display name', () => {
  it.each([
    ['Wahoo KICKR 1A2B', 'KICKR', ['Wahoo', '1A2B']],
    ['HRM 3f9e', 'HRM', ['3f9e']],
    ['HRM abcd', 'HRM abcd', []],
    ['wahoo  X', 'X', ['wahoo']],
    ['1A2B', '1A2B', []],
    ['  Tacx   Neo 2T  ', 'Tacx Neo 2T', []],
    ['Wahooligan 1234', 'Wahooligan', ['1234']],
    ['WAHOO', 'WAHOO', []],
  ])('%j → %j', (name, short, dropped) => {
    expect(shortName(name)).toBe(short);
    expect(splitName(name).dropped).toEqual(dropped);
  });

  it('gives the idle detail: the note, else the dropped parts, else the kind word', () => {
    expect(idleDetail({ name: 'Wahoo KICKR 1A2B' }, 'trainer')).toEqual({ text: 'Wahoo · 1A2B' });
    expect(idleDetail({ name: 'wahoo  X' }, 'trainer')).toEqual({ text: 'wahoo' });
    expect(idleDetail({ name: 'Click', note: 'Locked' }, 'shifter')).toEqual({ text: 'Locked' });
    expect(idleDetail({ name: 'HRM abcd' }, 'heart_rate').key).toBe('common.heart_rate');
  });
});

describe('the radar pills', () => {
  const trainers = trainerSearch.devices;

  it('shows six of seven trainers by bars, in order, with "More"; a paired one is docked instead', () => {
    const open = radarPills({ devices: trainers, kind: 'trainer' });
    expect(open.pills.map((p) => [p.id, p.bars])).toEqual([['T1', 4], ['T2', 4], ['T3', 3], ['T4', 3], ['T5', 2], ['T6', 1]]);
    expect([open.more, open.docked]).toEqual([true, null]);
    const paired = radarPills({ devices: trainers, kind: 'trainer', device: { id: 'X9', name: 'Wahoo KICKR 9F2C' } });
    expect(paired.more).toBe(false);
    expect(paired.docked).toMatchObject({ id: 'X9', name: 'KICKR', bars: 0, locked: false });
    expect(paired.pills).toHaveLength(6);
  });

  it('drops the simulated entry and the paired one, and gives a running pairing the sixth place', () => {
    const list = [{ id: 'simulated', name: 'Simulated Heart Rate Monitor' }, ...trainers];
    const pairing = radarPills({ devices: list, kind: 'trainer', pairing: { kind: 'trainer', entry: trainers[6] } });
    expect(pairing.pills.map((p) => p.id)).toEqual(['T1', 'T2', 'T3', 'T4', 'T5', 'T7']);
    expect(pairing.more).toBe(false);
    const heart = radarPills({ devices: [{ id: 'simulated', name: 'Sim' }, { id: 'H1', name: 'HRM 3f9e', signal_bars: 2 }], kind: 'heart_rate', device: { id: 'H1', name: 'HRM' } });
    expect(heart.pills).toEqual([]);
    const repeated = radarPills({ devices: [{ id: 'A', name: 'A' }, { id: 'A', name: 'A' }], kind: 'trainer' });
    expect(repeated.pills).toHaveLength(2);
  });

  it.each([
    ['docked and connected', { docked: true, connected: true }, 'paired', 'onboarding.trainer.connected'],
    ['docked, reconnecting', { docked: true, heldState: 'reconnecting' }, 'waiting', 'rideReconnecting.reconnecting'],
    ['docked, looking', { docked: true, heldState: 'looking' }, 'waiting', 'devices.sonar.paired_not_connected'],
    ['pairing', { pairingId: 'T1' }, 'pairing', 'onboarding.trainer.pairing'],
    ['failed', { failedId: 'T1' }, 'failed', 'onboarding.trainer.no_answer'],
    ['idle', {}, 'idle', 'Wahoo · 1A2B'],
  ])('a pill %s', (_, ctx, state, detail) => {
    const [pill] = radarPills({ devices: trainers, kind: 'trainer' }).pills;
    const shown = pillState(pill, ctx);
    expect([shown.state, text(shown.detail)]).toEqual([state, detail]);
  });

  it('a locked pill shows its note, or "Locked" without one', () => {
    const [noted, bare] = radarPills({ devices: [{ id: 'L', name: 'Click', note: 'Locked by Zwift — use the right-hand Click', locked: true, signal_bars: 2 }, { id: 'M', name: 'Click', locked: true }], kind: 'shifter' }).pills;
    expect(text(pillState(noted).detail)).toBe('Locked by Zwift — use the right-hand Click');
    expect(text(pillState(bare).detail)).toBe('devices.deviceSearchSheet.locked');
  });
});

describe('the radar layout', () => {
  it('is wide from 696 px: pills beside the ring in three rows', () => {
    const wide = radarLayout(696, 6, 'more');
    expect(wide).toMatchObject({ wide: true, ring: { x: 348, y: 150 }, dock: { x: 348, y: 308 }, pillWidth: 220, height: 342 });
    expect(wide.pills).toEqual([{ x: 110, y: 150 }, { x: 586, y: 150 }, { x: 110, y: 74 }, { x: 586, y: 74 }, { x: 110, y: 226 }, { x: 586, y: 226 }]);
  });

  it('is narrow below: rows of two under the dock, the last of an odd count centred', () => {
    const narrow = radarLayout(695, 3, 'docked');
    expect(narrow.wide).toBe(false);
    expect(narrow.pillWidth).toBe(220);
    expect(narrow.ring).toEqual({ x: 347.5, y: 116 });
    expect(narrow.pills).toEqual([{ x: 347.5 - 118, y: 350 }, { x: 347.5 + 118, y: 350 }, { x: 347.5, y: 426 }]);
    expect(narrow.height).toBe(460);
    const small = radarLayout(316, 2, null);
    expect(small.pillWidth).toBe(150);
    expect(small.pills.map((p) => p.y)).toEqual([274, 274]);
    expect(radarLayout(316, 0, null).height).toBe(308);
  });
});

describe('the power ring and the tiles', () => {
  const trainer = { id: 'T1', name: 'KICKR' };
  it.each([
    ['no trainer', { trainer: null }, [0, '–', null, 'onboarding.trainer.watts']],
    ['looking', { trainer, heldState: 'looking' }, [0, '–', null, 'shell.deviceCluster.looking']],
    ['reconnecting', { trainer, heldState: 'reconnecting' }, [0, '–', null, 'rideReconnecting.reconnecting']],
    ['300 W at FTP 200', { trainer, heldState: 'connected', reading: { power_w: 300, cadence_rpm: 90 }, ftpW: 200 }, [1, '300', 60 / 90, 'onboarding.trainer.watts']],
    ['100 W at FTP 200', { trainer, heldState: null, reading: { power_w: 100, cadence_rpm: 60 }, ftpW: 200 }, [0.5, '100', 1, 'onboarding.trainer.watts']],
    ['cadence 0', { trainer, heldState: 'connected', reading: { power_w: 0, cadence_rpm: 0 }, ftpW: 200 }, [0, '0', null, 'onboarding.trainer.watts']],
    ['no readings', { trainer, heldState: 'connected', reading: null, ftpW: 200 }, [1, '✓', 0.682, 'onboarding.trainer.ready']],
  ])('%s', (_, input, [fill, number, crankS, caption]) => {
    const ring = powerRing(input);
    expect([ring.fill, ring.number, ring.crankS, ring.caption.key]).toEqual([fill, number, crankS, caption]);
    expect(ring.offset).toBeCloseTo(503 * (1 - fill));
  });

  it('shows "–" on waiting tiles and "✓" on live ones without a value, and a unit beside a number only', () => {
    const shown = (input) => roleTiles(input).map((t) => `${t.role}:${t.shown}${t.unit}`);
    expect(shown({ trainer, trainerHeld: 'looking' })).toEqual(['power:–', 'resistance:–', 'cadence:–']);
    expect(shown({ trainer, trainerHeld: 'connected', reading: { power_w: 210, cadence_rpm: 88 }, monitor: { id: 'H' }, heartHeld: 'connected', heartRate: 141 })).toEqual(['power:210W', 'resistance:✓', 'cadence:88RPM', 'heart:141BPM']);
    expect(shown({ monitor: { id: 'H' }, heartHeld: 'reconnecting', heartRate: 141 })).toEqual(['heart:–']);
  });

  it('gives the trainer lines from its capabilities', () => {
    const lines = (caps) => Object.values(trainerLines(caps)).map((l) => l?.key ?? null);
    expect(lines(trainerConnected.capabilities)).toEqual([null, null, 'devices.controllable']);
    expect(lines(powerOnly.capabilities)).toEqual([null, 'trainerReasons.power_only_this_trainer_is', 'devices.power_only']);
    expect(lines(trainerLooking.capabilities)).toEqual(['devices.claims_gradient_control', 'trainerReasons.another_app_is_controlling_this', 'devices.not_yet_known']);
  });
});

describe('the room opening, the statuses and the hint line', () => {
  it('opens on the first kind without a device', () => {
    const app = makeApp();
    expect(openingKind(app.devices)).toBe('trainer');
    app.devices.connectTrainer(connectedTrainer);
    expect(openingKind(app.devices)).toBe('heart_rate');
    app.devices.pairHeartRateMonitor({ id: 'H', name: 'HRM' });
    app.devices.applyHeldShifter(shifterView);
    expect(openingKind(app.devices)).toBe('trainer');
    expect(openingKind(app.devices, 'shifter')).toBe('shifter');
  });

  it('reads a strap whose readings stopped as reconnecting while its held state is still connected', () => {
    const app = makeApp();
    expect([kindStatus(app.devices, 'heart_rate', 'trainer'), kindStatus(app.devices, 'trainer', 'trainer')]).toEqual(['search', 'searching']);
    app.devices.applyHeldHeartRateMonitor({ id: 'H', name: 'HRM', state: 'connected' });
    expect(kindStatus(app.devices, 'heart_rate', 'trainer', 'connected')).toBe('connected');
    expect(kindStatus(app.devices, 'heart_rate', 'trainer', 'disconnected')).toBe('reconnecting');
    app.devices.connectTrainer(connectedTrainer);
    expect(kindStatus(app.devices, 'trainer', 'trainer')).toBe('paired');
  });

  it.each([
    ['an override first', { override: 'no answer', kind: 'trainer', hasDevice: true }, 'no answer'],
    ['a connected device', { kind: 'heart_rate', hasDevice: true, connected: true }, 'devices.sonar.connected'],
    ['a waiting shifter', { kind: 'shifter', hasDevice: true }, 'devices.sonar.waiting_shifter'],
    ['no trainer at 10 s', { kind: 'trainer', searchedS: 10, pillCount: 0 }, 'screens.trainerReasons.no_trainer_found'],
    ['no trainer at 9 s', { kind: 'trainer', searchedS: 9 }, 'devices.sonar.listening_trainer'],
    ['another trainer was heard', { kind: 'trainer', searchedS: 30, otherTrainerHeard: true }, 'devices.sonar.listening_trainer'],
    ['pills to tap', { kind: 'heart_rate', searchedS: 30, pillCount: 2 }, 'devices.sonar.tap_yours'],
  ])('%s', (_, input, expected) => expect(text(hintLine(input))).toBe(expected));

  it('shakes by d px for 360 + 5d ms', () => {
    const { keyframes, options } = shakeKeyframes(8);
    expect(keyframes.map((k) => k.translate)).toEqual(['0px 0', '-8px 0', '8px 0', '-5px 0', '0px 0']);
    expect(options.duration).toBe(400);
  });
});

describe('the pairing actions against the app state', () => {
  function scripted(replies) {
    const invoke = vi.fn(async (name) => {
      const r = replies[name];
      if (r instanceof Error || (r && r.reject !== undefined)) throw r.reject ?? r;
      return r;
    });
    return invoke;
  }

  it('keeps the answer\'s signal bars and not-remembered text when the event for the same id follows', async () => {
    const app = makeApp();
    const actions = pairingActions(app.devices, scripted({ connect_trainer: connectedTrainer }));
    await actions.pairTrainer(connectedTrainer.id);
    expect(app.devices.notRemembered).toBe(connectedTrainer.not_remembered);
    app.devices.applyHeldTrainer(trainerLooking);
    expect(app.devices.connectedTrainer).toMatchObject({ signal_bars: 3, not_remembered: connectedTrainer.not_remembered, capabilities: trainerLooking.capabilities });
    app.devices.applyHeldTrainer({ ...powerOnly });
    expect(app.devices.connectedTrainer).toEqual({ id: powerOnly.id, name: powerOnly.name, capabilities: powerOnly.capabilities });
  });

  it('a refusal changes nothing and passes on unchanged; a pair-shifter refusal forgets the choice', async () => {
    const app = makeApp();
    const actions = pairingActions(app.devices, scripted({ connect_trainer: { reject: 'could not connect trainer "T1": it did not answer' }, pair_shifter: { reject: 'no' } }));
    await expect(actions.pairTrainer('T1')).rejects.toBe('could not connect trainer "T1": it did not answer');
    expect([app.devices.connectedTrainer, app.devices.notRemembered, app.devices.deviceChanges]).toEqual([null, null, 0]);
    await expect(actions.pairShifter('S1')).rejects.toBe('no');
    expect(app.devices.shifterChosen).toBeNull();
    await expect(pairingActions(app.devices, scripted({ connect_trainer: 'odd' })).pairTrainer('T1')).rejects.toThrow('connect_trainer answered without a device');
    expect(app.devices.connectedTrainer).toBeNull();
  });

  it('unpairing with a not-remembered answer still clears the device; the shifter help opens for the chosen one', async () => {
    const app = makeApp();
    app.devices.connectTrainer(connectedTrainer);
    const actions = pairingActions(app.devices, scripted({ unpair_trainer: 'Forgotten for now only.', pair_shifter: { id: shifterView.id, name: 'Zwift Click' }, unpair_shifter: null }));
    await actions.unpairTrainer();
    expect([app.devices.connectedTrainer, app.devices.notRemembered, app.devices.rideTrainerId]).toEqual([null, 'Forgotten for now only.', 'simulated']);
    await actions.pairShifter(shifterView.id);
    expect(app.devices.notRemembered).toBeNull();
    app.devices.applyHeldShifter(shifterView);
    expect(app.devices.shifterHelpOpen).toBe(true);
    await actions.unpairShifter();
    expect(app.devices.pairedShifter).toBeNull();
  });

  it('forget all stops at the first refusal and leaves the rest paired', async () => {
    const app = makeApp();
    app.devices.connectTrainer(connectedTrainer);
    app.devices.pairHeartRateMonitor({ id: 'H', name: 'HRM' });
    app.devices.applyHeldShifter(shifterView);
    const invoke = scripted({ unpair_trainer: { reject: 'the trainer is in use by a ride' } });
    await expect(forgetAll(app.devices, pairingActions(app.devices, invoke))).rejects.toBe('the trainer is in use by a ride');
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['unpair_trainer']);
    expect([app.devices.connectedTrainer?.id, app.devices.pairedHeartRateMonitor?.id, app.devices.pairedShifter?.id]).toEqual([connectedTrainer.id, 'H', shifterView.id]);
  });

  it('drops a stale held_devices answer and takes a missing shifter key as none', () => {
    const app = makeApp();
    app.devices.applyHeldShifter(shifterView);
    const asked = app.devices.heldDevicesAsked();
    app.devices.applyHeldTrainer(trainerLooking);
    app.devices.applyHeldDevices({ trainer: null, heart_rate_monitor: null }, asked);
    expect(app.devices.connectedTrainer?.id).toBe(trainerLooking.id);
    app.devices.applyHeldDevices({ trainer: null, heart_rate_monitor: null }, app.devices.heldDevicesAsked());
    expect([app.devices.connectedTrainer, app.devices.pairedShifter, app.devices.rideTrainerId]).toEqual([null, null, 'simulated']);
  });
});

describe('the search calls, one after the other', () => {
  it('sends a start only once the stop before it has been answered, failed or not', async () => {
    const { serialCalls } = await import('../../../src/devices/searchCalls.js');
    const calls = serialCalls();
    const sent = [];
    const answers = [];
    const send = (name, fail = false) => () => {
      sent.push(name);
      return new Promise((resolve, reject) => answers.push(() => (fail ? reject(new Error(name)) : resolve(name))));
    };
    const stopped = calls(send('stop', true));
    const started = calls(send('start'));
    await Promise.resolve();
    expect(sent).toEqual(['stop']);
    answers[0]();
    await expect(stopped).rejects.toThrow('stop');
    await vi.waitFor(() => expect(sent).toEqual(['stop', 'start']));
    answers[1]();
    await expect(started).resolves.toBe('start');
  });
});
