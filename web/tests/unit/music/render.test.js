import { describe, expect, it } from 'vitest';
import { LoopRender, SectionRender, echoTrips, kickStems, offlineContextClass } from '../../../src/music/render.js';

const tuneWith = (stems, bpm = 120, bars = 8) => ({ name: 'T', bpm, bars, stems });
const pad = (notes) => ({ name: 'pad', enters: 0, voice: 'pad', gain: 1, notes });

describe('render sizes', () => {
  it('makes a loop exactly its bars long, with a tail of the latest synth end plus 2 s, at most one loop', () => {
    const rate = 48000;
    expect(LoopRender.frames(tuneWith([]), rate)).toBe(768000);
    // Nothing rings past the end: the 2 s margin alone.
    expect(LoopRender.tailFrames(tuneWith([pad([{ at: 0, midi: 60, len: 1 }])]), rate)).toBe(2 * rate);
    // The "pad" voice: attack 0.35 s, held for the note, released over 0.3 s; this one ends 1.2 s past 16 s.
    const late = tuneWith([pad([{ at: 127, midi: 60, len: 5.4 }])]);
    expect(Math.abs(LoopRender.tailFrames(late, rate) - Math.ceil(3.2 * rate))).toBeLessThanOrEqual(1);
    // Positions wrap by the loop length; a tail beyond a loop folds back one loop at most.
    expect(LoopRender.tailFrames(tuneWith([pad([{ at: 127 + 128, midi: 60, len: 5.4 }])]), rate)).toBe(LoopRender.tailFrames(late, rate));
    expect(LoopRender.tailFrames(tuneWith([pad([{ at: 0, midi: 60, len: 400 }])]), rate)).toBe(768000);
    // Drums do not count, nor a voice that does not exist.
    const drums = { name: 'kick', voice: 'drums', gain: 1, notes: [{ at: 127, midi: 49, len: 64 }] };
    expect(LoopRender.tailFrames(tuneWith([drums, { ...pad([{ at: 120, midi: 60, len: 400 }]), voice: 'kazoo' }]), rate)).toBe(2 * rate);
  });

  it('sizes a section as its bars plus 3 s, rounded up', () => {
    expect(SectionRender.frames(tuneWith([], 122), { bars: 16 }, 44100)).toBe(Math.ceil(((16 * 4 * 60) / 122 + 3) * 44100));
    expect(SectionRender.frames(tuneWith([]), { bars: 4 }, 48000)).toBe(11 * 48000);
  });

  it('counts kick stems: drums with a kick note, in stem order', () => {
    const d = (name, midi) => ({ name, voice: 'drums', gain: 1, notes: [{ at: 0, midi, len: 1 }] });
    const tune = tuneWith([d('hats', 42), d('b', 36), pad([{ at: 0, midi: 36, len: 1 }]), d('a', 36)]);
    expect(kickStems(tune).map((s) => s.name)).toEqual(['b', 'a']);
  });

  it('unrolls the echo up to the first trip at most 80 dB down, one trip where there is no feedback', () => {
    expect([0.33, 0.5, 0.1].map((feedback) => echoTrips(feedback))).toEqual([9, 14, 4]);
    expect(0.33 ** 9).toBeLessThanOrEqual(1e-4);
    expect(0.33 ** 8).toBeGreaterThan(1e-4);
    for (const odd of [0, -0.2, 1, 1.5, NaN, undefined]) expect(echoTrips(odd)).toBe(1);
  });

  it('finds the offline context, standard or prefixed, or none', () => {
    class Std {}
    class Old {}
    expect(offlineContextClass({ OfflineAudioContext: Std, webkitOfflineAudioContext: Old })).toBe(Std);
    expect(offlineContextClass({ webkitOfflineAudioContext: Old })).toBe(Old);
    expect(offlineContextClass({})).toBe(null);
  });
});
