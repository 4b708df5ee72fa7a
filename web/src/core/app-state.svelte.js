// The page's one reactive state record, handed to every screen, room and dialog: the screen, the
// session, the devices, the ride and its loading, the dialogs, around the settings store.

import { readItem, writeItem, browserStorage } from './storage.js';
import { stillScenery, usageKeyOf } from './gate.js';
import { groundFraction, mapFraction } from './ride.js';

export const HEALTH_NOTICE_KEY = 'kestrun:health-notice';

const initialLoading = () => ({ kind: 'boot', phase: 'loading', built: 0, wanted: 0, fraction: 0 });

export function isFtpTestWorkout(workout) {
  if (workout === null || typeof workout !== 'object') return false;
  return workout.ftp_test === true || workout.ftp_test === 'ramp' || workout.kind === 'ftp_test' || workout.id === 'builtin:ftp-ramp-test';
}

export class AppState {
  // Screen and navigation
  #screen = $state('hub');
  progressFrom = $state('rides');
  openRideId = $state(null);
  openRideUid = $state(null);
  rideSheetOpen = $state(false);
  settingsCategoryOpened = $state(false);
  hubKind = $state('free');
  hubChoice = $state({ free: null, workout: null, group: null });
  workoutChoice = $state(null);
  kitFocus = $state(null);
  ridesPeriod = $state('all');
  routeEditorAvailable = $state(false);
  afterSetup = $state(null);

  loading = $state(initialLoading());

  // Session and identity
  session = $state(null);
  liveRoadIds = $state(null);
  identity = $state({ state: 'local' });
  welcomeBack = $state(null);
  lastWelcomeId = 0;

  // Devices
  connectedTrainer = $state(null);
  trainerHeldState = $state(null);
  pairedHeartRateMonitor = $state(null);
  heartRateHeldState = $state(null);
  pairedShifter = $state(null);
  shifterHelpOpen = $state(false);
  devicesBeforeRide = $state(false);
  notRemembered = $state(null);
  deviceChanges = 0;
  shifterChosen = null;

  // Ride
  rideStatus = $state('idle');
  rideFailure = $state(null);
  selectedRoute = $state(null);
  rideRoute = $state.raw(null);
  pacerId = $state(null);
  pacers = $state([]);
  workout = $state(null);
  // The start-ride answer marks an admin, who may observe every rider.
  admin = $state(false);
  summary = $state(null);
  samples = $state.raw([]);
  blocks = $state.raw([]);
  rideId = $state(null);
  ftpTestResult = $state(null);
  powerBests = $state(null);
  segmentTimes = $state.raw([]);
  rideStartedAtUnixS = $state(null);
  towLeaderName = $state(null);
  lastCredits = $state(null);
  riderFlipbook = $state.raw(null);
  rideLoadFrom = 'roads';

  // Update
  updateState = $state({ state: 'idle' });
  updateRequired = $state(null);

  // Dialogs and notices
  pageLost = $state(false);
  quitAsked = $state(false);
  healthNoticeAccepted = $state(false);
  healthNoticeOpen = $state(false);

  // Onboarding and goals
  onboardingScenes = $state([]);
  onboardingMusic = $state(null);
  goalChapterRequests = $state(0);
  goalChapterClosed = $state(0);

  // Backdrop and hub readiness
  stillRouteId = $state(null);
  stillHoverRouteId = $state(null);
  stillLight = $state(null);
  stillPainted = $state(false);
  boardSettled = $state(false);
  summaryScenery = $state(null);
  summaryStillShort = $state(false);

  // Kept for the rooms
  itemsStatus = $state(null);
  playingTune = $state(null);
  roadChosen = $state(false);

  #store;
  #storage;
  #clock;
  #noticeWaiting = null;
  #trainerWaiting = null;
  usage = null;
  bridge;
  desktop;

  constructor({ store, storage = browserStorage, clock = () => Date.now(), bridge = false, desktop = false }) {
    this.#store = store;
    this.#storage = storage;
    this.#clock = clock;
    this.bridge = bridge;
    this.desktop = desktop;
    this.healthNoticeAccepted = readItem(storage, HEALTH_NOTICE_KEY) === 'accepted';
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

  get screen() {
    return this.#screen;
  }

  set screen(next) {
    if (next !== this.#screen) {
      this.roadChosen = false;
      // The shifter help belongs to the room it was opened in.
      this.shifterHelpOpen = false;
    }
    this.#screen = next;
  }

  get rideTrainerId() {
    return this.connectedTrainer?.id ?? 'simulated';
  }

  get stillScenery() {
    return stillScenery(this);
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

  chooseRoad() {
    this.roadChosen = true;
  }

  // A hovered road shows in the background for as long as the pointer stays; null ends it.
  steerStill(id) {
    this.stillHoverRouteId = id ?? null;
  }

  requireUpdate(message) {
    this.updateRequired = { message };
    this.screen = 'update';
  }

  applyUpdateState(state) {
    if (state !== null && typeof state === 'object' && typeof state.state === 'string') this.updateState = state;
  }

  openProgress(from = 'rides') {
    this.progressFrom = from;
    this.screen = 'progress';
  }

  closeProgress() {
    this.screen = this.progressFrom;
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

  openGoalChapter() {
    this.goalChapterRequests += 1;
  }

  adoptAccountNumbers(reply) {
    this.#store.adoptAccountNumbers(reply);
  }

  applyGraphicsCorrection(step) {
    this.#store.applyGraphicsCorrection(step);
  }

  // Ride gates: the health notice, then a trainer; each holds at most one waiting start.
  beforeRiding(go) {
    const trainerStep = () => {
      if (this.connectedTrainer !== null) {
        go();
        return;
      }
      this.#trainerWaiting = go;
      this.devicesBeforeRide = true;
    };
    if (this.healthNoticeAccepted) {
      trainerStep();
      return;
    }
    this.#noticeWaiting = trainerStep;
    this.healthNoticeOpen = true;
  }

  acceptHealthNotice() {
    writeItem(this.#storage, HEALTH_NOTICE_KEY, 'accepted');
    this.healthNoticeAccepted = true;
    this.healthNoticeOpen = false;
    const waiting = this.#noticeWaiting;
    this.#noticeWaiting = null;
    waiting?.();
  }

  dismissHealthNotice() {
    this.healthNoticeOpen = false;
    this.#noticeWaiting = null;
  }

  closeDevicesBeforeRide() {
    this.devicesBeforeRide = false;
    this.#trainerWaiting = null;
  }

  #trainerArrived() {
    const waiting = this.#trainerWaiting;
    if (waiting === null || this.connectedTrainer === null) return;
    this.closeDevicesBeforeRide();
    waiting();
  }

  // Ride lifecycle
  beginRideLoad(name, from = 'roads', roadId = null) {
    this.rideFailure = null;
    this.rideLoadFrom = from;
    this.loading = { kind: 'ride', phase: 'starting', built: 0, wanted: 0, fraction: 0, road: name, roadId };
  }

  #clearRide() {
    this.selectedRoute = null;
    this.rideRoute = null;
    this.pacerId = null;
    this.pacers = [];
    this.workout = null;
    this.admin = false;
    this.rideStartedAtUnixS = null;
  }

  #loadingDone() {
    if (this.loading.phase !== 'done') this.loading = { ...this.loading, phase: 'done' };
  }

  chooseRoute(route, profile, pacerId = null, pacers = [], workout = null) {
    if (this.loading.kind === 'ride' && this.loading.phase === 'starting') {
      this.loading = { ...this.loading, phase: 'loading' };
    }
    this.selectedRoute = route;
    this.rideRoute = profile;
    this.pacerId = pacerId;
    this.pacers = pacers;
    this.workout = workout;
    this.rideStartedAtUnixS = Math.floor(this.#clock() / 1000);
    this.rideStatus = 'riding';
    this.screen = 'ride';
  }

  finishLoading(kind) {
    if (kind !== this.loading.kind || this.loading.phase === 'done') return;
    this.#loadingDone();
    if (kind !== 'ride') return;
    this.usage?.rideStarted({
      road: usageKeyOf(this.selectedRoute?.id),
      kind: this.workout ? 'workout' : this.pacerId !== null ? 'group' : 'free',
      ftpTest: isFtpTestWorkout(this.workout),
      trainer: this.rideTrainerId === 'simulated' ? 'simulated' : 'real',
      gears: this.settings.virtualGears ? 'on' : 'off',
    });
  }

  failRideLoad(failure, from = this.rideLoadFrom) {
    this.usage?.rideEnded('failed');
    this.rideFailure = failure ?? null;
    this.#loadingDone();
    this.screen = from;
    this.rideStatus = 'idle';
    this.#clearRide();
  }

  finishRide(summary, samples = [], rideId = null, blocks = [], ftpTestResult = null, powerBests = null, segmentTimes = []) {
    this.rideStatus = 'finished';
    const minutes = Math.round((Number(summary?.duration_s) || 0) / 60);
    this.usage?.rideEnded('finished', minutes);
    this.summary = summary;
    this.samples = samples;
    this.rideId = rideId;
    this.blocks = blocks;
    this.ftpTestResult = ftpTestResult;
    this.powerBests = powerBests;
    this.segmentTimes = segmentTimes;
    this.screen = 'summary';
    this.#loadingDone();
  }

  reset() {
    this.screen = 'hub';
    this.towLeaderName = null;
    this.#clearRide();
    this.summary = null;
    this.samples = [];
    this.rideId = null;
    this.blocks = [];
    this.ftpTestResult = null;
    this.powerBests = null;
    this.segmentTimes = [];
    this.rideStatus = 'idle';
    this.#loadingDone();
  }

  // A draft ride of the route editor ends back in the editor, with no summary.
  leaveDraftRide() {
    this.usage?.rideEnded('finished');
    this.reset();
    this.screen = 'route-editor';
  }

  noteGroundProgress(built, wanted, kind) {
    const l = this.loading;
    if (kind !== l.kind || ['done', 'starting', 'preparing'].includes(l.phase)) return;
    const fraction = groundFraction(l.fraction, built, wanted, l.mapPictures ?? 0);
    this.loading = { ...l, phase: 'grounding', built, wanted, fraction };
  }

  planMapPreparation(count, kind) {
    const l = this.loading;
    if (kind !== l.kind || l.phase === 'done' || l.phase === 'starting') return;
    this.loading = { ...l, mapPictures: count };
  }

  notePreparingMap(done, total, kind) {
    const l = this.loading;
    if (kind !== l.kind || l.phase === 'done' || l.phase === 'starting') return;
    this.loading = { ...l, phase: 'preparing', built: done, wanted: total, fraction: mapFraction(l.fraction, done, total) };
  }

  // Devices: every change counts, so that an older held_devices answer can be told apart.
  connectTrainer(trainer) {
    this.deviceChanges += 1;
    this.connectedTrainer = trainer;
    this.#trainerArrived();
  }

  disconnectTrainer() {
    this.deviceChanges += 1;
    this.connectedTrainer = null;
    this.trainerHeldState = null;
  }

  applyHeldTrainer(view) {
    this.deviceChanges += 1;
    if (view === null || typeof view !== 'object') {
      this.connectedTrainer = null;
      this.trainerHeldState = null;
      return;
    }
    const kept = this.connectedTrainer?.id === view.id ? this.connectedTrainer : {};
    this.connectedTrainer = { ...kept, id: view.id, name: view.name, capabilities: view.capabilities };
    this.trainerHeldState = view.state ?? null;
    this.#trainerArrived();
  }

  pairHeartRateMonitor(monitor) {
    this.deviceChanges += 1;
    this.pairedHeartRateMonitor = monitor;
  }

  unpairHeartRateMonitor() {
    this.deviceChanges += 1;
    this.pairedHeartRateMonitor = null;
    this.heartRateHeldState = null;
  }

  applyHeldHeartRateMonitor(view) {
    this.deviceChanges += 1;
    if (view === null || typeof view !== 'object') {
      this.pairedHeartRateMonitor = null;
      this.heartRateHeldState = null;
      return;
    }
    const kept = this.pairedHeartRateMonitor?.id === view.id ? this.pairedHeartRateMonitor : {};
    this.pairedHeartRateMonitor = { ...kept, id: view.id, name: view.name };
    this.heartRateHeldState = view.state ?? null;
  }

  applyHeldShifter(view) {
    this.deviceChanges += 1;
    this.pairedShifter = view ?? null;
    if (view && view.id === this.shifterChosen && view.state === 'connected') {
      this.shifterChosen = null;
      if (!this.settings.shifterHelpSeen) {
        this.shifterHelpOpen = true;
        this.#store.markShifterHelpSeen();
      }
    }
  }

  choosingShifter(id) {
    this.shifterChosen = id;
  }

  shifterNotChosen() {
    this.shifterChosen = null;
  }

  openShifterHelp() {
    this.shifterHelpOpen = true;
  }

  closeShifterHelp() {
    this.shifterHelpOpen = false;
  }

  heldDevicesAsked() {
    return this.deviceChanges;
  }

  applyHeldDevices(reply, asked) {
    if (asked !== undefined && asked !== this.deviceChanges) return;
    this.applyHeldTrainer(reply?.trainer ?? null);
    this.applyHeldHeartRateMonitor(reply?.heart_rate_monitor ?? null);
    this.applyHeldShifter(reply?.shifter ?? null);
  }
}
