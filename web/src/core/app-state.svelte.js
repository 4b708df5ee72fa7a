// The page's state put together from its slices in state/ (navigation, account, devices, dialogs,
// ride, update, onboarding, backdrop, music) around the settings store. A room is handed the
// slices it reads; this whole record is for the frame and for the screens not yet given theirs,
// and reads and writes each field through to the slice that holds it.

import { browserStorage } from './storage.js';
import { Account } from './state/account.svelte.js';
import { Backdrop } from './state/backdrop.svelte.js';
import { Devices } from './state/devices.svelte.js';
import { Dialogs, HEALTH_NOTICE_KEY } from './state/dialogs.svelte.js';
import { Music } from './state/music.svelte.js';
import { Navigation } from './state/navigation.svelte.js';
import { Onboarding } from './state/onboarding.svelte.js';
import { Ride, isFtpTestWorkout } from './state/ride.svelte.js';
import { Update } from './state/update.svelte.js';

export { HEALTH_NOTICE_KEY, isFtpTestWorkout };

// Each slice's fields and steps, as this record passes them through.
const SLICES = {
  navigation: [
    'screen', 'progressFrom', 'openRideId', 'openRideUid', 'rideSheetOpen', 'settingsCategoryOpened', 'hubKind', 'hubChoice',
    'workoutChoice', 'kitFocus', 'ridesPeriod', 'routeEditorAvailable', 'afterSetup', 'roadChosen', 'usage', 'bridge', 'desktop',
    'chooseRoad', 'openProgress', 'closeProgress',
  ],
  account: ['session', 'liveRoadIds', 'identity', 'welcomeBack', 'lastWelcomeId', 'itemsStatus'],
  devices: [
    'connectedTrainer', 'trainerHeldState', 'pairedHeartRateMonitor', 'heartRateHeldState', 'pairedShifter', 'shifterHelpOpen',
    'notRemembered', 'deviceChanges', 'shifterChosen', 'rideTrainerId', 'connectTrainer', 'disconnectTrainer', 'applyHeldTrainer',
    'pairHeartRateMonitor', 'unpairHeartRateMonitor', 'applyHeldHeartRateMonitor', 'applyHeldShifter', 'choosingShifter',
    'shifterNotChosen', 'openShifterHelp', 'closeShifterHelp', 'heldDevicesAsked', 'applyHeldDevices',
  ],
  dialogs: [
    'pageLost', 'quitAsked', 'healthNoticeAccepted', 'healthNoticeOpen', 'devicesBeforeRide', 'beforeRiding', 'acceptHealthNotice',
    'dismissHealthNotice', 'closeDevicesBeforeRide',
  ],
  ride: [
    'loading', 'rideStatus', 'rideFailure', 'selectedRoute', 'rideRoute', 'pacerId', 'pacers', 'workout', 'admin', 'summary',
    'samples', 'blocks', 'rideId', 'ftpTestResult', 'powerBests', 'segmentTimes', 'rideStartedAtUnixS', 'towLeaderName',
    'lastCredits', 'riderFlipbook', 'rideLoadFrom', 'beginRideLoad', 'chooseRoute', 'finishLoading', 'failRideLoad',
    'finishRide', 'reset', 'leaveDraftRide', 'noteGroundProgress', 'planMapPreparation', 'notePreparingMap',
  ],
  update: ['updateState', 'updateRequired', 'requireUpdate', 'applyUpdateState'],
  onboarding: ['onboardingScenes', 'onboardingMusic', 'goalChapterRequests', 'goalChapterClosed', 'openGoalChapter'],
  backdrop: ['stillRouteId', 'stillHoverRouteId', 'stillLight', 'stillPainted', 'boardSettled', 'summaryScenery', 'summaryStillShort', 'stillScenery', 'steerStill'],
  music: ['playingTune'],
};

export class AppState {
  #store;

  constructor({ store, storage = browserStorage, clock = () => Date.now(), bridge = false, desktop = false }) {
    this.#store = store;
    this.navigation = new Navigation({ bridge, desktop });
    this.account = new Account();
    this.devices = new Devices({ store, navigation: this.navigation });
    this.dialogs = new Dialogs({ devices: this.devices, storage });
    this.ride = new Ride({ navigation: this.navigation, devices: this.devices, store, clock });
    this.update = new Update({ navigation: this.navigation });
    this.onboarding = new Onboarding();
    this.backdrop = new Backdrop({ account: this.account });
    this.music = new Music();
  }

  // The slices by name, to hand on to a screen.
  get slices() {
    return Object.fromEntries(Object.keys(SLICES).map((name) => [name, this[name]]));
  }

  get store() {
    return this.#store;
  }

  get settings() {
    return this.#store.settings;
  }

  get rideSettings() {
    return this.#store.rideSettings;
  }

  // The music hooks live on the store, which hands them on when a room asks for a tune.
  get onNextTune() {
    return this.#store.onNextTune;
  }

  set onNextTune(hook) {
    this.#store.onNextTune = hook;
  }

  get onPlayTune() {
    return this.#store.onPlayTune;
  }

  set onPlayTune(hook) {
    this.#store.onPlayTune = hook;
  }

  get numbersSink() {
    return this.#store.numbersSink;
  }

  set numbersSink(sink) {
    this.#store.numbersSink = sink;
  }

  finishSetup() {
    this.#store.finishSetup();
  }

  finishOnboarding(account) {
    this.#store.finishOnboarding(account);
  }

  adoptAccount(account) {
    this.#store.adoptAccount(account);
  }

  reachScene(account, scene) {
    this.#store.reachScene(account, scene);
  }

  adoptAccountNumbers(reply) {
    this.#store.adoptAccountNumbers(reply);
  }

  applyGraphicsCorrection(step) {
    this.#store.applyGraphicsCorrection(step);
  }
}

for (const [slice, names] of Object.entries(SLICES)) {
  for (const name of names) {
    Object.defineProperty(AppState.prototype, name, {
      get() {
        const value = this[slice][name];
        return typeof value === 'function' ? value.bind(this[slice]) : value;
      },
      set(value) {
        this[slice][name] = value;
      },
      configurable: true,
    });
  }
}
