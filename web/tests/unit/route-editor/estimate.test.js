import { describe, expect, it } from 'vitest';
import { aboutDuration, estimateSentences, timeLeft } from '../../../src/route-editor/estimate.js';

describe('processing times in words', () => {
  it.each([
    [0, 'under a minute'],
    [59, 'under a minute'],
    [60, 'about 1 minute'],
    [90, 'about 2 minutes'],
    [5399, 'about 90 minutes'],
    [5400, 'about 2 hours'],
    [11_916, 'about 3 hours'],
    [-5, 'under a minute'],
    ['x', 'under a minute'],
  ])('%s s is "%s"', (seconds, words) => expect(aboutDuration(seconds)).toBe(words));

  it.each([
    [30, 'Less than a minute left'],
    [60, 'About 1 minute left'],
    [5399, 'About 90 minutes left'],
    [7200, 'About 2 hours left'],
  ])('%d s left is "%s"', (seconds, words) => expect(timeLeft(seconds)).toBe(words));

  it('gives the three estimates', () => {
    const after = 'Processing happens on our machines — you can close the app.';
    expect(estimateSentences({ estimate_s: 12_600, onServer: true, queueWait_s: 1800 })).toEqual([
      'It takes about 4 hours on our machines, about 30 minutes of it waiting for one to be free.',
      after,
    ]);
    expect(estimateSentences({ estimate_s: 600, onServer: true, queueWait_s: null })).toEqual(['It takes about 10 minutes on our machines.', after]);
    expect(estimateSentences({ estimate_s: 30, onServer: false, queueWait_s: 1800 })).toEqual(['It takes under a minute on this computer.']);
  });
});
