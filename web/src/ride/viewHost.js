// The seam between the ride screen and what draws the road: the world view or the filmed playback.
//
// RideViewHost:
//   mount(el, { world | filmed, route, snapshots })  starts drawing into el
//   onReady(handler)         handler(readyForRiding) once the view can be ridden in
//   onWorldLoaded(handler)   handler(world) once the world is read (its credits are kept)
//   onFailed(handler)        handler(detail) when the film will not play
//   frameWindow()            { frames, maxGapMs } drawn since the last call, and starts over
//   follow(id) / fly(on)     the observer's camera
//   destroy()
//
// A road with neither a world nor footage (the still picture without a core) gets a flat stand-in: the
// route's profile with a dot per rider.

import { createSnapshotIntake } from './intake.js';

export function frameCounter(now) {
  let frames = 0;
  let last = null;
  let maxGapMs = 0;
  return {
    tick() {
      const at = now();
      if (last !== null) maxGapMs = Math.max(maxGapMs, at - last);
      last = at;
      frames += 1;
    },
    take() {
      const counted = { frames, maxGapMs };
      frames = 0;
      maxGapMs = 0;
      return counted;
    },
  };
}

const PROFILE_POINTS = 120;

export function createStandInHost({ now = () => performance.now(), raf = globalThis.requestAnimationFrame?.bind(globalThis), caf = globalThis.cancelAnimationFrame?.bind(globalThis) } = {}) {
  const ready = [];
  let frame = null;
  let intake = null;
  let canvas = null;
  let followId = null;
  let gone = false;
  const counter = frameCounter(now);

  // The canvas keeps its size and the profile its path until the view's size changes: a new
  // width or height every frame reallocates the canvas, and reading the size forces a layout.
  let sized = false;
  let resizes = null;
  let profile = null;

  function shape(route, w, h) {
    const total = route?.total_m > 0 ? route.total_m : 0;
    if (total === 0) return { total, path: null };
    const heights = Array.from({ length: PROFILE_POINTS + 1 }, (_, i) => route.elevationAt((total * i) / PROFILE_POINTS));
    let low = heights[0];
    let high = heights[0];
    for (const e of heights) {
      low = Math.min(low, e);
      high = Math.max(high, e);
    }
    const span = Math.max(1, high - low);
    const y = (e) => h * 0.85 - ((e - low) / span) * h * 0.35;
    const path = new Path2D();
    path.moveTo(0, h);
    heights.forEach((e, i) => path.lineTo((w * i) / PROFILE_POINTS, y(e)));
    path.lineTo(w, h);
    return { total, path, x: (d) => (d / total) * w, y };
  }

  function draw(route) {
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    if (!sized) {
      canvas.width = canvas.clientWidth || 1;
      canvas.height = canvas.clientHeight || 1;
      sized = true;
      profile = null;
    }
    const w = canvas.width;
    const h = canvas.height;
    ctx.fillStyle = '#16202c';
    ctx.fillRect(0, 0, w, h);
    profile ??= shape(route, w, h);
    const { total, path, x, y } = profile;
    if (path === null) return;
    ctx.fillStyle = '#2b3d52';
    ctx.fill(path);
    for (const rider of intake.ridersAt(now(), route)) {
      const d = ((rider.distance_m % total) + total) % total;
      ctx.beginPath();
      ctx.arc(x(d), y(route.elevationAt(d)) - 6, rider.id === followId ? 7 : 5, 0, Math.PI * 2);
      ctx.fillStyle = rider.id === followId ? '#ffd166' : '#e8eef5';
      ctx.fill();
    }
  }

  return {
    mount(el, { route = null, snapshots } = {}) {
      canvas = document.createElement('canvas');
      canvas.className = 'stand-in-view';
      canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%';
      const label = document.createElement('p');
      label.className = 'stand-in-label';
      label.textContent = 'World view stand-in';
      el.append(canvas, label);
      if (typeof ResizeObserver === 'function') {
        resizes = new ResizeObserver(() => (sized = false));
        resizes.observe(canvas);
      }
      intake = createSnapshotIntake({ stream: snapshots, now });
      const loop = () => {
        if (gone) return;
        counter.tick();
        draw(route);
        frame = raf?.(loop) ?? null;
      };
      frame = raf?.(loop) ?? null;
      queueMicrotask(() => {
        if (!gone) for (const handler of ready) handler(true);
      });
    },
    onReady(handler) {
      ready.push(handler);
    },
    onWorldLoaded() {},
    onFailed() {},
    frameWindow: () => counter.take(),
    follow(id) {
      followId = id;
    },
    fly() {},
    destroy() {
      gone = true;
      resizes?.disconnect();
      if (frame !== null) caf?.(frame);
      intake?.stop();
      canvas?.parentElement?.replaceChildren();
    },
  };
}
