import { describe, expect, it } from 'vitest';
import { PartPlayer, footageTime, locate } from '../../../src/route-editor/partPlayer.js';

// A media element that records what it is asked; a seek completes when the test says so.
function element({ fast = false } = {}) {
  const handlers = {};
  const el = {
    src: '',
    currentTime: 0,
    paused: true,
    playbackRate: 1,
    muted: false,
    log: [],
    addEventListener: (name, handler) => (handlers[name] = handler),
    removeEventListener: (name) => delete handlers[name],
    play() {
      el.paused = false;
      el.log.push('play');
      return Promise.resolve();
    },
    pause() {
      el.paused = true;
      el.log.push('pause');
    },
    fire: (name) => handlers[name]?.(),
  };
  let time = 0;
  Object.defineProperty(el, 'currentTime', {
    get: () => time,
    set: (value) => {
      time = value;
      el.log.push(`seek ${value}`);
    },
  });
  if (fast) el.fastSeek = (value) => {
    time = value;
    el.log.push(`fast ${value}`);
  };
  return el;
}

const PARTS = [{ url: 'asset://localhost/a', duration_s: 60 }, { url: 'asset://localhost/b', duration_s: 60 }, { url: 'asset://localhost/c', duration_s: 30 }];
const DURATIONS = PARTS.map((p) => p.duration_s);

describe('footage time and the parts', () => {
  it.each([
    [0, { part: 0, local: 0, element: 0 }],
    [59.5, { part: 0, local: 59.5, element: 0 }],
    [60, { part: 1, local: 0, element: 1 }],
    [65, { part: 1, local: 5, element: 1 }],
    [125, { part: 2, local: 5, element: 0 }],
    [500, { part: 2, local: 30, element: 0 }],
    [-3, { part: 0, local: 0, element: 0 }],
  ])('%d s is %j', (seconds, at) => {
    expect(locate(seconds, DURATIONS)).toEqual(at);
    if (seconds >= 0 && seconds <= 150) expect(footageTime(at.part, at.local, DURATIONS)).toBe(seconds);
  });
});

describe('the part player', () => {
  it('loads part k on element k mod 2, muted, and takes over on the other element at a part\'s end', () => {
    const [a, b] = [element(), element()];
    const player = new PartPlayer([a, b], PARTS);
    expect([a.src, b.src, a.muted, b.muted]).toEqual(['asset://localhost/a', 'asset://localhost/b', true, true]);
    player.play();
    a.fire('ended');
    expect(player.part).toBe(1);
    expect(player.shown).toBe(1);
    // Already at 0: played without a seek.
    expect(b.log).toEqual(['play']);
    // The element left behind already holds the part after.
    expect(a.src).toBe('asset://localhost/c');
    b.fire('seeked');
    b.fire('ended');
    a.fire('seeked');
    a.fire('ended');
    expect(player.playing).toBe(false);
    expect(player.part).toBe(2);
  });

  it('a seek into another part pauses, switches, seeks and resumes only when it was playing', () => {
    const [a, b] = [element(), element()];
    const player = new PartPlayer([a, b], PARTS);
    player.seek(65);
    expect([player.part, player.shown, b.currentTime, b.log]).toEqual([1, 1, 5, ['seek 5']]);
    b.fire('seeked');
    player.play();
    player.seek(10);
    expect(b.log.slice(-1)).toEqual(['pause']);
    expect(a.log.slice(-2)).toEqual(['seek 10', 'play']);
  });

  it('does not ask a seek to the time the element is at, and the next seek runs at once', () => {
    const [a, b] = [element(), element()];
    const player = new PartPlayer([a, b], PARTS);
    player.seek(0);
    player.seek(2);
    expect(a.log).toEqual(['seek 2']);
  });

  it('runs only the newest waiting seek once a seek completes', () => {
    const [a, b] = [element(), element()];
    const player = new PartPlayer([a, b], PARTS);
    player.seek(1);
    player.seek(2);
    player.seek(3);
    expect(a.log).toEqual(['seek 1']);
    a.fire('seeked');
    expect(a.log).toEqual(['seek 1', 'seek 3']);
    a.fire('seeked');
    expect(a.log).toEqual(['seek 1', 'seek 3']);
  });

  it('seeks fast during drags where the element has fastSeek, exactly elsewhere', () => {
    const [a, b] = [element({ fast: true }), element({ fast: true })];
    const player = new PartPlayer([a, b], PARTS);
    player.seek(4, { fast: true });
    a.fire('seeked');
    player.seek(5);
    expect(a.log).toEqual(['fast 4', 'seek 5']);
    const [c, d] = [element(), element()];
    new PartPlayer([c, d], PARTS).seek(4, { fast: true });
    expect(c.log).toEqual(['seek 4']);
  });

  it('sets one speed on both elements, the next part included', () => {
    const [a, b] = [element(), element()];
    const player = new PartPlayer([a, b], PARTS);
    player.setSpeed(4);
    expect([a.playbackRate, b.playbackRate]).toEqual([4, 4]);
    player.play();
    a.fire('ended');
    expect(b.playbackRate).toBe(4);
  });
});
