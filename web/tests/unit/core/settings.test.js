import { describe, expect, it, vi } from 'vitest';
import { TUNE_NAMES } from '../../../src/music/catalogue.js';
import { QUALITY_PRESETS, fallbackPick, pickOf } from '../../../src/core/graphics.js';
import {
  SETTINGS_KEY,
  adoptedNumbers,
  createSettingsStore,
  hasStoredSettings,
  loadSettings,
  machineNumbers,
  reportValue,
  settingsChanges,
  storedInterfaceSize,
  validateSettings,
} from '../../../src/core/settings.svelte.js';

const FIELDS = [
  'riderMassKg', 'bikeMassKg', 'cda', 'ftpW', 'ftpSetByRider', 'difficulty', 'roadAheadKm', 'videoQuality',
  'pictureFit', 'virtualGears', 'gearHintShown', 'shifterHelpSeen', 'tourSeen', 'lookPin', 'glowEffects',
  'showDiagnostics', 'showDraft', 'viewDistance', 'buildingDetail', 'waterQuality', 'groundDetail', 'treeDetail',
  'minimap', 'resolution', 'antialiasing', 'graphicsChosen', 'weather', 'riderId', 'riderName', 'ftpFrom',
  'ftpSetAtUnixS', 'riderMassSetAtUnixS', 'kitChoice', 'masterVolume', 'musicVolume', 'effectsVolume',
  'musicBuildUp', 'vibration', 'tunesOff', 'bikeSounds', 'fullscreen', 'interfaceSize', 'workoutRoadId',
  'setupDone', 'onboardedAccounts', 'onboardingReached', 'goalDrafts', 'lastRiderLevelShown',
];

const uuid = () => 'a3bb189e-8bf9-4888-9912-ace4e6543002';
const SEED = pickOf('best', '100');
const NOW_MS = 1_700_000_000_900;

function memoryStorage(text) {
  const items = new Map(text === undefined ? [] : [[SETTINGS_KEY, text]]);
  return { items, getItem: (key) => items.get(key) ?? null, setItem: (key, value) => items.set(key, String(value)) };
}

const refusingStorage = {
  getItem() {
    throw new DOMException('refused', 'SecurityError');
  },
  setItem() {
    throw new DOMException('refused', 'SecurityError');
  },
};

function graphicsOf(record) {
  const { viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap } = record;
  return { detail: { viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap }, resolution: record.resolution };
}

const defaults = validateSettings(null, undefined, { uuid });

describe('validateSettings', () => {
  it('gives the 48 fields in their order, with the defaults for nothing stored', () => {
    expect(Object.keys(defaults)).toEqual(FIELDS);
    expect(defaults).toMatchObject({
      riderMassKg: 75, bikeMassKg: 8, cda: 0.32, ftpW: 150, ftpSetByRider: false, difficulty: 0.5, roadAheadKm: 2,
      videoQuality: 'auto', pictureFit: 'fill', weather: 'some_clouds', riderId: uuid(), riderName: 'Rider',
      masterVolume: 0.8, musicVolume: 0.7, effectsVolume: 0.8, tunesOff: [], kitChoice: {},
      bikeSounds: { chain: true, stroke: true, freewheel: true }, interfaceSize: 'medium', setupDone: false,
      graphicsChosen: false, lastRiderLevelShown: null,
    });
  });

  // [stored, pick, what the repaired record must hold]
  it.each([
    ['nothing stored', null, SEED, { setupDone: false, graphicsChosen: false, ...SEED.detail, resolution: '100' }],
    [
      'mass -3 and setup not done',
      { riderMassKg: -3, setupDone: false },
      SEED,
      { ...defaults, riderId: uuid(), riderMassKg: 75, setupDone: false, graphicsChosen: false },
    ],
    ['an empty object', {}, SEED, { setupDone: true, graphicsChosen: false, ...fallbackPick().detail }],
    ['the number 5', 5, SEED, { ...defaults, setupDone: true, graphicsChosen: false, ...SEED.detail }],
    [
      'ftpW 1001 set by the rider',
      { ftpW: 1001, ftpSetByRider: true, ftpSetAtUnixS: 1_690_000_000 },
      undefined,
      { ftpW: 150, ftpSetByRider: false, ftpSetAtUnixS: null },
    ],
    ['a valid FTP set by the rider', { ftpW: 240, ftpSetByRider: true, ftpSetAtUnixS: 1_690_000_000 }, undefined, { ftpW: 240, ftpSetByRider: true, ftpSetAtUnixS: 1_690_000_000 }],
    ['difficulty 7', { difficulty: 7 }, undefined, { difficulty: 1 }],
    ['difficulty as text', { difficulty: '0.3' }, undefined, { difficulty: 0.5 }],
    ['cda 0.25', { cda: 0.25 }, undefined, { cda: 0.32 }],
    ['tunesOff with a duplicate and a stranger', { tunesOff: ['Drive', 7, 'Drive', 'Nope'] }, undefined, { tunesOff: ['Drive'] }],
    ['bikeSounds with chain off and an extra member', { bikeSounds: { chain: false, horn: true } }, undefined, { bikeSounds: { chain: false, stroke: true, freewheel: true } }],
    ['no graphicsChosen and balanced values', { ...QUALITY_PRESETS.balanced }, undefined, { graphicsChosen: false }],
    ['no graphicsChosen and tree detail high', { ...QUALITY_PRESETS.balanced, treeDetail: 'high' }, undefined, { graphicsChosen: true, treeDetail: 'high' }],
    ['graphicsChosen that is no boolean', { graphicsChosen: 'yes' }, undefined, { graphicsChosen: true }],
    ['an unknown graphics value', { waterQuality: 'ultra', resolution: 100 }, SEED, { waterQuality: 'medium', resolution: '100' }],
    ['kitChoice with foreign slots', { kitChoice: { helmet: 'h2', wings: 'w', jersey: 3, bike: 'b1' } }, undefined, { kitChoice: { helmet: 'h2', bike: 'b1' } }],
    ['kitChoice as a list', { kitChoice: ['h2'] }, undefined, { kitChoice: {} }],
    ['a blank rider name', { riderName: '   ' }, undefined, { riderName: 'Rider' }],
    ['a name with spaces around', { riderName: ' Ana ' }, undefined, { riderName: ' Ana ' }],
    ['a video height of 100', { videoQuality: 100 }, undefined, { videoQuality: 'auto' }],
    ['ftpFrom with an extra member', { ftpFrom: { rideId: 4, protocol: 'ramp', startedAtUnixS: 9, x: 1 } }, undefined, { ftpFrom: { rideId: 4, protocol: 'ramp', startedAtUnixS: 9 } }],
    ['ftpFrom of another protocol', { ftpFrom: { rideId: 4, protocol: 'step', startedAtUnixS: 9 } }, undefined, { ftpFrom: null }],
    ['onboarding entries of all kinds', { onboardedAccounts: ['ana', '', 3, 'ana', 'bo'], onboardingReached: { ana: 'ftp', bo: 'nowhere', '': 'name' } }, undefined, { onboardedAccounts: ['ana', 'bo'], onboardingReached: { ana: 'ftp' } }],
    [
      'goal drafts with bad fields',
      { goalDrafts: { ana: { why: 'event', days: ['sunday', 'monday', 'funday', 'monday'], targetS: -1 }, bo: { why: 'bored' }, '': { why: 'fit' } } },
      undefined,
      { goalDrafts: { ana: { why: 'event', days: ['monday', 'sunday'] } } },
    ],
    ['a level of 51', { lastRiderLevelShown: 51 }, undefined, { lastRiderLevelShown: null }],
  ])('%s', (_, stored, pick, expected) => {
    const record = validateSettings(stored, pick, { uuid });
    expect(Object.keys(record)).toEqual(FIELDS);
    expect(record).toMatchObject(expected);
  });

  it('on a phone repairs graphics from the near-sighted fallback', () => {
    expect(validateSettings({ viewDistance: 'x' }, undefined, { uuid, mobile: true }).viewDistance).toBe('near');
  });
});

describe('stored record', () => {
  it.each([
    [undefined, false],
    ['{', false],
    ['null', false],
    ['5', false],
    ['"text"', false],
    ['[]', true],
    ['{}', true],
  ])('%j counts as stored settings: %s', (text, stored) => {
    expect(hasStoredSettings(memoryStorage(text))).toBe(stored);
  });

  it.each([
    [undefined, 'medium'],
    ['{"interfaceSize":"large"}', 'large'],
    ['{"interfaceSize":"huge"}', 'medium'],
    ['not json', 'medium'],
  ])('%j gives the interface size %s', (text, size) => {
    expect(storedInterfaceSize(memoryStorage(text))).toBe(size);
  });

  it('a storage that throws reads as nothing stored and drops writes', () => {
    expect(hasStoredSettings(refusingStorage)).toBe(false);
    expect(storedInterfaceSize(refusingStorage)).toBe('medium');
    const record = loadSettings(refusingStorage, SEED, { uuid });
    expect(record).toMatchObject({ setupDone: false, ...SEED.detail });
  });

  it('loading writes the repaired record back at once, over text that did not parse', () => {
    const storage = memoryStorage('{not json');
    const record = loadSettings(storage, undefined, { uuid });
    expect(JSON.parse(storage.items.get(SETTINGS_KEY))).toEqual(record);
  });
});

function store(stored, extra = {}) {
  const storage = memoryStorage(stored === undefined ? undefined : JSON.stringify(stored));
  const tracker = { settingsChanged: vi.fn() };
  const numbersSink = vi.fn();
  const s = createSettingsStore({ storage, clock: () => NOW_MS, uuid, tracker, numbersSink, mobile: false, ...extra });
  const reported = () => tracker.settingsChanged.mock.calls.flatMap(([changes]) => changes);
  const saved = () => JSON.parse(storage.items.get(SETTINGS_KEY));
  return { s, storage, tracker, numbersSink, reported, saved };
}

describe('the settings store', () => {
  it('setRiderMassKg(75) on a mass never set stores it with a time and sends it once', () => {
    const { s, numbersSink, saved } = store({ setupDone: true });
    s.setRiderMassKg(75);
    s.setRiderMassKg(75);
    expect(numbersSink.mock.calls).toEqual([[{ rider_kg: 75, source: 'rider', set_at: 1_700_000_000 }]]);
    expect(saved()).toMatchObject({ riderMassKg: 75, riderMassSetAtUnixS: 1_700_000_000 });
  });

  it('knowFtp twice keeps the first time and sends once', () => {
    let clock = NOW_MS;
    const { s, numbersSink } = store({}, { clock: () => clock });
    s.knowFtp(230, 'onboarding');
    clock += 60_000;
    s.knowFtp(230, 'onboarding');
    expect(s.settings).toMatchObject({ ftpW: 230, ftpSetByRider: true, ftpSetAtUnixS: 1_700_000_000 });
    expect(numbersSink.mock.calls).toEqual([[{ ftp_w: 230, source: 'onboarding', set_at: 1_700_000_000 }]]);
  });

  it.each([
    [(s) => s.setFtpW(1001), []],
    [(s) => s.setFtpW(250.5), []],
    [(s) => s.setFtpW(250, null), []],
    [(s) => s.setFtpW(250, 'test'), [{ ftp_w: 250, source: 'test', set_at: 1_700_000_000 }]],
    [(s) => s.setRiderMassKg(-1), []],
    [(s) => s.setRiderMassKg(68, 'rider', false), []],
    [(s) => s.estimateFtp(), []],
  ])('%s hands the numbers sink %j', (operation, sent) => {
    const { s, numbersSink } = store({});
    operation(s);
    expect(numbersSink.mock.calls.map(([numbers]) => numbers)).toEqual(sent);
  });

  it('estimates the FTP from the mass and forgets who set it', () => {
    const { s } = store({ riderMassKg: 81.4, ftpW: 300, ftpSetByRider: true, ftpSetAtUnixS: 5 });
    s.estimateFtp();
    expect(s.settings).toMatchObject({ ftpW: 163, ftpSetByRider: false, ftpSetAtUnixS: null, ftpFrom: null });
  });

  it('reports a master volume of 0.46 as 50', () => {
    const { s, reported } = store({});
    s.setVolume('masterVolume', 0.46);
    s.setVolume('masterVolume', 1.2);
    expect(reported()).toEqual([{ setting: 'masterVolume', was: '0.8', now: '0.46', value: 50 }]);
  });

  it('a preset reports one "preset" entry and none for its six fields', () => {
    const { s, reported } = store({});
    s.applyQualityPreset('best');
    expect(graphicsOf(s.settings).detail).toEqual(QUALITY_PRESETS.best);
    expect(s.settings.graphicsChosen).toBe(true);
    expect(reported()).toEqual([{ setting: 'preset', was: 'balanced', now: 'best', value: 'best' }]);
  });

  it('an interface size is written at once and reported with the next save for the rider', () => {
    const { s, reported, saved } = store({});
    s.setInterfaceSize('large');
    expect(saved().interfaceSize).toBe('large');
    expect(reported()).toEqual([]);
    s.setWeather('cloudy');
    expect(reported().map((entry) => [entry.setting, entry.value])).toEqual([
      ['weather', 'cloudy'],
      ['interfaceSize', 'large'],
    ]);
  });

  it('a graphics correction saves for the app: invalid values take the defaults, nothing is reported', () => {
    const { s, reported, saved } = store({});
    s.applyGraphicsCorrection({ detail: { ...QUALITY_PRESETS.lightest, waterQuality: 'ultra' }, resolution: '60' });
    expect(saved()).toMatchObject({ ...QUALITY_PRESETS.lightest, waterQuality: 'medium', resolution: '100', graphicsChosen: false });
    expect(reported()).toEqual([]);
  });

  it.each([
    [(s) => s.setViewDistance('everywhere'), { viewDistance: 'far', graphicsChosen: true }],
    [(s) => s.setMinimap('globe'), { minimap: '3d', graphicsChosen: false }],
    [(s) => s.setResolution('75'), { resolution: '75', graphicsChosen: true }],
    [(s) => s.setLookPin('dusk'), { lookPin: null }],
    [(s) => s.setDifficulty(Number.NaN), { difficulty: 0.5 }],
    [(s) => s.setRoadAheadKm(4), { roadAheadKm: 2 }],
    [(s) => s.setRiderName('  '), { riderName: 'Rider' }],
    [(s) => s.setWorkoutRoadId(''), { workoutRoadId: null }],
    [(s) => s.setLastRiderLevelShown(0), { lastRiderLevelShown: null }],
  ])('%s leaves %j', (operation, expected) => {
    const { s } = store({ ...QUALITY_PRESETS.balanced, minimap: '3d' });
    operation(s);
    expect(s.settings).toMatchObject(expected);
  });

  it('switches tunes off at the end of the list and all of them in catalogue order', () => {
    const { s } = store({});
    s.setTuneOn('Rush', false);
    s.setTuneOn('Lift', false);
    s.setTuneOn('Rush', true);
    s.setTuneOn('Unknown', false);
    expect(s.settings.tunesOff).toEqual(['Lift']);
    s.setAllTunes(false);
    expect(s.settings.tunesOff).toEqual(TUNE_NAMES);
    const played = vi.fn();
    s.onPlayTune = played;
    s.playTune('Drive');
    expect(s.settings.tunesOff).not.toContain('Drive');
    expect(played).toHaveBeenCalledWith('Drive');
  });

  it('keeps the account bookkeeping of onboarding, and "local" out of the onboarded list', () => {
    const { s, reported } = store({});
    s.reachScene('ana', 'weight');
    s.finishOnboarding('ana');
    s.finishOnboarding('local');
    s.adoptAccount('bo');
    expect(s.settings).toMatchObject({ setupDone: true, onboardedAccounts: ['ana', 'bo'], onboardingReached: {} });
    expect(reported()).toEqual([]);
  });

  it('gives the ride start its settings with the kit from the injected converter', () => {
    const { s } = store({ riderName: 'Ana', virtualGears: false, kitChoice: { helmet: 'h2' } });
    expect(s.rideSettings).toEqual({
      riderName: 'Ana', riderMassKg: 75, bikeMassKg: 8, cda: 0.32, ftpW: 150, ftpSetByRider: false,
      kit: { jersey: 0, shorts: 0, sock: 0, shoe: 0, helmet: 0, glasses: 0, skin: 0, frame: 0, bike: 0 },
      gears: { on: false, hint_shown: false },
    });
    const custom = store({ kitChoice: { helmet: 'h2' } }, { kitFromChoice: (choice) => ({ helmet: choice.helmet }) });
    expect(custom.s.rideSettings.kit).toEqual({ helmet: 'h2' });
  });

  it('builds a first record from the seed and stores it; a throwing storage still gives defaults', () => {
    const { s, saved } = store(undefined, { pick: SEED });
    expect(saved()).toEqual(s.settings);
    expect(graphicsOf(s.settings)).toEqual(SEED);
    const refused = createSettingsStore({ storage: refusingStorage, uuid, mobile: false });
    expect(refused.settings).toMatchObject({ setupDone: false, riderMassKg: 75 });
    expect(() => refused.setWeather('clear')).not.toThrow();
  });
});

describe('change report', () => {
  it('leaves out fields never reported and an FTP the rider did not set', () => {
    const before = validateSettings({}, undefined, { uuid });
    const after = { ...before, riderId: 'other', tourSeen: true, ftpW: 210, kitChoice: { helmet: 'h' }, lookPin: 'night' };
    expect(settingsChanges(before, after)).toEqual([
      { setting: 'lookPin', was: 'null', now: '"night"', value: 'night' },
      { setting: 'kitChoice', was: '{}', now: '{"helmet":"h"}' },
    ]);
    expect(settingsChanges(before, { ...after, ftpSetByRider: true }).map((e) => e.setting)).toEqual(['lookPin', 'ftpW', 'kitChoice']);
  });

  it.each([
    ['lookPin', null, 'match-time'],
    ['difficulty', 0.456, 46],
    ['effectsVolume', 0.34, 30],
    ['bikeSounds', { chain: true, stroke: false, freewheel: true }, 'chain+freewheel'],
    ['bikeSounds', { chain: false, stroke: false, freewheel: false }, 'off'],
    ['bikeSounds', { chain: true, stroke: true, freewheel: true }, 'on'],
    ['glowEffects', false, 'off'],
    ['roadAheadKm', 5, '5'],
  ])('%s of %j is reported as %j', (field, value, expected) => {
    expect(reportValue(field, value)).toBe(expected);
  });
});

describe('rider numbers', () => {
  it.each([
    [null, { ftp_w: null, ftp_set_at: null, rider_kg: null, rider_kg_set_at: null }],
    [{}, { ftp_w: null, ftp_set_at: null, rider_kg: 75, rider_kg_set_at: null }],
    [{ setupDone: false, riderMassSetAtUnixS: 4 }, { ftp_w: null, ftp_set_at: null, rider_kg: 75, rider_kg_set_at: 4 }],
    [{ riderMassKg: 70, ftpW: 250, ftpSetByRider: true, ftpSetAtUnixS: 9 }, { ftp_w: 250, ftp_set_at: 9, rider_kg: 70, rider_kg_set_at: null }],
  ])('this machine with %j tells %j', (stored, numbers) => {
    expect(machineNumbers(validateSettings(stored, undefined, { uuid }))).toEqual(numbers);
  });

  it.each([
    [{ ftp_w: 260, ftp_source: 'rider', ftp_set_at: 7 }, { ftpW: 260, ftpSetByRider: true, ftpFrom: null, ftpSetAtUnixS: 7 }],
    [{ ftp_w: 260, ftp_source: 'estimate' }, { ftpW: 260, ftpSetByRider: false, ftpFrom: null, ftpSetAtUnixS: null }],
    [{ ftp_w: 20, rider_kg: 0 }, {}],
    [{ rider_kg: 71.5, rider_kg_set_at: 8 }, { riderMassKg: 71.5, riderMassSetAtUnixS: 8 }],
    [null, {}],
  ])('the account answer %j is adopted as %j', (answer, patch) => {
    expect(adoptedNumbers(answer)).toEqual(patch);
  });

  it('adopts account numbers for the app, and an empty answer changes nothing', () => {
    const { s, reported, storage } = store({});
    const before = storage.items.get(SETTINGS_KEY);
    s.adoptAccountNumbers({ ftp_w: 5 });
    expect(storage.items.get(SETTINGS_KEY)).toBe(before);
    s.adoptAccountNumbers({ ftp_w: 270, ftp_source: 'rider', ftp_set_at: 3 });
    expect(s.settings.ftpW).toBe(270);
    expect(reported()).toEqual([]);
  });
});
