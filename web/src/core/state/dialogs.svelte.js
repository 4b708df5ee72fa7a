// The page's dialogs and notices: the page lost, the quit question, and the gates before a ride
// (the health notice, then a trainer), each of which holds at most one waiting start.

import { readItem, writeItem, browserStorage } from '../storage.js';

export const HEALTH_NOTICE_KEY = 'kestrun:health-notice';

export class Dialogs {
  pageLost = $state(false);
  quitAsked = $state(false);
  healthNoticeAccepted = $state(false);
  healthNoticeOpen = $state(false);
  devicesBeforeRide = $state(false);
  #storage;
  #devices;
  #noticeWaiting = null;
  #trainerWaiting = null;

  constructor({ devices, storage = browserStorage }) {
    this.#storage = storage;
    this.#devices = devices;
    this.healthNoticeAccepted = readItem(storage, HEALTH_NOTICE_KEY) === 'accepted';
    devices.onTrainer = () => this.#trainerArrived();
  }

  beforeRiding(go) {
    const trainerStep = () => {
      if (this.#devices.connectedTrainer !== null) {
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
    if (waiting === null || this.#devices.connectedTrainer === null) return;
    this.closeDevicesBeforeRide();
    waiting();
  }
}
