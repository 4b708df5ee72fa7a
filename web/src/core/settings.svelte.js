// The rider's settings record: its fields, the repair of a stored record, the change report,
// the rider numbers exchanged with the core, and the store whose operations change it.

import { TUNE_NAMES, isTuneName } from '../music/catalogue.js';
import {
  PICK_FIELDS,
  QUALITY_PRESETS,
  STORE_DEFAULTS,
  fallbackPick,
  isGraphicsValue,
  isPhoneOrTablet,
  presetOf,
} from './graphics.js';
import { browserStorage, readItem, writeItem } from './storage.js';

export const SETTINGS_KEY = 'kestrun:settings';

export const KIT_SLOTS = Object.freeze(['jersey', 'shorts', 'sock', 'shoe', 'helmet', 'glasses', 'skin', 'frame', 'bike']);
export const LOOKS = Object.freeze(['dawn', 'midday', 'golden_hour', 'night']);
export const WEATHERS = Object.freeze(['clear', 'some_clouds', 'cloudy']);
export const INTERFACE_SIZES = Object.freeze(['small', 'medium', 'large']);
export const ROAD_AHEAD_KM = Object.freeze([1, 2, 3, 5]);
export const SCENES = Object.freeze([
  'welcome', 'signin', 'name', 'weight', 'ftp', 'hello', 'trainer',
  'goal-why', 'goal-event', 'goal-fit', 'goal-faster', 'goal-week', 'goal-ftp', 'goal-build',
]);
export const LOCAL_ACCOUNT = 'local';
const BIKE_SOUNDS = Object.freeze(['chain', 'stroke', 'freewheel']);
const WEEKDAYS = Object.freeze(['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday']);
const VOLUME_FIELDS = Object.freeze(['masterVolume', 'musicVolume', 'effectsVolume']);

export const DEFAULT_RIDER_MASS_KG = 75;
const DEFAULT_CDA = 0.32;
const DEFAULT_FTP_W = 150;

const isRecord = (value) => value !== null && typeof value === 'object';
const isPlainObject = (value) => isRecord(value) && !Array.isArray(value);
const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
const isPositive = (value) => isFiniteNumber(value) && value > 0;
const isBoolean = (value) => typeof value === 'boolean';
const isText = (value) => typeof value === 'string';
const isFilledText = (value) => isText(value) && value !== '';
const isIntegerIn = (value, low, high) => Number.isInteger(value) && value >= low && value <= high;
const isPositiveInteger = (value) => Number.isInteger(value) && value > 0;
const isFtp = (value) => isIntegerIn(value, 50, 1000);
const isVolume = (value) => isFiniteNumber(value) && value >= 0 && value <= 1;
const isVideoQuality = (value) => value === 'auto' || isIntegerIn(value, 144, 4320);
const isRiderName = (value) => isText(value) && value.trim() !== '';

const boolOr = (value, fallback) => (isBoolean(value) ? value : fallback);
const oneOf = (value, options, fallback) => (options.includes(value) ? value : fallback);

function clampDifficulty(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0.5;
  return Math.min(1, Math.max(0, value));
}

function unique(list) {
  return [...new Set(list)];
}

export function repairKitChoice(value) {
  if (!isPlainObject(value)) return {};
  const choice = {};
  for (const slot of KIT_SLOTS) if (isText(value[slot])) choice[slot] = value[slot];
  return choice;
}

export function repairTunesOff(value) {
  return Array.isArray(value) ? unique(value.filter(isTuneName)) : [];
}

function repairBikeSounds(value) {
  const stored = isPlainObject(value) ? value : {};
  return Object.fromEntries(BIKE_SOUNDS.map((key) => [key, boolOr(stored[key], true)]));
}

function repairFtpFrom(value) {
  if (!isPlainObject(value)) return null;
  const { rideId, protocol, startedAtUnixS } = value;
  if (!isFiniteNumber(rideId) || protocol !== 'ramp' || !isFiniteNumber(startedAtUnixS)) return null;
  return { rideId, protocol, startedAtUnixS };
}

const DRAFT_FIELDS = Object.freeze([
  ['why', (v) => ['event', 'fit', 'faster', 'none'].includes(v)],
  ['kind', (v) => ['gran_fondo', 'road_race', 'time_trial', 'gravel', 'hill_climb', 'triathlon', 'charity_ride'].includes(v)],
  ['eventDay', (v) => Number.isInteger(v) && v >= 0],
  ['start', (v) => ['new', 'now_and_then', 'most_weeks'].includes(v)],
  ['faster', (v) => ['more_power', 'climbing', 'sprint', 'road'].includes(v)],
  ['segmentId', isFilledText],
  ['targetS', (v) => Number.isInteger(v) && v >= 0],
  ['days', Array.isArray],
  ['usualMinutes', (v) => Number.isInteger(v) && v >= 0],
]);

function repairGoalDraft(value) {
  if (!isPlainObject(value)) return null;
  const draft = {};
  for (const [field, valid] of DRAFT_FIELDS) {
    if (!valid(value[field])) continue;
    draft[field] = field === 'days' ? WEEKDAYS.filter((day) => value.days.includes(day)) : value[field];
  }
  return Object.keys(draft).length > 0 ? draft : null;
}

function repairEntries(value, repairValue) {
  if (!isPlainObject(value)) return {};
  const repaired = {};
  for (const [key, entry] of Object.entries(value)) {
    if (key === '') continue;
    const kept = repairValue(entry);
    if (kept !== null) repaired[key] = kept;
  }
  return repaired;
}

export function setupDoneFrom(stored) {
  if (stored === null || stored === undefined) return false;
  if (isRecord(stored) && isBoolean(stored.setupDone)) return stored.setupDone;
  return true;
}

function randomUuid() {
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi?.randomUUID === 'function') return cryptoApi.randomUUID();
  const bytes = cryptoApi.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Field-by-field repair of whatever was stored; the result always has the 48 fields in their order.
export function validateSettings(stored, pick, { uuid = randomUuid, mobile = false } = {}) {
  const storedRecord = isRecord(stored);
  const s = storedRecord ? stored : {};
  const fallback = fallbackPick(mobile);
  const repair = !storedRecord && pick ? pick : fallback;
  const graphic = (field) => (isGraphicsValue(field, s[field]) ? s[field] : repair.detail[field]);
  const ftpValid = isFtp(s.ftpW);

  const details = Object.fromEntries(PICK_FIELDS.map((field) => [field, graphic(field)]));
  let graphicsChosen;
  if (storedRecord && Object.hasOwn(s, 'graphicsChosen')) graphicsChosen = boolOr(s.graphicsChosen, true);
  else graphicsChosen = storedRecord && PICK_FIELDS.some((field) => details[field] !== fallback.detail[field]);

  return {
    riderMassKg: isPositive(s.riderMassKg) ? s.riderMassKg : DEFAULT_RIDER_MASS_KG,
    bikeMassKg: isPositive(s.bikeMassKg) ? s.bikeMassKg : 8,
    cda: DEFAULT_CDA,
    ftpW: ftpValid ? s.ftpW : DEFAULT_FTP_W,
    ftpSetByRider: ftpValid && s.ftpSetByRider === true,
    difficulty: clampDifficulty(s.difficulty),
    roadAheadKm: oneOf(s.roadAheadKm, ROAD_AHEAD_KM, 2),
    videoQuality: isVideoQuality(s.videoQuality) ? s.videoQuality : 'auto',
    pictureFit: oneOf(s.pictureFit, ['fill', 'whole'], 'fill'),
    virtualGears: boolOr(s.virtualGears, true),
    gearHintShown: boolOr(s.gearHintShown, false),
    shifterHelpSeen: boolOr(s.shifterHelpSeen, false),
    tourSeen: boolOr(s.tourSeen, false),
    lookPin: oneOf(s.lookPin, LOOKS, null),
    glowEffects: boolOr(s.glowEffects, true),
    showDiagnostics: boolOr(s.showDiagnostics, false),
    showDraft: boolOr(s.showDraft, false),
    viewDistance: details.viewDistance,
    buildingDetail: details.buildingDetail,
    waterQuality: details.waterQuality,
    groundDetail: details.groundDetail,
    treeDetail: details.treeDetail,
    minimap: details.minimap,
    resolution: isGraphicsValue('resolution', s.resolution) ? s.resolution : repair.resolution,
    antialiasing: boolOr(s.antialiasing, true),
    graphicsChosen,
    weather: oneOf(s.weather, WEATHERS, 'some_clouds'),
    riderId: isFilledText(s.riderId) ? s.riderId : uuid(),
    riderName: isRiderName(s.riderName) ? s.riderName : 'Rider',
    ftpFrom: repairFtpFrom(s.ftpFrom),
    ftpSetAtUnixS: ftpValid && s.ftpSetByRider === true && isPositiveInteger(s.ftpSetAtUnixS) ? s.ftpSetAtUnixS : null,
    riderMassSetAtUnixS: isPositiveInteger(s.riderMassSetAtUnixS) ? s.riderMassSetAtUnixS : null,
    kitChoice: repairKitChoice(s.kitChoice),
    masterVolume: isVolume(s.masterVolume) ? s.masterVolume : 0.8,
    musicVolume: isVolume(s.musicVolume) ? s.musicVolume : 0.7,
    effectsVolume: isVolume(s.effectsVolume) ? s.effectsVolume : 0.8,
    musicBuildUp: boolOr(s.musicBuildUp, true),
    vibration: boolOr(s.vibration, true),
    tunesOff: repairTunesOff(s.tunesOff),
    bikeSounds: repairBikeSounds(s.bikeSounds),
    fullscreen: boolOr(s.fullscreen, true),
    interfaceSize: oneOf(s.interfaceSize, INTERFACE_SIZES, 'medium'),
    workoutRoadId: isFilledText(s.workoutRoadId) ? s.workoutRoadId : null,
    setupDone: setupDoneFrom(stored),
    onboardedAccounts: Array.isArray(s.onboardedAccounts) ? unique(s.onboardedAccounts.filter(isFilledText)) : [],
    onboardingReached: repairEntries(s.onboardingReached, (scene) => (SCENES.includes(scene) ? scene : null)),
    goalDrafts: repairEntries(s.goalDrafts, repairGoalDraft),
    lastRiderLevelShown: isIntegerIn(s.lastRiderLevelShown, 1, 50) ? s.lastRiderLevelShown : null,
  };
}

function readStored(storage) {
  const text = readItem(storage, SETTINGS_KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeSettings(storage, record) {
  writeItem(storage, SETTINGS_KEY, JSON.stringify(record));
}

export function loadSettings(storage, pick, options) {
  const record = validateSettings(readStored(storage), pick, options);
  writeSettings(storage, record);
  return record;
}

export function hasStoredSettings(storage = browserStorage) {
  return isRecord(readStored(storage));
}

export function storedInterfaceSize(storage = browserStorage) {
  const stored = readStored(storage);
  return isRecord(stored) ? oneOf(stored.interfaceSize, INTERFACE_SIZES, 'medium') : 'medium';
}

export function estimatedFtpW(riderMassKg) {
  return Math.min(1000, Math.max(50, Math.round(2 * riderMassKg)));
}

const VALUE_REPORTED = [
  'viewDistance', 'buildingDetail', 'treeDetail', 'groundDetail', 'waterQuality', 'resolution', 'antialiasing',
  'weather', 'lookPin', 'interfaceSize', 'glowEffects', 'minimap', 'fullscreen', 'virtualGears', 'musicBuildUp',
  'vibration', 'bikeSounds', 'showDiagnostics', 'showDraft', 'difficulty', 'roadAheadKm', 'videoQuality',
  'pictureFit', 'masterVolume', 'musicVolume', 'effectsVolume',
];
const CHANGE_REPORTED = ['riderMassKg', 'bikeMassKg', 'cda', 'ftpW', 'kitChoice', 'tunesOff', 'workoutRoadId'];
const NEVER_REPORTED = [
  'riderId', 'riderName', 'ftpSetByRider', 'ftpFrom', 'ftpSetAtUnixS', 'riderMassSetAtUnixS', 'setupDone',
  'onboardedAccounts', 'onboardingReached', 'goalDrafts', 'tourSeen', 'graphicsChosen', 'gearHintShown',
  'shifterHelpSeen', 'lastRiderLevelShown',
];

export const REPORT_POLICY = Object.freeze(
  Object.fromEntries([
    ...VALUE_REPORTED.map((field) => [field, 'value']),
    ...CHANGE_REPORTED.map((field) => [field, 'changed']),
    ...NEVER_REPORTED.map((field) => [field, 'never']),
  ]),
);

export function reportValue(field, value) {
  if (field === 'lookPin') return value === null ? 'match-time' : String(value);
  if (field === 'difficulty') return Math.round(value * 100);
  if (VOLUME_FIELDS.includes(field)) return Math.round(value * 10) * 10;
  if (field === 'bikeSounds') {
    const on = BIKE_SOUNDS.filter((key) => value?.[key] === true);
    if (on.length === 0) return 'off';
    return on.length === BIKE_SOUNDS.length ? 'on' : on.join('+');
  }
  if (isBoolean(value)) return value ? 'on' : 'off';
  return String(value);
}

const jsonText = (value) => JSON.stringify(value === undefined ? null : value);

export function settingsChanges(before, after) {
  const changes = [];
  for (const [field, policy] of Object.entries(REPORT_POLICY)) {
    if (policy === 'never') continue;
    if (field === 'ftpW' && after?.ftpSetByRider === false) continue;
    const was = jsonText(before?.[field]);
    const now = jsonText(after?.[field]);
    if (was === now) continue;
    const entry = { setting: field, was, now };
    if (policy === 'value') entry.value = reportValue(field, after?.[field]);
    changes.push(entry);
  }
  return changes;
}

function massKnown(record) {
  return record.riderMassSetAtUnixS !== null || record.setupDone || record.riderMassKg !== DEFAULT_RIDER_MASS_KG;
}

export function machineNumbers(record) {
  const known = massKnown(record);
  return {
    ftp_w: record.ftpSetByRider ? record.ftpW : null,
    ftp_set_at: record.ftpSetByRider ? record.ftpSetAtUnixS : null,
    rider_kg: known ? record.riderMassKg : null,
    rider_kg_set_at: known ? record.riderMassSetAtUnixS : null,
  };
}

export function adoptedNumbers(answer) {
  const patch = {};
  if (!isRecord(answer)) return patch;
  if (isFtp(answer.ftp_w)) {
    patch.ftpW = answer.ftp_w;
    patch.ftpSetByRider = answer.ftp_source !== 'estimate';
    patch.ftpFrom = null;
    patch.ftpSetAtUnixS = answer.ftp_set_at ?? null;
  }
  if (isPositive(answer.rider_kg)) {
    patch.riderMassKg = answer.rider_kg;
    patch.riderMassSetAtUnixS = answer.rider_kg_set_at ?? null;
  }
  return patch;
}

// The wire form of the worn kit: every slot's item number, 0 for none.
export function emptyKit() {
  return Object.fromEntries(KIT_SLOTS.map((slot) => [slot, 0]));
}

const deepCopy = (value) => JSON.parse(JSON.stringify(value));

class SettingsStore {
  #record = $state.raw(null);
  #lastSaved;
  #quiet = false;
  #storage;
  #clock;
  #kitFromChoice;
  tracker;
  numbersSink;
  onPlayTune = null;
  onNextTune = null;

  constructor({ storage, clock, uuid, tracker, numbersSink, pick, mobile, kitFromChoice }) {
    this.#storage = storage;
    this.#clock = clock;
    this.#kitFromChoice = kitFromChoice;
    this.tracker = tracker;
    this.numbersSink = numbersSink;
    this.#record = loadSettings(storage, pick, { uuid, mobile });
    this.#lastSaved = deepCopy(this.#record);
  }

  get settings() {
    return this.#record;
  }

  get lastSaved() {
    return this.#lastSaved;
  }

  get rideSettings() {
    const s = this.#record;
    return {
      riderName: s.riderName,
      riderMassKg: s.riderMassKg,
      bikeMassKg: s.bikeMassKg,
      cda: s.cda,
      ftpW: s.ftpW,
      ftpSetByRider: s.ftpSetByRider,
      kit: this.#kitFromChoice(s.kitChoice),
      gears: { on: s.virtualGears, hint_shown: s.gearHintShown },
    };
  }

  #now() {
    return Math.floor(this.#clock() / 1000);
  }

  #tell(numbers) {
    this.numbersSink?.(numbers);
  }

  save(kind = 'rider') {
    writeSettings(this.#storage, this.#record);
    const before = this.#lastSaved;
    this.#lastSaved = deepCopy(this.#record);
    if (kind === 'rider' && !this.#quiet && this.tracker) {
      this.tracker.settingsChanged(settingsChanges(before, this.#lastSaved));
    }
  }

  #change(patch, kind = 'rider') {
    this.#record = { ...this.#record, ...patch };
    this.save(kind);
  }

  #setFlag(field, on) {
    if (isBoolean(on)) this.#change({ [field]: on });
  }

  setVirtualGears(on) { this.#setFlag('virtualGears', on); }
  setGlowEffects(on) { this.#setFlag('glowEffects', on); }
  setShowDiagnostics(on) { this.#setFlag('showDiagnostics', on); }
  setShowDraft(on) { this.#setFlag('showDraft', on); }
  setMusicBuildUp(on) { this.#setFlag('musicBuildUp', on); }
  setVibration(on) { this.#setFlag('vibration', on); }
  setFullscreen(on) { this.#setFlag('fullscreen', on); }
  setFtpSetByRider(on) { this.#setFlag('ftpSetByRider', on); }

  setFtpFrom(from) {
    this.#change({ ftpFrom: from });
  }

  setDifficulty(x) {
    this.#change({ difficulty: clampDifficulty(x) });
  }

  setRoadAheadKm(km) {
    if (ROAD_AHEAD_KM.includes(km)) this.#change({ roadAheadKm: km });
  }

  setVideoQuality(quality) {
    if (isVideoQuality(quality)) this.#change({ videoQuality: quality });
  }

  setPictureFit(fit) {
    if (fit === 'fill' || fit === 'whole') this.#change({ pictureFit: fit });
  }

  setMinimap(minimap) {
    if (isGraphicsValue('minimap', minimap)) this.#change({ minimap, graphicsChosen: true });
  }

  #setGraphic(field, value) {
    this.#change({ [field]: isGraphicsValue(field, value) ? value : STORE_DEFAULTS[field], graphicsChosen: true });
  }

  setViewDistance(value) { this.#setGraphic('viewDistance', value); }
  setBuildingDetail(value) { this.#setGraphic('buildingDetail', value); }
  setTreeDetail(value) { this.#setGraphic('treeDetail', value); }
  setGroundDetail(value) { this.#setGraphic('groundDetail', value); }
  setWaterQuality(value) { this.#setGraphic('waterQuality', value); }
  setResolution(value) { this.#setGraphic('resolution', value); }

  setAntialiasing(on) {
    if (isBoolean(on)) this.#change({ antialiasing: on, graphicsChosen: true });
  }

  setWeather(weather) {
    this.#change({ weather: oneOf(weather, WEATHERS, 'some_clouds') });
  }

  setLookPin(pin) {
    this.#change({ lookPin: oneOf(pin, LOOKS, null) });
  }

  setRiderName(name) {
    if (isRiderName(name)) this.#change({ riderName: name });
  }

  setRiderMassKg(kg, source = 'rider', tell = true) {
    if (!isPositive(kg)) return;
    const s = this.#record;
    if (kg === s.riderMassKg && s.riderMassSetAtUnixS !== null) return;
    const now = this.#now();
    this.#change({ riderMassKg: kg, riderMassSetAtUnixS: now });
    if (tell) this.#tell({ rider_kg: kg, source, set_at: now });
  }

  tellRiderMassKg(source = 'rider') {
    const s = this.#record;
    if (s.riderMassSetAtUnixS !== null) this.#tell({ rider_kg: s.riderMassKg, source, set_at: s.riderMassSetAtUnixS });
  }

  setBikeMassKg(kg) {
    if (isPositive(kg)) this.#change({ bikeMassKg: kg });
  }

  setFtpW(w, source = 'rider') {
    if (!isFtp(w)) return;
    const now = this.#now();
    this.#change({ ftpW: w, ftpFrom: null, ftpSetByRider: true, ftpSetAtUnixS: now });
    if (source !== null) this.#tell({ ftp_w: w, source, set_at: now });
  }

  estimateFtp(w) {
    const ftpW = isFtp(w) ? w : estimatedFtpW(this.#record.riderMassKg);
    this.#change({ ftpW, ftpSetByRider: false, ftpFrom: null, ftpSetAtUnixS: null });
  }

  knowFtp(w = this.#record.ftpW, source = 'rider', tell = true) {
    if (!isFtp(w)) return;
    const s = this.#record;
    const known = s.ftpSetByRider && s.ftpW === w;
    if (known) {
      this.save();
      return;
    }
    const now = this.#now();
    this.#change({ ftpW: w, ftpSetByRider: true, ftpFrom: null, ftpSetAtUnixS: now });
    if (tell) this.#tell({ ftp_w: w, source, set_at: now });
  }

  tellFtpW(source = 'rider') {
    const s = this.#record;
    if (s.ftpSetByRider && s.ftpSetAtUnixS !== null) this.#tell({ ftp_w: s.ftpW, source, set_at: s.ftpSetAtUnixS });
  }

  adoptAccountNumbers(numbers) {
    const patch = adoptedNumbers(numbers);
    if (Object.keys(patch).length > 0) this.#change(patch, 'app');
  }

  setLastRiderLevelShown(level) {
    if (isIntegerIn(level, 1, 50) && level > (this.#record.lastRiderLevelShown ?? 0)) {
      this.#change({ lastRiderLevelShown: level });
    }
  }

  markGearHintShown() {
    if (!this.#record.gearHintShown) this.#change({ gearHintShown: true });
  }

  markTourSeen() {
    if (!this.#record.tourSeen) this.#change({ tourSeen: true });
  }

  markShifterHelpSeen() {
    if (!this.#record.shifterHelpSeen) this.#change({ shifterHelpSeen: true });
  }

  setKitChoice(choice) {
    this.#change({ kitChoice: repairKitChoice(choice) });
  }

  setVolume(field, v) {
    if (VOLUME_FIELDS.includes(field) && isVolume(v)) this.#change({ [field]: v });
  }

  setTuneOn(name, on) {
    if (!isTuneName(name)) return;
    const rest = this.#record.tunesOff.filter((tune) => tune !== name);
    this.#change({ tunesOff: on === false ? [...rest, name] : rest });
  }

  setAllTunes(on) {
    this.#change({ tunesOff: on ? [] : [...TUNE_NAMES] });
  }

  playTune(name) {
    if (this.#record.tunesOff.includes(name)) this.setTuneOn(name, true);
    this.onPlayTune?.(name);
  }

  requestNextTune() {
    this.onNextTune?.();
  }

  setBikeSound(key, on) {
    if (BIKE_SOUNDS.includes(key) && isBoolean(on)) {
      this.#change({ bikeSounds: { ...this.#record.bikeSounds, [key]: on } });
    }
  }

  // Written at once but reported with the next save for the rider.
  setInterfaceSize(size) {
    if (!INTERFACE_SIZES.includes(size)) return;
    this.#record = { ...this.#record, interfaceSize: size };
    writeSettings(this.#storage, this.#record);
  }

  setWorkoutRoadId(id) {
    this.#change({ workoutRoadId: isFilledText(id) ? id : null });
  }

  finishSetup() {
    this.#change({ setupDone: true });
  }

  #bookkeeping(account) {
    const s = this.#record;
    const onboardedAccounts =
      account === LOCAL_ACCOUNT || s.onboardedAccounts.includes(account)
        ? s.onboardedAccounts
        : [...s.onboardedAccounts, account];
    const onboardingReached = { ...s.onboardingReached };
    delete onboardingReached[account];
    return { onboardedAccounts, onboardingReached };
  }

  finishOnboarding(account) {
    this.#change({ setupDone: true, ...this.#bookkeeping(account) });
  }

  adoptAccount(account) {
    this.#change(this.#bookkeeping(account), 'app');
  }

  reachScene(account, scene) {
    this.#change({ onboardingReached: { ...this.#record.onboardingReached, [account]: scene } });
  }

  keepGoalDraft(account, draft) {
    this.#change({ goalDrafts: { ...this.#record.goalDrafts, [account]: deepCopy(draft) } });
  }

  clearGoalDraft(account) {
    const goalDrafts = { ...this.#record.goalDrafts };
    delete goalDrafts[account];
    this.#change({ goalDrafts });
  }

  applyQualityPreset(name) {
    const values = QUALITY_PRESETS[name];
    if (!values) return;
    const was = presetOf(this.#record);
    this.#quiet = true;
    try {
      this.setViewDistance(values.viewDistance);
      this.setBuildingDetail(values.buildingDetail);
      this.setTreeDetail(values.treeDetail);
      this.setGroundDetail(values.groundDetail);
      this.setWaterQuality(values.waterQuality);
      this.setMinimap(values.minimap);
    } finally {
      this.#quiet = false;
    }
    this.tracker?.settingsChanged([{ setting: 'preset', was, now: name, value: name }]);
  }

  // A step of the automatic lowering: the page's own change, so graphicsChosen stays as it is.
  applyGraphicsCorrection(step) {
    const patch = {};
    for (const field of PICK_FIELDS) {
      const value = step?.detail?.[field];
      patch[field] = isGraphicsValue(field, value) ? value : STORE_DEFAULTS[field];
    }
    patch.resolution = isGraphicsValue('resolution', step?.resolution) ? step.resolution : STORE_DEFAULTS.resolution;
    this.#change(patch, 'app');
  }

  machineNumbers() {
    return machineNumbers(this.#record);
  }
}

// The settings store, with everything it touches handed in so that tests can stand in for it.
export function createSettingsStore({
  storage = browserStorage,
  clock = () => Date.now(),
  uuid = randomUuid,
  tracker = null,
  numbersSink = null,
  pick,
  mobile = isPhoneOrTablet(),
  kitFromChoice = emptyKit,
} = {}) {
  return new SettingsStore({ storage, clock, uuid, tracker, numbersSink, pick, mobile, kitFromChoice });
}

