import { describe, expect, it } from 'vitest';
import { createDrive } from '../../../src/world/drive.js';
import { createFrameDriver, OVERLAY_DROPPED, pixelRatioFor } from '../../../src/world/worldView.js';
import { createSnapshotIntake } from '../../../src/ride/intake.js';
import { pathWorld } from '../../support/paths.js';

// A scene that writes down every operation the frame calls, in order.
function recordingScene(calls) {
  const scene = {
    mapCapture: null,
    groundLevel: 'standard',
    installedPieces: 0,
    streamed: false,
    selfCrank: null,
    camera: { position: { set() {} }, lookAt() {} },
    noteFrame: (entry) => calls.push(['noteFrame', entry.gapMs]),
    streamTo: (d) => {
      scene.streamed = true;
      calls.push(['streamTo', d]);
    },
    setRiders: (riders, selfId, dt) => calls.push(['setRiders', riders.map((r) => r.id), selfId, dt]),
    aimSun: () => calls.push(['aimSun']),
    hazeEveryFoggedMaterial: () => calls.push(['haze']),
    groundProgress: { built: 0, wanted: 0 },
    get settled() {
      return scene.streamed;
    },
  };
  for (const name of ['animateArenaDistrict', 'animateWater', 'animateSky', 'animateTrees', 'animateLandmarks']) scene[name] = (t) => calls.push([name, t]);
  return scene;
}

function frameParts({ drive } = {}) {
  const calls = [];
  const lines = [];
  const scene = recordingScene(calls);
  const driver = createFrameDriver({
    scene,
    drive: drive ?? ((t, step) => {
      calls.push(['drive', t, step]);
      return { riders: [{ id: 3, distance_m: 42 }], selfId: 3 };
    }),
    draw: () => calls.push(['draw']),
    compile: () => calls.push(['compile']),
    log: (line) => lines.push(line),
    now: () => 0,
    startedAt: 0,
  });
  return { calls, lines, scene, driver };
}

describe('a frame of the world view', () => {
  it('drives, streams, places the riders, animates and draws, in that order', () => {
    const { calls, driver } = frameParts();
    driver.frame(0, 1 / 60);
    driver.frame(2000);
    const second = calls.slice(calls.findLastIndex((c) => c[0] === 'noteFrame'));
    expect(second.map((c) => c[0])).toEqual(['noteFrame', 'drive', 'streamTo', 'setRiders', 'animateArenaDistrict', 'animateWater', 'animateSky', 'animateTrees', 'animateLandmarks', 'draw']);
    // The stream follows the followed rider; the step is capped at 0.1 s; the animations get the seconds since mount.
    expect(second).toContainEqual(['streamTo', 42]);
    expect(second).toContainEqual(['setRiders', [3], 3, 0.1]);
    expect(second).toContainEqual(['animateWater', 2]);
    // The first frame compiled the programs, the second had no new tiles to compile for.
    expect(calls.filter((c) => c[0] === 'compile')).toHaveLength(1);
    expect(calls.find((c) => c[0] === 'setRiders')[3]).toBeCloseTo(1 / 60, 9);
  });

  it('streams at the drive distance, else 0, and places the free camera after the animations', () => {
    const { calls, driver } = frameParts({ drive: () => ({ riders: [], selfId: 0, streamDistance: 900, free: { eye: { x: 0, y: 1, z: 0 }, target: { x: 1, y: 0, z: 0 } } }) });
    driver.frame(0);
    expect(calls).toContainEqual(['streamTo', 900]);
    expect(calls.findIndex((c) => c[0] === 'aimSun')).toBeGreaterThan(calls.findIndex((c) => c[0] === 'animateLandmarks'));
    const bare = frameParts({ drive: () => ({}) });
    bare.driver.frame(0);
    expect(bare.calls).toContainEqual(['streamTo', 0]);
  });

  it('drops an overlay that throws, once, and keeps drawing', () => {
    const { calls, lines, driver } = frameParts();
    let drawn = 0;
    driver.setOverlay(() => {
      drawn += 1;
      throw new Error('minimap broke');
    });
    for (let i = 0; i < 3; i++) driver.frame(i * 16);
    expect(drawn).toBe(1);
    expect(lines.filter((l) => l === OVERLAY_DROPPED)).toHaveLength(1);
    expect(calls.filter((c) => c[0] === 'draw')).toHaveLength(3);
    expect(driver.overlay).toBeNull();
  });

  it('steps a frame the drive says not to draw without drawing it or its overlay', () => {
    const { calls, driver } = frameParts({ drive: () => ({ draw: false, riders: [], selfId: 0 }) });
    let overlays = 0;
    driver.setOverlay(() => (overlays += 1));
    driver.frame(0, 1 / 60);
    expect(calls.map((c) => c[0])).toContain('streamTo');
    expect(calls.map((c) => c[0])).toContain('compile');
    expect(calls.map((c) => c[0])).not.toContain('draw');
    expect(overlays).toBe(0);
  });

  it('skips frames while held, and steps at most 0.1 s on the first frame after', () => {
    const { calls, driver } = frameParts();
    driver.frame(0, 1 / 60);
    driver.hold = true;
    expect(driver.frame(500)).toBe(false);
    expect(driver.frame(60_000)).toBe(false);
    driver.hold = false;
    driver.frame(60_016);
    const steps = calls.filter((c) => c[0] === 'setRiders').map((c) => c[3]);
    expect(steps).toHaveLength(2);
    expect(steps[1]).toBeLessThanOrEqual(0.1);
    expect(driver.frameWindow()).toEqual({ frames: 2, maxGapMs: 60_016 });
    expect(driver.frameWindow()).toEqual({ frames: 0, maxGapMs: 0 });
  });
});

describe('the ride screen drive', () => {
  const world = pathWorld([[0, 0], [500, 0]]);
  const source = () => {
    const handlers = [];
    return { subscribe: (h) => (handlers.push(h), () => {}), push: (s) => handlers.forEach((h) => h(s)) };
  };

  it('gives rider 0 at 0 m in lane 0.35 with self id 0 before the first snapshot', () => {
    const intake = createSnapshotIntake({ stream: source(), now: () => 0 });
    const drive = createDrive({ intake, scene: recordingScene([]), world, length: 500, now: () => 0 });
    const out = drive(0, 1 / 60);
    expect(out.selfId).toBe(0);
    expect(out.riders).toEqual([expect.objectContaining({ id: 0, distance_m: 0, lane: 0.35, speed_ms: 0, cadence_rpm: 0, power_w: 0 })]);
    expect(out.draftCut).toBeNull();
  });

  it("follows the observer's rider while it rides, else the snapshot's own, and carries the draft cut", () => {
    const stream = source();
    let at = 0;
    const intake = createSnapshotIntake({ stream, now: () => at });
    const observer = { followId: 9, flying: false };
    const drive = createDrive({ intake, scene: recordingScene([]), world, length: 500, observer, now: () => at });
    stream.push({ tick: 1, self_id: 2, draft_cut: 51, riders: [{ id: 2, distance_m: 10 }, { id: 9, distance_m: 20 }] });
    expect(drive(0, 0.016)).toMatchObject({ selfId: 9, draftCut: 0.2 });
    observer.followId = 5;
    expect(drive(0, 0.016).selfId).toBe(2);
  });

  it('reports ground progress and says ready once, two frames after it settled', () => {
    const scene = recordingScene([]);
    const intake = createSnapshotIntake({ stream: source(), now: () => 0 });
    const readies = [];
    const progress = [];
    const drive = createDrive({ intake, scene, world, length: 500, now: () => 0, onReady: (ok) => readies.push(ok), onProgress: (b, w) => progress.push([b, w]) });
    drive(0, 0);
    expect(readies).toEqual([]);
    scene.streamTo(0);
    for (let i = 0; i < 5; i++) drive(0, 0);
    expect(readies).toEqual([true]);
    expect(progress).toEqual([[0, 0]]);
  });

  it('draws nothing while the ground first loads, then every frame from its first settled one', () => {
    const scene = recordingScene([]);
    let settled = false;
    Object.defineProperty(scene, 'settled', { get: () => settled });
    const readies = [];
    const drive = createDrive({ intake: createSnapshotIntake({ stream: source(), now: () => 0 }), scene, world, length: 500, now: () => 0, onReady: (ok) => readies.push(ok) });
    // Not streamed yet: the view's first frames are drawn, as before any drive.
    expect(drive(0, 0).draw).toBe(true);
    scene.streamTo(0);
    const loading = [drive(0, 0).draw, drive(0, 0).draw];
    settled = true;
    const first = drive(0, 0).draw;
    const second = drive(0, 0).draw;
    // Once ready, a ride onto new ground keeps drawing while it streams.
    settled = false;
    const after = drive(0, 0).draw;
    expect({ loading, first, second, after, readies }).toEqual({ loading: [false, false], first: true, second: true, after: true, readies: [true] });
  });

  it('passes the drawn crank angle on every frame', () => {
    const scene = recordingScene([]);
    const angles = [];
    const drive = createDrive({ intake: createSnapshotIntake({ stream: source(), now: () => 0 }), scene, world, length: 500, now: () => 0, onSelfCrank: (a) => angles.push(a) });
    drive(0, 0);
    scene.selfCrank = 1.25;
    drive(0, 0);
    expect(angles).toEqual([1.25]);
  });
});

describe('the pixel ratio', () => {
  it.each([
    [2, '100', 1.75],
    [2, '50', 0.875],
    [1, '75', 0.75],
    [0, '100', 1],
    [1.5, 'nonsense', 1.5],
  ])('device %f at %s per cent is %f', (dpr, resolution, ratio) => {
    expect(pixelRatioFor(dpr, resolution)).toBeCloseTo(ratio, 9);
  });
});
