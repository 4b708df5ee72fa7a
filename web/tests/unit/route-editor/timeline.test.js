import { describe, expect, it } from 'vitest';
import {
  cropAt, cropShare, cutDrag, cutRanges, fitView, footageLength, frameRate, grabsCropLine, keyAction, keptSeconds,
  nudgeCrop, rulerStep, scrollView, shortcutsFor, zoomView,
} from '../../../src/route-editor/timeline.js';

describe('the trim timeline', () => {
  it.each([
    [{ duration_s: 120 }, { keep: [{ from_s: 0, to_s: 90 }] }, 120],
    [{ duration_s: 120 }, { keep: [{ from_s: 0, to_s: 30 }, { from_s: 60, to_s: 130 }] }, 130],
    [null, { keep: [] }, 1],
    [{ duration_s: 0.2 }, null, 1],
    [{ duration_s: 'x' }, { keep: [{ from_s: 0, to_s: 'y' }] }, 1],
  ])('footage length of %j and %j is %d', (reading, recipe, length) => {
    expect(footageLength(reading, recipe)).toBe(length);
  });

  it.each([
    [{ frame_rate: 59.94 }, 59.94],
    [{ frame_rate: 0 }, 30],
    [null, 30],
  ])('frame rate of %j is %d', (reading, fps) => expect(frameRate(reading)).toBe(fps));

  it.each([
    [2, 1], [12, 1], [13, 2], [30, 5], [600, 60], [14_400, 1200], [14_401, 1800], [30_000, 1800],
  ])('a %d s view has ruler steps of %d s', (span, step) => expect(rulerStep(span)).toBe(step));

  it('zooms around the pointer, never narrower than 2 s nor wider than the footage, and scrolls inside it', () => {
    expect(zoomView({ from_s: 0, span_s: 100 }, 2, 50, 100)).toEqual({ from_s: 25, span_s: 50 });
    expect(zoomView({ from_s: 40, span_s: 4 }, 10, 42, 100)).toEqual({ from_s: 41, span_s: 2 });
    expect(zoomView({ from_s: 40, span_s: 50 }, 0.1, 60, 100)).toEqual({ from_s: 0, span_s: 100 });
    expect(scrollView({ from_s: 80, span_s: 10 }, 30, 100)).toEqual({ from_s: 90, span_s: 10 });
    expect(scrollView({ from_s: 5, span_s: 10 }, -30, 100)).toEqual({ from_s: 0, span_s: 10 });
    expect(fitView({ from_s: 0, span_s: 1 }, 1)).toEqual({ from_s: 0, span_s: 1 });
  });

  it.each([
    [{ fromPx: 100, toPx: 103, from_s: 10, to_s: 10.3 }, { seek_s: 10.3 }],
    [{ fromPx: 100, toPx: 96, from_s: 10, to_s: 9.6 }, { seek_s: 9.6 }],
    [{ fromPx: 100, toPx: 105, from_s: 10, to_s: 10.5 }, { edit: 'trim', from_s: 10, to_s: 10.5 }],
    [{ fromPx: 300, toPx: 100, from_s: 30, to_s: 10 }, { edit: 'trim', from_s: 10, to_s: 30 }],
  ])('a Cut drag %j is %j', (drag, result) => expect(cutDrag(drag)).toEqual(result));

  it.each([
    [0.5, 0.4], [0.015, 0.02], [0.12345, 0.123], [0.4004, 0.4], [-1, 0.02], ['x', 0.15],
  ])('crop share %s is stored as %d', (share, stored) => expect(cropShare(share)).toBe(stored));

  it('places, nudges and grabs the crop line', () => {
    expect(cropAt(850, 1000)).toBe(0.15);
    expect(cropAt(0, 1000)).toBe(0.4);
    expect(nudgeCrop(0.15, 'ArrowUp', false)).toBe(0.151);
    expect(nudgeCrop(0.15, 'ArrowDown', true)).toBe(0.14);
    expect(nudgeCrop(0.4, 'ArrowUp', true)).toBe(0.4);
    expect(grabsCropLine(500, 560)).toBe(true);
    expect(grabsCropLine(500, 561)).toBe(false);
  });

  it('reads the kept time and the stretches cut away', () => {
    const recipe = { keep: [{ from_s: 50, to_s: 60 }, { from_s: 5, to_s: 20 }] };
    expect(keptSeconds(recipe)).toBe(25);
    expect(cutRanges(recipe, 100)).toEqual([{ from_s: 0, to_s: 5 }, { from_s: 20, to_s: 50 }, { from_s: 60, to_s: 100 }]);
  });
});

describe('the trim keys', () => {
  const field = { closest: (selector) => (selector.includes('input') ? {} : null) };
  const body = { closest: () => null };
  it.each([
    [{ key: ' ' }, 'play'],
    [{ key: 's' }, 'start'],
    [{ key: 'F' }, 'finish'],
    [{ key: 'c' }, 'cut'],
    [{ key: 'b' }, 'crop'],
    [{ key: 'Escape' }, 'leave'],
    [{ key: 'ArrowUp' }, 'crop_up'],
    [{ key: 'ArrowDown', shiftKey: true }, 'crop_down_big'],
    [{ key: 'ArrowLeft' }, 'frame_back'],
    [{ key: 'ArrowRight', shiftKey: true }, 'second_forward'],
    [{ key: 'z', metaKey: true }, 'undo'],
    [{ key: 'z', ctrlKey: true }, 'undo'],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'redo'],
    [{ key: 's', ctrlKey: true }, null],
    [{ key: '?' }, 'shortcuts'],
    [{ key: 'q' }, null],
  ])('%j is %s', (event, action) => expect(keyAction({ target: body, ...event })).toBe(action));

  it('are ignored while typing in a text field', () => {
    expect(keyAction({ key: 's', target: field })).toBe(null);
    expect(keyAction({ key: 'z', ctrlKey: true, target: field })).toBe(null);
  });

  it('lists all 13 shortcuts on trim and the last three elsewhere', () => {
    expect(shortcutsFor('trim')).toHaveLength(13);
    expect(shortcutsFor('check').map((row) => row.text)).toEqual(['shortcut_undo', 'shortcut_redo', 'shortcut_sheet']);
  });
});
