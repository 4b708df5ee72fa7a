// The ride screen's host for a baked world (the RideViewHost of viewHost.js): mounts the world
// component with the bytes given away, the rider's settings and the snapshots with their
// timeline, and carries the observer's choices to its camera.

import { mount, unmount } from 'svelte';
import World from '../world/World.svelte';
import { createSnapshotIntake } from './intake.js';

// The snapshot timeline the world view draws from.
export const rideTimeline = (source) => createSnapshotIntake({ stream: source });

const GRAPHICS = ['viewDistance', 'buildingDetail', 'waterQuality', 'groundDetail', 'treeDetail', 'resolution', 'antialiasing', 'weather', 'glowEffects', 'showDiagnostics'];

// The world component's props that follow the settings record while the view runs: each read
// goes to the record of now.
function settingProps(current) {
  const props = {};
  for (const key of GRAPHICS) Object.defineProperty(props, key, { enumerable: true, get: () => current()[key] });
  // A time of day chosen in the ride menu shows at once, through the look schedule's pin.
  Object.defineProperty(props, 'pinnedLook', { enumerable: true, get: () => current().lookPin ?? null });
  return props;
}

// options: settings (the page's settings record, or a function answering the record of now),
// loops, selfKit, pacerId, pacerRoster, rereadWorld, onSelfCrank(angle), onProgress(built,
// wanted), minimap (the minimap channel), component (World, or a double).
export function createWorldHost(options = {}) {
  const ready = [];
  const loaded = [];
  const observer = { followId: null, flying: false };
  let view = null;
  let component = null;
  let gone = false;

  return {
    mount(el, { world, snapshots } = {}) {
      const current = () => (typeof options.settings === 'function' ? options.settings() : options.settings) ?? {};
      component = mount(options.component ?? World, {
        target: el,
        props: Object.assign(settingProps(current), {
          world,
          giveWorld: true,
          rereadWorld: options.rereadWorld ?? null,
          loops: options.loops === true,
          selfKit: options.selfKit ?? {},
          pacerId: options.pacerId ?? null,
          pacerRoster: options.pacerRoster ?? [],
          snapshots,
          timeline: rideTimeline,
          observer,
          minimap: options.minimap ?? null,
          onSelfCrank: options.onSelfCrank ?? null,
          onProgress: options.onProgress ?? null,
          onWorldLoaded: (parsed) => {
            for (const handler of loaded) handler(parsed);
          },
          onReady: (ok) => {
            if (gone) return;
            for (const handler of ready) handler(ok);
          },
          onView: (handle) => (view = handle),
        }),
      });
    },
    onReady(handler) {
      ready.push(handler);
    },
    onWorldLoaded(handler) {
      loaded.push(handler);
    },
    onFailed() {},
    frameWindow: () => view?.frameWindow() ?? { frames: 0, maxGapMs: 0 },
    follow(id) {
      observer.followId = id ?? null;
    },
    fly(on) {
      observer.flying = on === true;
    },
    // For checks: the mounted view's handle.
    get view() {
      return view;
    },
    destroy() {
      gone = true;
      if (component) unmount(component);
      component = null;
      view = null;
    },
  };
}
