import { describe, expect, it } from 'vitest';
import {
  addKeyEdit, changeKeyEdit, keyAt, keyTime, removeKeyEdit, stepperView, trackKeys,
} from '../../../../src/route-editor/finish/keyframes.js';
import { LANE, dragEdge, edgesOf, keyOfEdges, keyOfSides, metresPerPixel, sidesOf } from '../../../../src/route-editor/finish/lane.js';
import { selfDistance } from '../../../../src/route-editor/finish/playhead.js';
import { SECTION_IDS, railMarker } from '../../../../src/route-editor/finish/sections.js';
import { distanceText, keyTarget, marksAt, rulerStep, rulerTicks } from '../../../../src/route-editor/finish/timeline.js';

const LANE_KEYS = [
  { at_s: 20, width_m: 3, centre_offset_m: 0 },
  { at_s: 10, width_m: 4, centre_offset_m: 0.2 },
];

describe('keyframes', () => {
  const keys = trackKeys({ road: LANE_KEYS }, 'lane');

  it('reads the lane from the road track, earliest first, and none from a missing track', () => {
    expect(keys.map((k) => k.at_s)).toEqual([10, 20]);
    expect(trackKeys({}, 'lighting')).toEqual([]);
    expect(trackKeys(null, 'draw_range')).toEqual([]);
  });

  it.each([
    [5, 10],
    [10, 10],
    [15, 10],
    [25, 20],
  ])('at %s s the key in effect is the one at %s s', (t, at) => {
    expect(keyAt(keys, t).at_s).toBe(at);
  });

  it('selects the key in effect at the playhead until one is picked, and may not remove the first', () => {
    expect(stepperView(keys, 15)).toMatchObject({ index: 0, count: 2, before: null, after: 20, canRemove: false });
    expect(stepperView(keys, 15, 20)).toMatchObject({ index: 1, before: 10, after: null, canRemove: true });
    // A picked key that is gone leaves the playhead's.
    expect(stepperView(keys, 25, 12)).toMatchObject({ index: 1 });
    expect(stepperView([], 5)).toMatchObject({ index: -1, key: null, count: 0, canRemove: false });
  });

  it('adds a copy of the earlier key at the playhead, changes and removes by the key', () => {
    expect(addKeyEdit('lane', keys, 15)).toEqual({ edit: 'lane', key: { at_s: 15, width_m: 4, centre_offset_m: 0.2 } });
    expect(addKeyEdit('lane', [], 15)).toBeNull();
    expect(changeKeyEdit('lane', keys[1], { width_m: 3.5 })).toEqual({ edit: 'lane', key: { at_s: 20, width_m: 3.5, centre_offset_m: 0 } });
    expect(removeKeyEdit('lane', keys[1])).toEqual({ edit: 'remove_keyframe', track: 'lane', at_s: 20 });
  });

  it.each([
    [5, '0:05.0'],
    [75.24, '1:15.2'],
    [59.96, '1:00.0'],
    [0, '0:00.0'],
    [-3, '0:00.0'],
    [Number.NaN, '0:00.0'],
  ])('%s s reads %s', (seconds, text) => {
    expect(keyTime(seconds)).toBe(text);
  });
});

describe('the finish timeline', () => {
  it.each([
    [1234, 200],
    [100, 20],
    [8, 1],
    [0.5, 0.1],
    [80000, 10000],
    [0, 1],
  ])('a %s m route has a ruler step of %s m', (length, step) => {
    expect(rulerStep(length)).toBeCloseTo(step, 9);
  });

  it('ticks every step from the start to the length', () => {
    expect(rulerTicks(100)).toEqual([0, 20, 40, 60, 80, 100]);
    expect(rulerTicks(0)).toEqual([]);
  });

  it.each([
    [999, '999 m'],
    [1000, '1.00 km'],
    [999.6, '1.00 km'],
    [12345, '12.35 km'],
    [0, '0 m'],
  ])('%s m reads %s', (metres, text) => {
    expect(distanceText(metres)).toBe(text);
  });

  it('stands marks at the camera track distance of their time, kept on the line', () => {
    const distanceAtTime = (t) => t * 10;
    expect(marksAt([5, 200], distanceAtTime, 1000)).toEqual([
      { at_s: 5, distance_m: 50, share: 0.05 },
      { at_s: 200, distance_m: 2000, share: 1 },
    ]);
  });

  it.each([
    ['ArrowRight', false, 132],
    ['ArrowRight', true, 240],
    ['ArrowLeft', false, 108],
    ['Home', false, 0],
    ['End', false, 1200],
    ['a', false, null],
  ])('%s (shift %s) from 120 of 1,200 m goes to %s', (key, shift, to) => {
    expect(keyTarget(key, shift, 120, 1200)).toBe(to);
  });

  it('keeps a move at the ends', () => {
    expect(keyTarget('ArrowRight', true, 1150, 1200)).toBe(1200);
    expect(keyTarget('ArrowLeft', false, 5, 1200)).toBe(0);
  });
});

describe('the lane', () => {
  it('turns the two sides into a key and back', () => {
    expect(keyOfSides(2, 1.5)).toEqual({ width_m: 3.5, centre_offset_m: -0.25 });
    expect(sidesOf({ width_m: 3.5, centre_offset_m: -0.25 })).toEqual({ left: 2, right: 1.5 });
    // Slider steps summed in floating point still make a clean key.
    expect(keyOfSides(0.1 + 0.2, 0.05 * 3)).toEqual({ width_m: 0.45, centre_offset_m: -0.075 });
  });

  it('has its edges either side of the offset, and a key from its edges', () => {
    expect(edgesOf({ width_m: 3.5, centre_offset_m: -0.25 })).toEqual({ left: -2, right: 1.5 });
    expect(keyOfEdges(-2, 1.5)).toEqual({ width_m: 3.5, centre_offset_m: -0.25 });
  });

  it('converts a handle drag with the metres per pixel at 8 m ahead', () => {
    const lens = { width_px: 1920, fx: 800 };
    expect(metresPerPixel(lens, 1920)).toBeCloseTo(0.01, 12);
    // The same picture shown at half its size moves twice as far per pixel.
    expect(metresPerPixel(lens, 960)).toBeCloseTo(0.02, 12);
    const moved = dragEdge({ left: -2, right: 1.5 }, 'right', 100 * metresPerPixel(lens, 1920));
    expect(moved).toEqual({ left: -2, right: 2.5 });
  });

  it('stops an edge dragged past the other 0.1 m away', () => {
    expect(dragEdge({ left: -2, right: 1.5 }, 'left', 10)).toEqual({ left: 1.4, right: 1.5 });
    expect(dragEdge({ left: -2, right: 1.5 }, 'right', -10)).toEqual({ left: -2, right: -1.9 });
    expect(LANE.narrowestM).toBe(0.1);
  });
});

describe('the section rail', () => {
  it('lists the sections in order without the track report', () => {
    expect(SECTION_IDS).toEqual(['start_finish', 'segments', 'lane', 'lighting', 'rider_visibility', 'height_profile', 'props', 'summary']);
  });

  it.each([
    ['segments', { state: 'ok', count: 2 }, { kind: 'count', count: 2 }],
    ['summary', { state: 'failure', count: 3 }, { kind: 'to_fix', count: 3 }],
    ['summary', { state: 'ok', count: 0 }, { kind: 'dot', state: 'ok' }],
    ['props', { state: 'later' }, { kind: 'later' }],
    ['lane', { state: 'warning', updating: true }, { kind: 'spinner' }],
    ['lane', { state: 'warning' }, { kind: 'dot', state: 'warning' }],
    ['lane', { state: 'sideways' }, { kind: 'dot', state: 'ok' }],
    ['segments', { state: 'ok', count: '2' }, { kind: 'dot', state: 'ok' }],
  ])('%s with %j shows %j', (id, entry, marker) => {
    expect(railMarker(id, [{ section: 'start_finish', state: 'ok' }, { section: id, ...entry }])).toEqual(marker);
  });

  it('shows no marker for a section the finish state leaves out, or without a list', () => {
    expect(railMarker('lane', [])).toEqual({ kind: null });
    expect(railMarker('lane', null)).toEqual({ kind: null });
    expect(railMarker('lane', [null, 7])).toEqual({ kind: null });
  });
});

describe('the preview rider in a snapshot', () => {
  it.each([
    [{ self_id: 7, riders: [{ id: 3, distance_m: 5 }, { id: 7, distance_m: 120 }] }, 120],
    [{ self_id: 7, riders: [{ id: 3, distance_m: 5 }] }, null],
    [{ self_id: 7, riders: [{ id: 7, distance_m: 'far' }] }, null],
    [{ self_id: 7, riders: [{ id: 7 }] }, null],
    [{ self_id: 7, riders: 'none' }, null],
    [{ riders: [{ id: 7, distance_m: 1 }] }, null],
    [null, null],
  ])('%j gives %s', (snapshot, distance) => {
    expect(selfDistance(snapshot)).toBe(distance);
  });
});
