// The page's snapshot streams: the live stream, the ride view's stream that rides the scripted loop
// until the core's first snapshot, and the one frozen frame.

import { events, eventsAvailable, setScriptedSnapshotSource } from '../core/bridge.js';
import { pageLoop, readSwitches, scriptedSnapshot } from './scripted-loop.js';

// Without the shell, the snapshot event is the scripted loop of the switches read at subscription.
setScriptedSnapshotSource((handler) => pageLoop().subscribe(handler));

// The bike sounds and the list of riders to watch ride on this one.
export const liveSnapshots = events.snapshot;

// The scripted loop until the first live snapshot; then live ones only, and onLive is called once.
export function createUntilLive({ live = events.snapshot, scripted = () => pageLoop(), shell = eventsAvailable } = {}) {
  return Object.freeze({
    subscribe(handler, onLive = () => {}) {
      if (!shell()) return scripted().subscribe(handler);
      let gone = false;
      let switched = false;
      let stopScripted = scripted().subscribe((snapshot) => {
        if (!gone && !switched) handler(snapshot);
      });
      const dropScripted = () => {
        const stop = stopScripted;
        stopScripted = null;
        if (stop) stop();
      };
      const stopLive = live.subscribe((snapshot) => {
        if (gone) return;
        if (!switched) {
          switched = true;
          dropScripted();
          onLive();
        }
        handler(snapshot);
      });
      return () => {
        if (gone) return;
        gone = true;
        dropScripted();
        stopLive();
      };
    },
  });
}

export const snapshotsUntilLive = createUntilLive();

// The one snapshot of the frozen tick, always on the "ride" script, delivered once.
export function frozenSource(tick) {
  const snapshot = scriptedSnapshot(tick, 'ride');
  return Object.freeze({
    snapshot,
    subscribe(handler) {
      handler(snapshot);
      return () => {};
    },
  });
}

// The ride view's source for this page address: the frozen frame, or the stream until live.
export function rideViewSource(search) {
  const { frozen } = readSwitches(search);
  return frozen === null ? snapshotsUntilLive : frozenSource(frozen);
}
