// The ride screen's host for a filmed road (the RideViewHost of viewHost.js): mounts the filmed
// view with the road's video and the rider's settings, ready at its first playing phase.

import { mount, unmount } from 'svelte';
import FilmedView from '../filmed/FilmedView.svelte';
import { frameCounter } from './viewHost.js';

// options: settings (videoQuality, pictureFit, showDiagnostics), renew (a server film's renewal),
// selfKit, component (FilmedView, or a double), now.
export function createFilmedHost(options = {}) {
  const ready = [];
  const failed = [];
  const counter = frameCounter(options.now ?? (() => performance.now()));
  let component = null;
  let readySent = false;
  let gone = false;

  return {
    mount(el, { filmed, snapshots } = {}) {
      const settings = options.settings ?? {};
      component = mount(options.component ?? FilmedView, {
        target: el,
        props: {
          route: filmed,
          quality: settings.videoQuality ?? 'auto',
          fit: settings.pictureFit ?? 'fill',
          showDiagnostics: settings.showDiagnostics === true,
          selfKit: options.selfKit ?? null,
          renew: options.renew,
          snapshots,
          onFrame: () => counter.tick(),
          onReady: (ok) => {
            if (gone || readySent) return;
            readySent = true;
            for (const handler of ready) handler(ok);
          },
          onFailed: (detail) => {
            if (gone) return;
            for (const handler of failed) handler(detail);
          },
        },
      });
    },
    onReady(handler) {
      ready.push(handler);
    },
    onWorldLoaded() {},
    onFailed(handler) {
      failed.push(handler);
    },
    frameWindow: () => counter.take(),
    follow() {},
    fly() {},
    destroy() {
      gone = true;
      if (component) unmount(component);
      component = null;
    },
  };
}
