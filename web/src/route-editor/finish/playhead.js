// The footage time under the preview rider: every 250 ms the rider's distance goes to
// profile_range (a distance to itself), and only the newest request's answer is kept. Before any
// answer the playhead is the first kept second.

export const PLAYHEAD_EVERY_MS = 250;

// The distance of the snapshot's own rider, or null.
export function selfDistance(snapshot) {
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const self = riders.find((rider) => rider?.id === snapshot?.self_id);
  const distance = Number(self?.distance_m);
  return self && Number.isFinite(distance) ? distance : null;
}

// snapshots: a subscription of snapshots; recipe() and firstKept() read the open recipe.
export function createPlayhead({ invoke, path, recipe, firstKept, snapshots, clock = globalThis, onChange = () => {} }) {
  let distance = null;
  let time = null;
  let sent = 0;
  let kept = 0;
  let last = null;
  let stopped = false;

  const stopSnapshots = snapshots.subscribe((snapshot) => {
    const d = selfDistance(snapshot);
    if (d === null || stopped) return;
    distance = d;
    onChange();
  });

  function ask() {
    if (distance === null || stopped) return;
    const current = recipe();
    // Nothing moved: the answer would be the same.
    if (last !== null && last.distance === distance && last.recipe === current) return;
    last = { distance, recipe: current };
    sent += 1;
    const mine = sent;
    Promise.resolve()
      .then(() => invoke('profile_range', { path, recipe: current, from_m: distance, to_m: distance }))
      .then(
        (range) => {
          const from = Number(range?.from_s);
          if (stopped || mine <= kept || range?.from_s == null || !Number.isFinite(from)) return;
          kept = mine;
          time = from;
          onChange();
        },
        () => {},
      );
  }

  const timer = clock.setInterval(ask, PLAYHEAD_EVERY_MS);

  return Object.freeze({
    get distance() {
      return distance;
    },
    get time() {
      return time ?? firstKept();
    },
    stop() {
      stopped = true;
      clock.clearInterval(timer);
      stopSnapshots();
    },
  });
}
