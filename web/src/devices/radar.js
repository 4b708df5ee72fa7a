// The devices room's rules that need no drawing: which kind it opens on, each kind's status, the
// radar's pills and their places, the power ring, the role tiles, the hint line and the shake.
// Texts are { key, values } for the catalogue or { text } for what is shown as it stands.

import { splitName, shortName } from '../core/shortName.js';

export const KINDS = Object.freeze(['trainer', 'heart_rate', 'shifter']);
export const PILL_PLACES = 6;
export const NO_TRAINER_AFTER_S = 10;
export const READY_CRANK_S = 0.682;
export const RING_ARC = 503;
const WIDE_FROM = 2 * (112 + 16 + 220);

const say = (key, values = {}) => ({ key, values });
const literal = (text) => ({ text: String(text) });

const KIND_WORD = {
  trainer: 'devices.deviceSearchSheet.smart_trainer',
  heart_rate: 'common.heart_rate',
  shifter: 'devices.kind.shifter',
};

export const KIND_NAME = {
  trainer: 'devices.kind.trainer',
  heart_rate: 'devices.kind.heart_rate',
  shifter: 'devices.kind.shifter',
};

export const STATUS_KEY = {
  search: 'devices.kind.search',
  searching: 'devices.kind.searching',
  paired: 'devices.kind.paired',
  connected: 'devices.kind.connected',
  looking: 'shell.deviceCluster.looking',
  reconnecting: 'rideReconnecting.reconnecting',
};

export const REASON_KEY = {
  firmware_predates_ftms: 'trainerReasons.its_firmware_is_too_old',
  speaks_only_fe_c: 'trainerReasons.power_only_this_trainer_is',
  power_meter: 'trainerReasons.a_power_meter_not_a',
  no_control_point: 'trainerReasons.it_reports_power_but_offers',
  simulation_not_supported: 'trainerReasons.it_cannot_simulate_a_gradient',
  held_by_another_app: 'trainerReasons.another_app_is_controlling_this',
};

// A heart_rate event's connection that says the strap's link is down. The core's words are
// "reconnecting" while the link is down; "disconnected" is taken the same way.
export const connectionDown = (connection) => connection === 'disconnected' || connection === 'reconnecting';

export function kindDevice(devices, kind) {
  if (kind === 'trainer') return devices.connectedTrainer ?? null;
  if (kind === 'heart_rate') return devices.pairedHeartRateMonitor ?? null;
  if (kind === 'shifter') return devices.pairedShifter ?? null;
  return null;
}

export function heldStateOf(devices, kind, heartConnection = 'connected') {
  if (kind === 'trainer') return devices.trainerHeldState ?? null;
  if (kind === 'shifter') return devices.pairedShifter?.state ?? null;
  const held = devices.heartRateHeldState ?? null;
  return held !== 'looking' && connectionDown(heartConnection) ? 'reconnecting' : held;
}

// The kind given, else the first kind without a device, else the trainer.
export function openingKind(devices, given = null) {
  if (KINDS.includes(given)) return given;
  return KINDS.find((kind) => kindDevice(devices, kind) === null) ?? 'trainer';
}

export function kindStatus(devices, kind, chosen, heartConnection = 'connected') {
  if (kindDevice(devices, kind) !== null) return heldStateOf(devices, kind, heartConnection) ?? 'paired';
  return kind === chosen ? 'searching' : 'search';
}

export const statusIsGood = (status) => status === 'paired' || status === 'connected';

export function kindConnected(devices, kind, heartConnection = 'connected') {
  if (kindDevice(devices, kind) === null) return false;
  const held = heldStateOf(devices, kind, heartConnection);
  return held === null || held === 'connected';
}

// The trainer's extra lines of its kind detail: the claim, the reason and the value, each or null.
export function trainerLines(capabilities) {
  const control = capabilities?.controllability;
  if (!control || typeof control !== 'object') return null;
  let claim = null;
  if (control.state === 'not_yet_known' && typeof control.hint === 'boolean') {
    claim = say(control.hint ? 'devices.claims_gradient_control' : 'devices.claims_no_gradient_control');
  }
  let because = null;
  if (control.state === 'not_controllable') because = control.because;
  else if (capabilities.held_by_another_app === true) because = 'held_by_another_app';
  const reason = Object.hasOwn(REASON_KEY, because ?? '') ? say(REASON_KEY[because]) : null;
  const value =
    control.state === 'controllable'
      ? say('devices.controllable')
      : control.state === 'not_controllable'
        ? say('devices.power_only')
        : say('devices.not_yet_known');
  return { claim, reason, value };
}

// A pill's detail while nothing happens to it: the note, else what the short name left out.
export function idleDetail(entry, kind) {
  if (typeof entry?.note === 'string' && entry.note !== '') return literal(entry.note);
  const { dropped } = splitName(entry?.name);
  if (dropped.length > 0) return literal(dropped.join(' · '));
  return say(KIND_WORD[kind] ?? KIND_WORD.trainer);
}

const barsOf = (entry) => (Number.isInteger(entry?.signal_bars) && entry.signal_bars > 0 ? entry.signal_bars : 0);

function pillOf(entry, kind) {
  return {
    id: String(entry.id),
    kind,
    name: shortName(entry.name),
    detail: idleDetail(entry, kind),
    bars: barsOf(entry),
    locked: entry.locked === true,
    entry,
  };
}

// The radar's pills of the chosen kind.
// devices: the latest list of that kind; device: the app state's device of the kind or null;
// pairing: { kind, entry } of the pairing running from the radar, or null.
export function radarPills({ devices, kind, device = null, pairing = null }) {
  const deviceId = device?.id ?? null;
  const listed = (Array.isArray(devices) ? devices : [])
    .filter((entry) => entry && typeof entry === 'object' && entry.id !== 'simulated' && entry.id !== deviceId)
    .sort((a, b) => barsOf(b) - barsOf(a));
  const kept = listed.slice(0, PILL_PLACES);
  const running = pairing !== null && pairing.kind === kind;
  if (running && !kept.some((entry) => entry.id === pairing.entry.id)) {
    const entry = listed.find((e) => e.id === pairing.entry.id) ?? pairing.entry;
    if (kept.length < PILL_PLACES) kept.push(entry);
    else kept[PILL_PLACES - 1] = entry;
  }
  const more = listed.length > PILL_PLACES && pairing === null && deviceId === null;
  const docked =
    deviceId === null
      ? null
      : { id: String(deviceId), kind, name: shortName(device.name), detail: literal(''), bars: 0, locked: false, entry: null };
  return { pills: kept.map((entry) => pillOf(entry, kind)), docked, more };
}

// { state, detail } of a pill. ctx: connected (the chosen kind), heldState, pairingId, failedId.
export function pillState(pill, { docked = false, connected = false, heldState = null, pairingId = null, failedId = null } = {}) {
  if (docked) {
    if (connected) return { state: 'paired', detail: say('onboarding.trainer.connected') };
    return {
      state: 'waiting',
      detail: say(heldState === 'reconnecting' ? 'rideReconnecting.reconnecting' : 'devices.sonar.paired_not_connected'),
    };
  }
  if (pairingId !== null && pill.id === pairingId) return { state: 'pairing', detail: say('onboarding.trainer.pairing') };
  if (failedId !== null && pill.id === failedId) return { state: 'failed', detail: say('onboarding.trainer.no_answer') };
  if (pill.locked) {
    const note = pill.entry?.note;
    return { state: 'idle', detail: typeof note === 'string' && note !== '' ? literal(note) : say('devices.deviceSearchSheet.locked') };
  }
  return { state: 'idle', detail: pill.detail };
}

// Centres of the ring, the dock and the pills for a radar W px wide; dock: 'docked', 'more' or null.
export function radarLayout(width, count, dock = null) {
  const W = Math.max(0, Number(width) || 0);
  const mid = W / 2;
  if (W >= WIDE_FROM) {
    const rows = [150, 150, 74, 74, 226, 226];
    const pills = Array.from({ length: Math.min(count, PILL_PLACES) }, (_, i) => ({
      x: i % 2 === 0 ? mid - 238 : mid + 238,
      y: rows[i],
    }));
    return { wide: true, ring: { x: mid, y: 150 }, dock: { x: mid, y: 308 }, pills, pillWidth: 220, height: 342 };
  }
  const P = Math.min(220, (W - 16) / 2);
  const y0 = dock === null ? 274 : 350;
  const pills = Array.from({ length: count }, (_, i) => {
    const lastOfOdd = count % 2 === 1 && i === count - 1;
    const x = lastOfOdd ? mid : i % 2 === 0 ? mid - (P / 2 + 8) : mid + (P / 2 + 8);
    return { x, y: y0 + 76 * Math.floor(i / 2) };
  });
  const lastY = pills.length > 0 ? pills.at(-1).y : 274;
  return { wide: false, ring: { x: mid, y: 116 }, dock: { x: mid, y: 274 }, pills, pillWidth: P, height: lastY + 34 };
}

const live = (held) => held === null || held === 'connected';
const known = (value) => typeof value === 'number' && Number.isFinite(value);

// The ring: fill (0..1), dash offset, number, crank period in s (null: still) and caption.
export function powerRing({ trainer = null, heldState = null, reading = null, ftpW = null }) {
  const ring = (fill, number, crankS, caption) => ({ fill, offset: RING_ARC * (1 - fill), number, crankS, caption: say(caption) });
  if (trainer === null) return ring(0, '–', null, 'onboarding.trainer.watts');
  if (heldState === 'looking') return ring(0, '–', null, 'shell.deviceCluster.looking');
  if (heldState === 'reconnecting') return ring(0, '–', null, 'rideReconnecting.reconnecting');
  if (known(reading?.power_w) && known(reading?.cadence_rpm)) {
    const ftp = Number(ftpW);
    const share = ftp > 0 ? reading.power_w / ftp : reading.power_w > 0 ? 1 : 0;
    const fill = Math.min(1, Math.max(0, share));
    return ring(fill, String(reading.power_w), reading.cadence_rpm > 0 ? 60 / reading.cadence_rpm : null, 'onboarding.trainer.watts');
  }
  return ring(1, '✓', READY_CRANK_S, 'onboarding.trainer.ready');
}

// The tiles under the radar: [{ role, label, shown, unit }]; the unit stands beside a number only.
export function roleTiles({ trainer = null, trainerHeld = null, reading = null, monitor = null, heartHeld = null, heartRate = null }) {
  const tile = (role, label, value, unit, waiting) => {
    const number = value !== null && value !== undefined;
    return { role, label: say(label), shown: number ? String(value) : waiting ? '–' : '✓', unit: number ? unit : '' };
  };
  const tiles = [];
  if (trainer !== null) {
    const waiting = trainerHeld === 'looking' || trainerHeld === 'reconnecting';
    const ringLive = live(trainerHeld) && known(reading?.power_w) && known(reading?.cadence_rpm);
    tiles.push(tile('power', 'shell.deviceCluster.power', ringLive ? reading.power_w : null, 'W', waiting));
    tiles.push(tile('resistance', 'shell.deviceCluster.resistance', null, '%', waiting));
    tiles.push(tile('cadence', 'shell.deviceCluster.cadence', ringLive ? reading.cadence_rpm : null, 'RPM', waiting));
  }
  if (monitor !== null) {
    const heartLive = live(heartHeld);
    tiles.push(tile('heart', 'onboarding.trainer.heart', heartLive && known(heartRate) ? heartRate : null, 'BPM', !heartLive));
  }
  return tiles;
}

// The line under the tiles, the first rule that applies.
export function hintLine({ override = null, kind, hasDevice = false, connected = false, otherTrainerHeard = false, searchedS = 0, pillCount = 0 }) {
  if (override !== null && override !== undefined) return literal(override);
  if (hasDevice) return say(connected ? 'devices.sonar.connected' : `devices.sonar.waiting_${kind}`);
  if (kind === 'trainer' && !otherTrainerHeard && searchedS >= NO_TRAINER_AFTER_S) {
    return say('screens.trainerReasons.no_trainer_found');
  }
  if (pillCount > 0) return say('devices.sonar.tap_yours');
  return say(`devices.sonar.listening_${kind}`);
}

// Whether a trainer list names a trainer other than the simulated one and the paired one.
export const hearsOtherTrainer = (devices, trainerId) =>
  (Array.isArray(devices) ? devices : []).some((entry) => entry?.id !== 'simulated' && entry?.id !== trainerId);

// A sideways shake by d px: the keyframes and their options for element.animate. It moves the
// element's own translate, so the transform that places it stays as it is.
export function shakeKeyframes(d) {
  const px = (x) => ({ translate: `${x}px 0` });
  return {
    keyframes: [px(0), px(-d), px(d), px(-Math.round(0.6 * d)), px(0)],
    options: { duration: 360 + 5 * d, easing: 'ease-out' },
  };
}
