import { describe, expect, it } from 'vitest';
import { TourController } from '../../../src/tour/controller.js';
import { hairline, markBox, placeDesktop, placePhone } from '../../../src/tour/placement.js';
import { stepLabel, touchDevice, worldName } from '../../../src/tour/steps.js';

// A virtual clock: timeouts fire in order as time is advanced.
function virtualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    now: () => now,
    setTimeout(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, p]) => p.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
        if (!due) break;
        pending.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = end;
    },
    get size() {
      return pending.size;
    },
  };
}

function tour({ seen = false } = {}) {
  const timers = virtualTimers();
  const calls = [];
  const view = {
    showTitle: (world) => calls.push(['title', world?.id]),
    fadeTitle: () => calls.push(['fade']),
    showStep: (i, dwell) => calls.push(['step', i, dwell]),
    close: () => calls.push(['close']),
    pause: (on) => calls.push(['pause', on]),
  };
  const store = { isSeen: seen, marks: 0, seen: () => store.isSeen, markSeen: () => ((store.isSeen = true), (store.marks += 1)) };
  const controller = new TourController({ view, store, timers, count: 7 });
  // Advances to an absolute time in ms since the start.
  const at = (ms) => timers.advance(ms - timers.now());
  return { controller, timers, calls, store, at };
}

const world = { id: 'paris-seine', name: 'Paris by the Seine' };

describe('TourController', () => {
  it('left alone: title at 4 s, step 1 at 8.6 s, closed and seen at 52.2 s', () => {
    const { controller, calls, store, at, timers } = tour();
    controller.revealed(world);
    expect(controller.phase).toBe('waiting');
    at(3999);
    expect(controller.phase).toBe('waiting');
    at(4000);
    expect(controller.phase).toBe('title');
    at(7800);
    expect(calls.at(-1)).toEqual(['fade']);
    at(8599);
    expect(controller.index).toBe(-1);
    at(8600);
    expect([controller.phase, controller.index]).toEqual(['steps', 0]);
    at(8600 + 6 * 5600);
    expect(controller.index).toBe(6);
    expect(calls.at(-1)).toEqual(['step', 6, 10000]);
    at(52199);
    expect(controller.phase).toBe('steps');
    at(52200);
    expect(controller.phase).toBe('closed');
    expect(store.marks).toBe(1);
    expect(timers.size).toBe(0);
  });

  it('ignores Escape while waiting; Escape during the title closes and marks seen', () => {
    const { controller, store, at } = tour();
    controller.revealed(world);
    at(1000);
    expect(controller.key('Escape')).toBe(false);
    at(4000);
    expect(controller.phase).toBe('title');
    expect(controller.key('Escape')).toBe(true);
    expect(controller.phase).toBe('closed');
    expect(store.marks).toBe(1);
    at(60000);
    expect(controller.phase).toBe('closed');
  });

  it('pauses a step while hovered and keeps the time that was left', () => {
    const { controller, at, calls } = tour();
    controller.play(world);
    at(4600);
    expect(controller.index).toBe(0);
    at(6600);
    controller.hover(true);
    controller.hover(true);
    at(66600);
    expect(controller.index).toBe(0);
    controller.hover(false);
    expect(controller.remaining).toBe(3600);
    at(66600 + 3599);
    expect(controller.index).toBe(0);
    at(66600 + 3600);
    expect(controller.index).toBe(1);
    expect(calls.filter(([name]) => name === 'pause')).toEqual([['pause', true], ['pause', false]]);
  });

  it.each([
    ['ArrowLeft on step 1 does nothing', 0, 'ArrowLeft', { phase: 'steps', index: 0, marks: 0 }],
    ['ArrowRight moves on', 0, 'ArrowRight', { phase: 'steps', index: 1, marks: 0 }],
    ['ArrowLeft goes back', 3, 'ArrowLeft', { phase: 'steps', index: 2, marks: 0 }],
    ['ArrowRight on step 7 finishes', 6, 'ArrowRight', { phase: 'closed', index: 6, marks: 1 }],
    ['Escape on a step closes', 2, 'Escape', { phase: 'closed', index: 2, marks: 1 }],
  ])('%s', (_, steps, key, expected) => {
    const { controller, store, at } = tour();
    controller.play(world);
    at(4600);
    for (let i = 0; i < steps; i += 1) controller.next();
    controller.key(key);
    expect({ phase: controller.phase, index: controller.index, marks: store.marks }).toEqual(expected);
  });

  it('keys other than its own, and all keys outside a step, are not handled', () => {
    const { controller, at } = tour();
    controller.play(world);
    expect(controller.key('ArrowRight')).toBe(false);
    at(4600);
    expect(controller.key('Enter')).toBe(false);
  });

  it('show mid-caption closes it and restarts at the title, with no wait', () => {
    const { controller, calls, at } = tour();
    controller.revealed(world);
    at(4000 + 4600 + 5600 + 1000);
    expect(controller.index).toBe(1);
    calls.length = 0;
    controller.play({ id: 'arena', name: '' });
    expect(calls).toEqual([['close'], ['title', 'arena']]);
    expect(controller.phase).toBe('title');
    at(4000 + 4600 + 5600 + 1000 + 4600);
    expect([controller.phase, controller.index]).toEqual(['steps', 0]);
  });

  it('a seen store is not told again; dispose cancels everything', () => {
    const { controller, store, at, timers } = tour({ seen: true });
    controller.play(world);
    controller.close();
    expect(store.marks).toBe(0);
    controller.revealed(world);
    controller.play(world);
    controller.dispose();
    expect(controller.phase).toBe('closed');
    expect(timers.size).toBe(0);
    at(100000);
    expect(controller.phase).toBe('closed');
  });
});

describe('placement', () => {
  const view = { w: 1280, h: 800 };
  const size = { w: 320, h: 160 };

  it.each([
    ['center', 'center', null, { x: 480, y: 288 }],
    ['no target', 'left', null, { x: 480, y: 288 }],
    ['below', 'below', { x: 100, y: 40, w: 200, h: 60 }, { x: 116, y: 148 }],
    ['above', 'above', { x: 100, y: 600, w: 200, h: 60 }, { x: 132, y: 392 }],
    ['left', 'left', { x: 1100, y: 300, w: 150, h: 100 }, { x: 692, y: 270 }],
    ['left, clamped in', 'left', { x: 200, y: 10, w: 150, h: 40 }, { x: 24, y: 24 }],
  ])('%s starts by its side', (_, side, target, expected) => {
    const placed = placeDesktop({ side, target, size, view, obstacles: [] });
    expect({ x: placed.x, y: placed.y }).toEqual(expected);
  });

  it('steps off an obstacle to the nearest free side', () => {
    const panel = { x: 430, y: 250, w: 400, h: 100 };
    const placed = placeDesktop({ side: 'center', target: null, size, view, obstacles: [panel] });
    expect({ x: placed.x, y: placed.y, moves: placed.moves }).toEqual({ x: 480, y: 366, moves: 1 });
  });

  it('moves at most 8 times between obstacles that leave no room', () => {
    const a = { x: 0, y: 0, w: 640, h: 800 };
    const b = { x: 640, y: 0, w: 640, h: 800 };
    const placed = placeDesktop({ side: 'center', target: null, size, view, obstacles: [a, b] });
    expect(placed.moves).toBeLessThanOrEqual(8);
  });

  it('on a phone puts the caption in the band between the top and bottom parts', () => {
    const phone = { w: 400, h: 800 };
    const top = { x: 0, y: 0, w: 400, h: 100 };
    const lower = { x: 0, y: 700, w: 400, h: 80 };
    const small = { w: 344, h: 200 };
    const high = placePhone({ target: top, size: small, view: phone, obstacles: [top, lower] });
    expect(high.x).toBeCloseTo(28, 9);
    expect(high.y).toBeCloseTo(116 + 0.3 * 368, 9);
    expect(placePhone({ target: lower, size: small, view: phone, obstacles: [top, lower] }).y).toBe(116 + 0.75 * 368);
  });

  it('keeps marks inside the viewport and aims the hairline at the target', () => {
    expect(markBox({ x: 0, y: 100, w: 50, h: 50 }, 10, view)).toEqual({ x: 2, y: 90, w: 58, h: 70 });
    const line = hairline({ x: 100, y: 300, w: 200, h: 100 }, { x: 600, y: 320, w: 100, h: 40 });
    expect(line.a).toEqual({ x: 590, y: 350 });
    expect(line.s).toEqual({ x: 312, y: 350 });
    expect(line.control).toEqual({ x: 451, y: 350 });
  });
});

describe('names and labels', () => {
  const t = (key) => ({ 'shell.hub.paris': 'Paris', 'tour.game.the_ride': 'the ride', 'tour.game.neon_arena': 'Neon Arena' })[key] ?? key;
  it.each([
    [{ id: 'paris-seine', name: 'whatever' }, 'Paris'],
    [{ id: 'arena', name: '' }, 'Neon Arena'],
    [{ id: 'my-gpx', name: '  Hometown loop ' }, 'Hometown loop'],
    [{ id: 'my-gpx', name: '   ' }, 'the ride'],
    [{ id: '', name: null }, 'the ride'],
    [{ id: 'toString', name: 'Proto' }, 'Proto'],
    [null, 'the ride'],
  ])('%j is introduced as %j', (route, name) => {
    expect(worldName(route, t)).toBe(name);
  });

  it.each([
    [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)' }, true],
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, true],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X)', maxTouchPoints: 5 }, true],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X)', maxTouchPoints: 0 }, false],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, false],
  ])('touch device %j: %s', (nav, touch) => {
    expect(touchDevice(nav)).toBe(touch);
  });

  it('pads the step label', () => {
    expect(stepLabel(2, 7)).toBe('03 / 07');
  });
});
