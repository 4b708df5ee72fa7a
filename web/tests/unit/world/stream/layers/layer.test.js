import { describe, expect, it } from 'vitest';
import { RouteStreamer } from '../../../../../src/world/stream/streamer.js';

// Two layers the streamer has never heard of: posts every 50 m, built here or by a fake worker.
const COST_MS = 3;
const BUDGET_MS = 4;

function fakeService() {
  const jobs = new Map();
  const out = [];
  return {
    failed: false,
    ready: false,
    cancelled: [],
    jobs,
    request: (key, job) => jobs.set(key, job),
    has: (key) => jobs.has(key),
    cancel(key) {
      this.cancelled.push(key);
      jobs.delete(key);
    },
    take: () => out.splice(0),
    // Answers a job even after it was cancelled, as a late worker would.
    reply(key, answer) {
      const job = jobs.get(key) ?? { type: 'post', request: { at: Number(key.slice(5)) } };
      jobs.delete(key);
      out.push({ key, job, ...answer });
    },
    dispose() {},
  };
}

function streaming(mode) {
  const clock = { t: 0 };
  const lines = [];
  const broken = new Set();
  class Posts {
    name = 'posts';
    types = ['post'];
    drawn = new Map();
    released = [];
    wanted({ ranges }) {
      const items = [];
      for (const [from, to] of ranges) for (let key = Math.ceil(from / 50) * 50; key < to; key += 50) items.push({ key });
      return items;
    }
    jobKey({ key }) {
      return `post:${key}`;
    }
    job({ key }) {
      return { type: 'post', request: { at: key } };
    }
    keyOf(result) {
      return result.job.request.at;
    }
    failed({ key }, error) {
      return `posts: post ${key} failed (${error}) — building it here`;
    }
    build({ key }) {
      clock.t += COST_MS;
      if (!broken.has(key)) return { at: key, here: true };
      lines.push(`posts: nothing to build at ${key}`);
      return null;
    }
    install({ key }, delivery) {
      this.drawn.set(key, delivery);
    }
    release(key) {
      this.drawn.delete(key);
      this.released.push(key);
    }
  }
  const scene = { world: {}, loops: false, length: 2000, view: { aheadM: 200 }, explicitWindow: null, log: { warn: (line) => lines.push(line) }, run() {} };
  const streamer = new RouteStreamer(scene, { now: () => clock.t, layers: [Posts] });
  const worker = mode === 'worker' ? fakeService() : null;
  if (worker) streamer.attachBuildService(worker);
  const posts = streamer.layer('posts');
  const answerAll = (answer = (key) => ({ delivery: { at: Number(key.slice(5)) } })) => {
    for (const key of [...(worker?.jobs.keys() ?? [])]) worker.reply(key, answer(key));
  };
  // Streams at `at` until settled; answers the worker's jobs as they come. Answers the passes run.
  const settle = (at) => {
    let passes = 0;
    do {
      streamer.streamTo(at, BUDGET_MS);
      answerAll();
      passes += 1;
    } while (!streamer.settled && passes < 20);
    return passes;
  };
  return { streamer, posts, worker, lines, broken, clock, answerAll, settle };
}

// At 500 m the window is [380, 700): posts 400 … 650. At 1500 m: 1400 … 1650.
const NEAR = [400, 450, 500, 550, 600, 650];
const FAR = [1400, 1450, 1500, 1550, 1600, 1650];
const keys = (posts) => [...posts.drawn.keys()].sort((a, b) => a - b);

describe.each([['built here', 'here'], ['in a fake worker', 'worker']])('a layer %s', (_, mode) => {
  it('streams its pieces around the rider and lets them go behind', () => {
    const s = streaming(mode);
    s.settle(500);
    expect(keys(s.posts)).toEqual(NEAR);
    s.settle(1500);
    expect(keys(s.posts)).toEqual(FAR);
    expect(s.posts.released.sort((a, b) => a - b)).toEqual(NEAR);
    expect(s.streamer.settledNear(50)).toBe(true);
  });

  it('stops work on pieces no longer wanted', () => {
    const s = streaming(mode);
    s.streamer.streamTo(500, BUDGET_MS);
    expect(s.streamer.settled).toBe(false);
    if (mode === 'worker') {
      const asked = [...s.worker.jobs.keys()];
      s.streamer.streamTo(1500, BUDGET_MS);
      expect(s.worker.cancelled.sort()).toEqual(asked.sort());
      // A late delivery of a cancelled job is dropped.
      s.worker.reply('post:450', { delivery: { at: 450 } });
      s.streamer.streamTo(1500, BUDGET_MS);
      expect(s.posts.drawn.has(450)).toBe(false);
    } else {
      const built = keys(s.posts);
      s.streamer.streamTo(1500, BUDGET_MS);
      s.settle(1500);
      // Nothing more was built near 500 once the rider left.
      expect(s.posts.released.sort((a, b) => a - b)).toEqual(built);
    }
    s.settle(1500);
    expect(keys(s.posts)).toEqual(FAR);
  });
});

describe('the loop over layers', () => {
  it('builds here within the budget a pass, the first piece always', () => {
    const s = streaming('here');
    // 3 ms a piece in a 4 ms budget: two a pass.
    expect(s.settle(500)).toBe(3);
    expect(s.clock.t).toBe(NEAR.length * COST_MS);
    const one = streaming('here');
    one.streamer.streamTo(500, 0);
    expect(one.posts.drawn.size).toBe(1);
  });

  it('asks the worker for every piece at once and builds nothing here while it answers', () => {
    const s = streaming('worker');
    s.streamer.streamTo(500, BUDGET_MS);
    expect([...s.worker.jobs.keys()]).toEqual(NEAR.map((k) => `post:${k}`));
    s.answerAll();
    s.streamer.streamTo(500, BUDGET_MS);
    expect(keys(s.posts)).toEqual(NEAR);
    expect(Object.values(Object.fromEntries(s.posts.drawn)).some((d) => d.here)).toBe(false);
    expect(s.clock.t).toBe(0);
    expect(s.streamer.settled).toBe(true);
  });

  it('builds a failed job here, within the budget, after its log line', () => {
    const s = streaming('worker');
    s.streamer.streamTo(500, BUDGET_MS);
    s.answerAll(() => ({ error: 'out of posts' }));
    s.streamer.streamTo(500, BUDGET_MS);
    expect(s.lines).toEqual(NEAR.map((k) => `posts: post ${k} failed (out of posts) — building it here`));
    expect(s.posts.drawn.size).toBe(2);
    expect(s.settle(500)).toBe(2);
    expect(keys(s.posts)).toEqual(NEAR);
    expect([...s.posts.drawn.values()].every((d) => d.here)).toBe(true);
  });

  it('goes on past a piece that could not be built here', () => {
    const s = streaming('here');
    s.broken.add(450);
    s.settle(500);
    expect(s.lines.length).toBeGreaterThan(0);
    expect(new Set(s.lines)).toEqual(new Set(['posts: nothing to build at 450']));
    expect(keys(s.posts)).toEqual(NEAR.filter((k) => k !== 450));
  });

  it('builds here what the worker was asked for once the worker fails', () => {
    const s = streaming('worker');
    s.streamer.streamTo(500, BUDGET_MS);
    s.worker.failed = true;
    s.settle(500);
    expect(keys(s.posts)).toEqual(NEAR);
    expect(s.streamer.service).toBe(null);
  });
});
