import { describe, expect, it } from 'vitest';
import { edgeFor, monotoneCurve, transitionAt } from '../../../../src/avatar/posing/transitions.js';
import { bundle } from './files.js';

const data = bundle().poses;
const poses = Object.keys(data.poses);
const allEdges = poses.flatMap((a) => poses.filter((b) => b !== a).map((b) => edgeFor(data, a, b)));

describe('transitions', () => {
  it('every edge passes its points and stays monotone in [0, 1] over 1,000 samples', () => {
    for (const edge of allEdges) {
      const listed = data.transitions.edges[edge.key]?.curves ?? {};
      for (const [channel, points] of Object.entries(listed)) {
        for (const [t, p] of points) expect(transitionAt(edge, t * edge.duration_s)[channel], `${edge.key} ${channel}`).toBeCloseTo(p, 12);
      }
      let last = transitionAt(edge, 0);
      for (const [k, v] of Object.entries(last)) {
        if (typeof v === 'number' && k !== 'share') expect(v, `${edge.key} ${k}`).toBe(k.startsWith('grip') && !edge.grips ? 1 : 0);
      }
      const faults = [];
      for (let i = 1; i <= 1000; i += 1) {
        const now = transitionAt(edge, (i / 1000) * edge.duration_s);
        for (const [k, v] of Object.entries(now)) {
          if (typeof v !== 'number' || k === 'share') continue;
          if (v < last[k] - 1e-12 || v > 1) faults.push(`${edge.key} ${k} at ${i}: ${v}`);
        }
        last = now;
      }
      expect(faults).toEqual([]);
      expect(last.done).toBe(true);
      for (const [k, v] of Object.entries(last)) if (typeof v === 'number' && k !== 'share') expect(v).toBe(1);
    }
  });

  it('climb>stand hipForward at share 0.6 is 0.85, and its start phase is 20°', () => {
    const edge = edgeFor(data, 'climb', 'stand');
    expect(transitionAt(edge, 0.6 * 0.9).hipForward).toBeCloseTo(0.85, 12);
    expect(edge).toMatchObject({ duration_s: 0.9, start_phase_deg: 20, listed: true });
  });

  it('an unlisted edge is 0.8 s linear with the right hand leading', () => {
    const edge = edgeFor(data, 'sprint', 'hoods');
    expect(edge).toMatchObject({ listed: false, duration_s: 0.8, lead: 'right', start_phase_deg: null });
    const at = transitionAt(edge, 0.2);
    for (const k of ['hipForward', 'hipUp', 'saddle', 'armReach', 'neck', 'gazeDownDeg', 'rock', 'pedal']) expect(at[k]).toBeCloseTo(0.25, 12);
  });

  it('with both hands changing grip the one further along moves in the first half; level, the lead hand goes first', () => {
    const edge = edgeFor(data, 'hoods', 'drops');
    const d = edge.duration_s;
    const level = transitionAt(edge, 0.25 * d);
    expect(level.gripRight).toBeCloseTo(0.5, 12);
    expect(level.gripLeft).toBe(0);
    expect(transitionAt(edge, 0.5 * d)).toMatchObject({ gripRight: 1, gripLeft: 0 });
    expect(transitionAt(edge, 0.75 * d).gripLeft).toBeCloseTo(0.5, 12);

    const leftAhead = { left: 0.4, right: 0.1 };
    expect(transitionAt(edge, 0.25 * d, leftAhead).gripLeft).toBeCloseTo(0.7, 12);
    expect(transitionAt(edge, 0.25 * d, leftAhead).gripRight).toBeCloseTo(0.1, 12);
    expect(transitionAt(edge, 0.5 * d, leftAhead).gripLeft).toBe(1);

    // One hand already there: the other uses the whole transition.
    const single = transitionAt(edge, 0.5 * d, { left: 1, right: 0 });
    expect(single).toMatchObject({ gripLeft: 1 });
    expect(single.gripRight).toBeCloseTo(0.5, 12);

    // Same grip at both ends: neither hand moves.
    expect(transitionAt(edgeFor(data, 'drops', 'sprint'), 0.1)).toMatchObject({ gripLeft: 1, gripRight: 1 });
  });

  it('a monotone cubic does not overshoot a steep step', () => {
    const f = monotoneCurve([[0.1, 0], [0.2, 1]]);
    for (let i = 0; i <= 1000; i += 1) {
      const x = i / 1000;
      expect(f(x)).toBeGreaterThanOrEqual(0);
      expect(f(x)).toBeLessThanOrEqual(1);
      if (x <= 0.1) expect(f(x)).toBe(0);
      if (x >= 0.2) expect(f(x)).toBe(1);
    }
  });
});
