import { describe, expect, it } from 'vitest';
import { createPoseChooser } from '../../../../src/avatar/posing/chooser.js';
import { bundle } from './files.js';

const b = bundle();
const DT = 1 / 60;
const kmh = (v) => v / 3.6;

// Plays segments of [seconds, inputs] frame by frame; returns each frame's time and result.
function play(segments, chooser = createPoseChooser(b.poses, b.avatar)) {
  const frames = [];
  let frame = 0;
  for (const [seconds, inputs] of segments) {
    const n = Math.round(seconds / DT);
    for (let i = 0; i < n; i += 1, frame += 1) frames.push({ t: frame * DT, ...chooser.choose(inputs, DT) });
  }
  return frames;
}
const firstAt = (frames, pose, from = 0) => frames.find((f) => f.t >= from - 1e-9 && f.pose === pose)?.t;
const firstNot = (frames, pose, from) => frames.find((f) => f.t >= from - 1e-9 && f.pose !== pose)?.t;

const descent = { speed_ms: kmh(60), gradient: -4, power_w: 5, cadence_rpm: 0 };

describe('tuck', () => {
  it('is taken 0.6 s after the start at 60 km/h, −4 % and 5 W with no draft figure', () => {
    const frames = play([[2, descent]]);
    expect(frames[0].pose).toBe('hoods');
    expect(frames[0].candidate).toBe('tuck');
    expect(firstAt(frames, 'tuck')).toBeCloseTo(0.6, 1e-9);
    expect(Math.abs(firstAt(frames, 'tuck') - 0.6)).toBeLessThanOrEqual(DT + 1e-9);
  });

  it('holds at 51 km/h and 35 W and leaves 0.6 s after the speed or the smoothed power passes its bound', () => {
    const held = { ...descent, speed_ms: kmh(51), power_w: 35 };
    const stays = play([[2, descent], [10, held]]);
    expect(stays.filter((f) => f.t > 1).every((f) => f.pose === 'tuck')).toBe(true);

    const slow = play([[2, descent], [2, { ...descent, speed_ms: kmh(49) }]]);
    expect(firstNot(slow, 'tuck', 2) - 2).toBeCloseTo(0.6, 5);

    // Power 60 W: the smoothed power passes 40 W at t = ln(55/20) after the change.
    const hard = play([[2, descent], [4, { ...descent, power_w: 60 }]]);
    const passes = hard.find((f) => f.t >= 2 && f.seen.power_w > 40).t;
    expect(passes - 2).toBeCloseTo(Math.log(55 / 20), 1);
    expect(firstNot(hard, 'tuck', 2) - passes).toBeCloseTo(0.6, 5);
  });
});

describe('sprint', () => {
  const steady = { speed_ms: kmh(45), gradient: 0, power_w: 300, cadence_rpm: 90, ftp_w: 250, draft_cut: 0.3 };
  it('300 W at 45 km/h with FTP 250 stays on the hoods', () => {
    const frames = play([[5, steady]]);
    expect(frames.every((f) => f.pose === 'hoods')).toBe(true);
  });

  it('520 W after a long 300 W sprints from ln 11 + 0.6 s, never before 2.95 s, and leaves 0.6 s after 400 W', () => {
    const frames = play([[120, steady], [6, { ...steady, power_w: 520 }], [6, { ...steady, power_w: 300 }]]);
    const at = firstAt(frames, 'sprint') - 120;
    expect(at).toBeGreaterThanOrEqual(2.95);
    expect(Math.abs(at - (Math.log(11) + 0.6))).toBeLessThanOrEqual(DT + 1e-9);
    const below = frames.find((f) => f.t >= 126 && f.seen.power_w < 400).t;
    expect(firstNot(frames, 'sprint', 126) - below).toBeCloseTo(0.6, 5);
  });

  it('counts an FTP of 0 or none as 250 W', () => {
    for (const ftp_w of [0, null, undefined]) {
      const frames = play([[5, { ...steady, power_w: 520, ftp_w }]]);
      expect(frames[0].seen.ftp_w).toBe(250);
      expect(frames.at(-1).pose).toBe('sprint');
    }
  });

  it('needs pedalling', () => {
    const frames = play([[5, { ...steady, power_w: 520, cadence_rpm: 0 }]]);
    expect(frames.every((f) => f.pose !== 'sprint')).toBe(true);
  });
});

describe('grade and draft', () => {
  const climbing = { speed_ms: kmh(15), gradient: 4, power_w: 250, cadence_rpm: 85, draft_cut: 0 };
  it('a climbing rider stays in climb on 2.5 %; a rider on the hoods enters it only at 3 %', () => {
    const frames = play([[2, climbing], [5, { ...climbing, gradient: 2.5 }]]);
    expect(frames.at(-1).pose).toBe('climb');
    expect(play([[5, { ...climbing, gradient: 2.9 }]]).at(-1).pose).toBe('hoods');
    expect(play([[5, { ...climbing, gradient: 3 }]]).at(-1).pose).toBe('climb');
  });

  it.each([
    [0.2, 'hoods'],
    [0.15, 'hoods'],
    [0.1, 'drops'],
    [0, 'drops'],
    [null, 'hoods'],
    [undefined, 'hoods'],
  ])('at 40 km/h a draft cut of %s rides the %s', (draft_cut, pose) => {
    const frames = play([[3, { speed_ms: kmh(40), gradient: 0, power_w: 200, cadence_rpm: 90, draft_cut }]]);
    expect(frames.at(-1).pose).toBe(pose);
  });

  it.each([
    [29, 'climb', 'climb'],
    [30, 'climb', 'stand'],
    [31, 'stand', 'stand'],
    [72, 'stand', 'stand'],
    [73, 'climb', 'stand'],
    [78, 'climb', 'stand'],
    [79, 'climb', 'climb'],
  ])('at cadence %s rpm on 5 %% a rider enters %s and, once standing, keeps %s', (cadence_rpm, enters, keeps) => {
    const hill = { speed_ms: kmh(12), gradient: 5, power_w: 300, cadence_rpm };
    expect(play([[5, hill]]).at(-1).pose).toBe(enters);
    const frames = play([[5, { ...hill, cadence_rpm: 60 }], [5, hill]]);
    expect(frames[299].pose).toBe('stand');
    expect(frames.at(-1).pose).toBe(keeps);
  });

  it('stand needs pedalling: a rider who stops turning the cranks sits back to climb', () => {
    const hill = { speed_ms: kmh(12), gradient: 5, power_w: 300, cadence_rpm: 60 };
    const frames = play([[5, hill], [5, { ...hill, cadence_rpm: 0 }]]);
    expect(frames.at(-1).pose).toBe('climb');
    expect(frames.find((f) => f.t > 5 && f.pose === 'climb').why).toBe('climb: enter');
  });
});

it('a candidate that changes restarts the dwell count', () => {
  const flat = { speed_ms: kmh(40), gradient: 0, power_w: 200, cadence_rpm: 90, draft_cut: 0 };
  const hill = { ...flat, speed_ms: kmh(20), gradient: 4 };
  // Drops and climb win in turns for 0.5 s each: neither is ever taken.
  const segments = [];
  for (let i = 0; i < 6; i += 1) segments.push([0.5, i % 2 ? hill : flat]);
  expect(play(segments).every((f) => f.pose === 'hoods')).toBe(true);
});

it('names the grind when standing and the inputs it saw', () => {
  const frames = play([[2, { speed_ms: kmh(10), gradient: 6, power_w: 280, cadence_rpm: 55 }]]);
  expect(frames.at(-1)).toMatchObject({ pose: 'stand', why: 'stand: stay (grind)' });
  expect(frames.at(-1).seen).toMatchObject({ gradient: 6, cadence_rpm: 55, pedalling: true, sheltered: null });
  expect(frames.at(-1).seen.speed_kmh).toBeCloseTo(10, 9);
  // 280 W steady: recent power 280 W is above the floor of 0.8 × 250 W.
  expect(frames.at(-1).seen.power_recent).toBeCloseTo(1, 9);
  expect(frames.at(-1).seen.power_ftp).toBeCloseTo(280 / 250, 9);
});

it('a broken figure counts as 0 and does not poison the smoothing', () => {
  const good = { speed_ms: kmh(40), gradient: 0, power_w: 200, cadence_rpm: 90, draft_cut: 0 };
  const frames = play([[1, good], [0.1, { ...good, power_w: Number.NaN, speed_ms: undefined, gradient: 'steep' }], [3, good]]);
  expect(frames.every((f) => Number.isFinite(f.seen.power_w) && Number.isFinite(f.seen.speed_kmh))).toBe(true);
  expect(frames.at(-1)).toMatchObject({ pose: 'drops' });
});
