// The ride screen's drive of the world view: each frame, the riders of the snapshot timeline at
// now, the followed id, the free camera while flying, the own crank angle, the loading progress
// and, once the view has settled, its readiness. Until the ground first settles the view is behind
// the loading screen: its frames are stepped and not drawn, as each costs up to seconds where the
// processor paints, and the ride would begin that much later.

import { roadOf } from './roadPoint.js';

const same = (a, b) => a !== null && a !== undefined && String(a) === String(b);

// parts: intake (the snapshot timeline, or null for none), scene (the WorldScene), world, loops, length, observer
// ({ followId, flying } or null), free (the free camera, or null), revealNearM, onSelfCrank,
// onProgress(built, wanted), onReady(true), arena ({ update(board) } or null), now (ms).
export function createDrive({ intake, scene, world, loops = false, length = 0, observer = null, free = null, revealNearM = null, onSelfCrank, onProgress, onReady, arena = null, now = () => performance.now() }) {
  const road = roadOf(world, loops);
  let lastCounts = null;
  let settledFrames = 0;
  let readied = false;

  function readiness() {
    if (readied || !scene.streamed) return;
    const { built, wanted } = scene.groundProgress;
    const key = `${built}/${wanted}`;
    if (key !== lastCounts) {
      lastCounts = key;
      onProgress?.(built, wanted);
    }
    if (!(typeof revealNearM === 'number' ? scene.settledNear(revealNearM) : scene.settled)) {
      settledFrames = 0;
      return;
    }
    // Two frames settled before the view says it is ready.
    settledFrames += 1;
    if (settledFrames >= 2) {
      readied = true;
      onReady?.(true);
    }
  }

  return function drive(t, step) {
    if (scene.selfCrank !== null && scene.selfCrank !== undefined) onSelfCrank?.(scene.selfCrank);
    readiness();
    const at = now();
    const frame = intake?.buffer.frame(at) ?? null;
    const riders = intake ? intake.ridersAt(at, { world: road, total_m: length, loops }) : [];
    const snapshot = frame?.cur ?? null;
    const selfId = snapshot === null ? 0 : snapshot.self_id;
    const chosen = observer?.followId;
    const followed = chosen !== null && chosen !== undefined && riders.some((r) => same(r.id, chosen)) ? riders.find((r) => same(r.id, chosen)).id : selfId;
    if (arena && snapshot !== null && length > 0) {
      const own = riders.find((r) => same(r.id, followed));
      // Laps count the snapshot's own distance: the drawn one wraps round a loop.
      const ridden = snapshot.riders?.find?.((r) => same(r.id, followed))?.distance_m;
      const d = Number.isFinite(ridden) ? ridden : own?.distance_m;
      if (own && Number.isFinite(d)) arena.update({ lap: Math.floor(d / length) + 1, distance_m: d, elapsed_s: snapshot.elapsed_s ?? t, target_w: snapshot.workout?.target_w ?? null, zone: snapshot.workout?.zone ?? null });
    }
    const flying = observer?.flying === true && free !== null ? free.frame(scene, step) : null;
    if (flying === null) free?.land(scene);
    return {
      draw: readied || settledFrames > 0 || !scene.streamed,
      riders,
      selfId: followed,
      streamDistance: flying?.streamDistance,
      free: flying,
      draftCut: Number.isFinite(snapshot?.draft_cut) ? snapshot.draft_cut / 255 : null,
    };
  };
}
