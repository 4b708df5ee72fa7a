import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Scoreboard, scoreboardLines } from '../../../../src/world/arena/scoreboard.js';

// A canvas whose context records what is written on it.
function recordingCanvas() {
  const texts = [];
  const ctx = { fillRect() {}, fillText: (text) => texts.push(text) };
  return { texts, canvas: { width: 0, height: 0, getContext: () => ctx } };
}

describe('the scoreboard', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('first draws lap 1, 0 km and 0:00, then the board at most every 250 ms', () => {
    const { texts, canvas } = recordingCanvas();
    const board = new Scoreboard({ canvas, now: () => Date.now() });
    expect(board.drawn).toEqual(['NEON ARENA · 400', 'LAP 01', '0.00 km', '0:00']);
    expect(texts).toEqual(board.drawn);
    expect([canvas.width, canvas.height]).toEqual([1024, 432]);
    vi.advanceTimersByTime(250);
    expect(board.update({ lap: 3, distance_m: 1234.5, elapsed_s: 754, target_w: 250, zone: 'vo2_max' })).toBe(true);
    expect(board.drawn).toEqual(['NEON ARENA · 400', 'LAP 03', '1.23 km', '12:34', '250 W TARGET', 'ZONE VO2 MAX']);
    texts.length = 0;
    vi.advanceTimersByTime(249);
    expect(board.update({ lap: 4, distance_m: 1600, elapsed_s: 800 })).toBe(false);
    expect(texts).toEqual([]);
    expect(board.drawn[1]).toBe('LAP 03');
    vi.advanceTimersByTime(1);
    expect(board.update({ lap: 4, distance_m: 1600, elapsed_s: 800 })).toBe(true);
    expect(board.drawn).toEqual(['NEON ARENA · 400', 'LAP 04', '1.60 km', '13:20']);
  });

  it('keeps its strings without a canvas', () => {
    const board = new Scoreboard({ canvas: null, now: () => 0 });
    expect(board.texture).toBeNull();
    expect(board.drawn[1]).toBe('LAP 01');
  });

  it.each([
    ['no lap at all', {}, ['LAP 01', '0.00 km', '0:00']],
    ['lap 0 and a negative distance', { lap: 0, distance_m: -5, time_s: 59.9 }, ['LAP 01', '0.00 km', '0:59']],
    ['words where numbers go', { lap: 'two', distance_m: 'far', time_s: null }, ['LAP 01', '0.00 km', '0:00']],
    ['a hundred laps', { lap: 100, distance_m: 40000, time_s: 3600 }, ['LAP 100', '40.00 km', '60:00']],
  ])('reads %s plainly', (_, board, texts) => {
    expect(scoreboardLines(board).slice(1, 4).map((l) => l.text)).toEqual(texts);
  });

  it('places the target and zone from y 130, 60 px apart, and the zone alone at the first place', () => {
    expect(scoreboardLines({ target_w: 180.4, zone: 'endurance' }).slice(4).map((l) => [l.text, l.x, l.y])).toEqual([['180 W TARGET', 470, 130], ['ZONE ENDURANCE', 470, 190]]);
    expect(scoreboardLines({ zone: 'anaerobic' }).slice(4).map((l) => [l.text, l.y])).toEqual([['ZONE ANAEROBIC', 130]]);
  });
});
