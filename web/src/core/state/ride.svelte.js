// The ride: its loading, the chosen road, pacers and workout while it runs, and what it left when
// it finished (summary, samples, blocks, bests), with the steps that move it from one to the next.

import { usageKeyOf } from '../gate.js';
import { groundFraction, mapFraction } from '../ride.js';

const initialLoading = () => ({ kind: 'boot', phase: 'loading', built: 0, wanted: 0, fraction: 0 });

export function isFtpTestWorkout(workout) {
  if (workout === null || typeof workout !== 'object') return false;
  return workout.ftp_test === true || workout.ftp_test === 'ramp' || workout.kind === 'ftp_test' || workout.id === 'builtin:ftp-ramp-test';
}

export class Ride {
  loading = $state(initialLoading());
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
  #navigation;
  #devices;
  #store;
  #clock;

  constructor({ navigation, devices, store, clock = () => Date.now() }) {
    this.#navigation = navigation;
    this.#devices = devices;
    this.#store = store;
    this.#clock = clock;
  }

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
    this.#navigation.screen = 'ride';
  }

  finishLoading(kind) {
    if (kind !== this.loading.kind || this.loading.phase === 'done') return;
    this.#loadingDone();
    if (kind !== 'ride') return;
    this.#navigation.usage?.rideStarted({
      road: usageKeyOf(this.selectedRoute?.id),
      kind: this.workout ? 'workout' : this.pacerId !== null ? 'group' : 'free',
      ftpTest: isFtpTestWorkout(this.workout),
      trainer: this.#devices.rideTrainerId === 'simulated' ? 'simulated' : 'real',
      gears: this.#store.settings.virtualGears ? 'on' : 'off',
    });
  }

  failRideLoad(failure, from = this.rideLoadFrom) {
    this.#navigation.usage?.rideEnded('failed');
    this.rideFailure = failure ?? null;
    this.#loadingDone();
    this.#navigation.screen = from;
    this.rideStatus = 'idle';
    this.#clearRide();
  }

  finishRide(summary, samples = [], rideId = null, blocks = [], ftpTestResult = null, powerBests = null, segmentTimes = []) {
    this.rideStatus = 'finished';
    const minutes = Math.round((Number(summary?.duration_s) || 0) / 60);
    this.#navigation.usage?.rideEnded('finished', minutes);
    this.summary = summary;
    this.samples = samples;
    this.rideId = rideId;
    this.blocks = blocks;
    this.ftpTestResult = ftpTestResult;
    this.powerBests = powerBests;
    this.segmentTimes = segmentTimes;
    this.#navigation.screen = 'summary';
    this.#loadingDone();
  }

  reset() {
    this.#navigation.screen = 'hub';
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
    this.#navigation.usage?.rideEnded('finished');
    this.reset();
    this.#navigation.screen = 'route-editor';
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
}
