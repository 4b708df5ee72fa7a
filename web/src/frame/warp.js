// The screen-change warp: the listed changes leave the screen with a zoom, streaks and a flash,
// change it half-way, and arrive; a second listed change while one runs is dropped.

import { isWarped } from '../core/gate.js';

const CHANGE_AT_MS = 480;
const SETTLE_AT_MS = 1050;

// The stage over the document: #app's classes and the two full-window layers.
export function documentStage(doc = globalThis.document) {
  let layers = [];
  const app = () => doc.getElementById('app');
  return {
    leave() {
      app()?.classList.remove('warp-in');
      app()?.classList.add('warp-out');
      layers = ['warp-streaks', 'warp-flash'].map((name) => {
        const layer = doc.createElement('div');
        layer.className = name;
        layer.setAttribute('aria-hidden', 'true');
        doc.body.append(layer);
        return layer;
      });
    },
    arrive() {
      app()?.classList.replace('warp-out', 'warp-in');
    },
    settle() {
      app()?.classList.remove('warp-out', 'warp-in');
      for (const layer of layers) layer.remove();
      layers = [];
    },
  };
}

// currentScreen: reads the screen now; play: plays a voice by name; reducedMotion: the rider's wish.
export function createScreenWarp({ currentScreen, play, stage, reducedMotion, timers = globalThis }) {
  let running = false;
  return function warp(to, go) {
    const from = currentScreen();
    if (!isWarped(from, to)) {
      go();
      return;
    }
    if (running) return;
    play('Warp');
    if (reducedMotion()) {
      go();
      return;
    }
    running = true;
    stage.leave();
    timers.setTimeout(() => {
      if (currentScreen() === from) go();
      stage.arrive();
    }, CHANGE_AT_MS);
    timers.setTimeout(() => {
      stage.settle();
      running = false;
    }, SETTLE_AT_MS);
  };
}
