// The world view's intake of snapshots: every one goes into the buffer on arrival; at the switch
// from the scripted stream to the live ride the buffer and the drawn positions start over.

import { SnapshotBuffer } from './snapshotBuffer.js';
import { interpolateRiders } from './interpolate.js';

export const PLACEHOLDER_RIDERS = Object.freeze([
  Object.freeze({ id: 0, distance_m: 0, cadence_rpm: 0, power_w: 0, lane: 0.35, speed_ms: 0, server_speed_ms: 0, gradient: 0, yaw_rad: 0, ftp_w: null, zone: null }),
]);

// stream: a snapshot stream (subscribe(handler, onLive)); now: the page's monotonic clock in ms.
export function createSnapshotIntake({ stream, now = () => performance.now(), buffer = new SnapshotBuffer(), drawnByRider = new Map() }) {
  let lastFrameAt = null;
  const stop = stream.subscribe(
    (snapshot) => buffer.push(snapshot, now()),
    () => {
      buffer.startOver();
      drawnByRider.clear();
    },
  );

  return Object.freeze({
    buffer,
    drawnByRider,
    stop,
    // The riders to draw at `at` on the route { total_m, loops } over `world`.
    ridersAt(at, { world = null, total_m = 0, loops = false } = {}) {
      const frame = buffer.frame(at);
      const dtMs = lastFrameAt === null ? 0 : at - lastFrameAt;
      lastFrameAt = at;
      if (frame === null) return PLACEHOLDER_RIDERS;
      return interpolateRiders({
        world,
        snapshot: frame.cur,
        prev: frame.prev,
        elapsedMs: frame.elapsedMs,
        observedIntervalMs: frame.intervalMs,
        fallbackIntervalMs: 100,
        dtMs,
        total_m,
        loops,
        drawnByRider,
      });
    },
  });
}
