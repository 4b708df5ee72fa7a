// The page's state put together from its slices in state/ (navigation, account, devices, dialogs,
// ride, update, onboarding, backdrop, music) around the settings store. The frame holds this record
// and hands each room and view the slices it reads; a field is read and written on its slice.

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

const SLICE_NAMES = ['navigation', 'account', 'devices', 'dialogs', 'ride', 'update', 'onboarding', 'backdrop', 'music'];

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
    return Object.fromEntries(SLICE_NAMES.map((name) => [name, this[name]]));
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
