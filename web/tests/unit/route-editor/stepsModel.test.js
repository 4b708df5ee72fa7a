import { describe, expect, it } from 'vitest';
import {
  continueReason, gpsLockLine, percentOf, processBlock, processingView, railLine, readingRefusals, ringText, stopRows, videoFacts,
} from '../../../src/route-editor/stepsModel.js';

const READING = {
  parts: [{ file_name: 'GX010123.MP4', duration_s: 600 }, { file_name: 'GX020123.MP4', duration_s: 154 }],
  duration_s: 754,
  width: 3840,
  height: 2160,
  frame_rate: 59.94,
  model: 'HERO12 Black',
  gps: true,
  orientation: false,
  gps_coverage: { covered: 0.5, gaps: [{ from_s: 0, to_s: 377 }] },
  gps_lock: { from_s: 377, to_s: 754 },
  stops: [],
  refusals: [],
};

const route = (extra = {}) => ({ hashed: true, hashing: null, hashingError: null, uploading: false, upload: null, video: READING, ...extra });

describe('the new route pages read the core', () => {
  it.each([
    [{ done_bytes: 2, total_bytes: 3 }, 66],
    [{ done_bytes: 3, total_bytes: 3 }, 100],
    [{ done_bytes: 5, total_bytes: 0 }, null],
    [null, null],
  ])('progress %j is %s percent', (progress, percent) => expect(percentOf(progress)).toBe(percent));

  it.each([
    [null, null],
    [route({ hashed: false, hashing: { done_bytes: 0, total_bytes: 0 } }), 'Reading the video…'],
    [route({ hashed: false, hashing: { done_bytes: 1, total_bytes: 4 } }), 'Reading the video — 25%'],
    [route({ hashed: false, hashing: { done_bytes: 1, total_bytes: 4 }, hashingError: 'gone' }), null],
    [route({ uploading: true, upload: { done_bytes: 0, total_bytes: 0 } }), 'Uploading the video…'],
    [route({ uploading: true, upload: { done_bytes: 999, total_bytes: 1000 } }), 'Uploading the video — 99%'],
    [route(), null],
  ])('the rail under Video for %j reads %s', (open, line) => expect(railLine(open)).toBe(line));

  it('gives the card its facts and the GPS lock line', () => {
    const facts = Object.fromEntries(videoFacts(READING).map((f) => [f.key, f]));
    expect(facts.parts.value).toBe('GX010123.MP4, GX020123.MP4');
    expect(facts.length.value).toBe('12:34 together');
    expect(facts.resolution.value).toBe('3840 × 2160 · HERO12 Black · 59.94 fps');
    expect(facts.gps.value).toBe('Found for 50% of it');
    expect(facts.gps.gaps).toEqual([{ left: 0, width: 0.5 }]);
    expect(facts.motion.value).toBe("Not found: the route's direction stands in");
    expect(gpsLockLine(READING)).toBe('Your route keeps 6:17 to 12:34, where the GPS holds. You can move the start and finish in Trim.');
    const whole = { ...READING, parts: [READING.parts[0]], duration_s: 600, model: null, gps_coverage: { covered: 1, gaps: [] }, gps_lock: { from_s: 0, to_s: 600 } };
    const one = Object.fromEntries(videoFacts(whole).map((f) => [f.key, f]));
    expect([one.parts, one.length.value, one.gps.value, one.gps.gaps]).toEqual([undefined, '10:00', 'Found, the whole way', []]);
    expect(one.resolution.value).toContain('Unknown camera');
    expect(gpsLockLine(whole)).toBe(null);
    expect(Object.fromEntries(videoFacts({ ...READING, gps: false }).map((f) => [f.key, f.value])).gps).toBe('None found');
  });

  it.each([
    [{ reading: null, readingNow: false, readError: null }, 'Choose a video first'],
    [{ reading: null, readingNow: true, readError: null }, 'Reading the video…'],
    [{ reading: null, readingNow: false, readError: 'not an MP4' }, "This video can't become a route — see why above"],
    [{ reading: { ...READING, refusals: [{ kind: 'no_gps', reason: 'x' }] }, readingNow: false, readError: null }, "This video can't become a route — see why above"],
    [{ reading: READING, readingNow: false, readError: null }, null],
  ])('Continue for %j is held back by %s', (state, reason) => expect(continueReason(state)).toBe(reason));

  it('lists the reader\'s refusals by their kind, an unknown one as the plain refusal', () => {
    expect(readingRefusals({ refusals: [{ kind: 'not_go_pro', reason: 'Not a GoPro.' }, { kind: 'odd' }] })).toEqual([
      { kind: 'not_go_pro', reason: 'Not a GoPro.', sentence: "This video isn't from a GoPro. Choose a video straight off a GoPro.", fix: 'choose_another' },
      { kind: 'odd', reason: '', sentence: "Our machines can't use this video.", fix: 'choose_another' },
    ]);
  });

  it('lists the stops less the kept ones, a long stop staying, each with where it lies', () => {
    const recipe = { keep: [{ from_s: 10, to_s: 700 }] };
    const answer = { kept_stops: [{ from_s: 5, to_s: 12 }, { from_s: 100, to_s: 114 }, { from_s: 300, to_s: 303.25 }, { from_s: 698, to_s: 720 }], long_stops: [{ from_s: 100, to_s: 114 }] };
    const rows = stopRows(answer, recipe, 754, [{ from_s: 100, to_s: 114 }, { from_s: 300, to_s: 303.25 }]);
    expect(rows.map((r) => [r.title, r.where, r.long])).toEqual([
      ['Stopped for 7 s', 'Cutting it moves the start flag.', false],
      ['Stopped for 14 s', '1:40–1:54. A rider would sit still here.', true],
      ['Stopped for 22 s', 'Cutting it moves the finish flag.', false],
    ]);
    expect(rows[1].band).toBe('Stopped at 1:40 for 14 s');
    expect(stopRows(null, recipe, 754)).toEqual([]);
  });

  it.each([
    ['the check', { answer: { blocked: 'Cut the long stop first.' }, saveState: 'failed', route: route() }, 'Cut the long stop first.'],
    ['a failed save', { answer: { blocked: null }, saveState: 'failed', route: route({ uploading: true }) }, 'Waiting for the edit to save'],
    ['hashing', { answer: null, saveState: 'saved', route: route({ hashed: false, hashing: { done_bytes: 1, total_bytes: 2 } }) }, "Still reading the video — 50%: processing starts when it's done"],
    ['uploading', { answer: null, saveState: 'saved', route: route({ uploading: true, upload: { done_bytes: 0, total_bytes: 0 } }) }, "Still uploading — 0%: processing starts when it's up"],
    ['no answer yet', { answer: null, saveState: 'saved', route: route() }, 'Checking…'],
    ['no reading', { answer: null, saveState: 'saved', route: route({ video: null }) }, "The video isn't on this computer"],
    ['nothing', { answer: { blocked: null }, saveState: 'pending', route: route() }, null],
    ...[
      ['uploading', "Our machines are checking the video: you can start once it's ready to process"],
      ['checking_the_video', "Our machines are checking the video: you can start once it's ready to process"],
      ['waiting', "This route is still being checked or processed. Try again once it's ready."],
      ['ready_to_process', null],
      ['process_again', null],
      ['out_of_date', null],
    ].map(([is, reason]) => [`the server's ${is}`, { answer: { blocked: null }, saveState: 'saved', route: route({ onServer: true }), server: { status: { is } } }, reason]),
    ['a refused video', { answer: { blocked: null }, saveState: 'saved', route: route({ onServer: true }), server: { status: { is: 'refused', reason: 'no_gps' } } },
      "This video has no GPS. Film with the camera's GPS on, then choose that video."],
    ['no read of the server yet', { answer: { blocked: null }, saveState: 'saved', route: route({ onServer: true }), server: null }, null],
    ['a route of this computer', { answer: { blocked: null }, saveState: 'saved', route: route({ onServer: false }), server: { status: { is: 'checking_the_video' } } }, null],
  ])('Start processing is held back by %s', (_, state, reason) => expect(processBlock(state)).toBe(reason));

  it.each([
    [{ is: 'ready_to_finish' }, '✓'],
    [{ is: 'submitted' }, '✓'],
    [{ is: 'out_of_date' }, '✓'],
    [{ is: 'refused', reason: 'no_gps' }, '!'],
    [{ is: 'job_failed', failure: 'timed_out' }, '!'],
    [{ is: 'expired' }, '!'],
    [{ is: 'processing', fraction: 0.999 }, '99%'],
    [{ is: 'uploading', fraction: 0.5 }, '50%'],
    [{ is: 'waiting', position: 2 }, '0%'],
    [null, '0%'],
  ])('the ring for %j reads %s', (status, text) => expect(ringText(status)).toBe(text));

  it.each([
    [{ is: 'ready_to_finish' }, true, 'Lakeside is ready', 'Now make it yours: segments, the lane, lighting. Or ride it as it is.'],
    [{ is: 'ready_to_finish' }, false, 'Lakeside is ready', 'Open it on the computer you made it on to go on with it.'],
    [{ is: 'waiting', position: 3 }, true, 'Waiting for a free machine', 'Number 3 in the queue. It starts by itself when a machine is free.'],
    [{ is: 'waiting', position: null }, true, 'Waiting for a free machine', 'It starts by itself when a machine is free.'],
    [{ is: 'checking_the_video' }, true, 'Checking the video', "We make sure it's a video we can build a route from."],
  ])('the processing page for %j titles it', (status, hasLocal, title, line) => {
    const shown = processingView({ name: 'Lakeside', status }, { hasLocal });
    expect([shown.title, shown.lines[0]]).toEqual([title, line]);
  });

  it.each([
    [{ is: 'refused', reason: 'no_gps' }, "We can't use this video", 'choose_another', false],
    [{ is: 'expired' }, 'The video of Lakeside was deleted', 'upload_again', false],
    [{ is: 'job_failed', failure: 'footage_expired' }, 'The video of Lakeside was deleted', 'upload_again', false],
    [{ is: 'job_failed', failure: 'stage_failed:encode' }, 'Building Lakeside stopped', 'retry', true],
  ])('a failure %j is titled %s with its fix', (status, title, fix, told) => {
    const shown = processingView({ name: 'Lakeside', status }, { hasLocal: true });
    expect([shown.title, shown.failure.fix, shown.failure.told]).toEqual([title, fix, told]);
  });
});
