// Keeps the riders' drawing from taking the page's main thread away from playback. On a GPU a
// draw costs a millisecond or two and every offered frame is drawn; on a software GL (Mesa's
// llvmpipe under Xvfb) one costs hundreds of milliseconds, and drawing every presented frame
// left hls.js no time to append a segment, so the footage never buffered. After a draw that took
// d ms the next waits until d × (1 ÷ share − 1) ms have passed; what is offered meanwhile is held,
// the latest only, and drawn when the wait ends.

// The most of the main thread's time the drawing may take.
export const DRAW_SHARE = 1 / 3;

export function createDrawPacer({ share = DRAW_SHARE, now = () => performance.now(), setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let readyAt = -Infinity;
  let held = null;
  let timer = null;
  let stopped = false;

  function run(draw) {
    const began = now();
    try {
      draw();
    } finally {
      const ended = now();
      readyAt = ended + (ended - began) * (1 / share - 1);
    }
  }

  function release() {
    timer = null;
    if (stopped || held === null) return;
    const draw = held;
    held = null;
    run(draw);
  }

  return {
    // draw: () => void, run now or, while the last draw's wait lasts, in place of any held one.
    offer(draw) {
      if (stopped) return;
      if (now() >= readyAt && timer === null) {
        run(draw);
        return;
      }
      held = draw;
      if (timer === null) timer = setTimer(release, Math.max(0, readyAt - now()));
    },
    stop() {
      stopped = true;
      held = null;
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
  };
}
