// A stand-in for the ride screen's road view: records what it was handed and lets a test say when
// it is ready, how many frames it drew, and make the film fail to play.

export function rideViewDouble() {
  const control = {
    hosts: [],
    frames: { frames: 60, maxGapMs: 20 },
    frameWindowCalls: 0,
    follows: [],
    flies: [],
  };
  control.create = () => {
    const handlers = { ready: [], world: [], failed: [] };
    const host = {
      mounted: null,
      destroyed: false,
      mount(el, { world, filmed, route }) {
        host.mounted = { world: world ? world.byteLength : null, filmed: filmed ?? null, route: route?.name ?? null };
      },
      onReady: (handler) => handlers.ready.push(handler),
      onWorldLoaded: (handler) => handlers.world.push(handler),
      onFailed: (handler) => handlers.failed.push(handler),
      frameWindow() {
        control.frameWindowCalls += 1;
        return { ...control.frames };
      },
      follow: (id) => control.follows.push(id),
      fly: (on) => control.flies.push(on),
      destroy() {
        host.destroyed = true;
      },
      ready: (forRiding = true) => handlers.ready.forEach((handler) => handler(forRiding)),
      worldLoaded: (world) => handlers.world.forEach((handler) => handler(world)),
      failPlayback: (detail) => handlers.failed.forEach((handler) => handler(detail)),
    };
    control.hosts.push(host);
    return host;
  };
  control.last = () => control.hosts.at(-1) ?? null;
  return control;
}
