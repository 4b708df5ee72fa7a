import { describe, expect, it } from 'vitest';
import { cappedSize, pictureBox, riderFov } from '../../../../src/filmed/compositor/compositor.js';
import { depthOfValue, valueOfDepth } from '../../../../src/filmed/compositor/depth.js';
import { project, undistort } from '../../../../src/filmed/compositor/lens.js';
import { lightingAt, shadowBox, sunDirection, temperatureColour } from '../../../../src/filmed/compositor/lighting.js';
import { drawRangeAt, placeRiders } from '../../../../src/filmed/compositor/placement.js';
import { poseAt, slerp } from '../../../../src/filmed/compositor/pose.js';
import { riderFrame, roadPoint } from '../../../../src/filmed/compositor/road.js';
import { pedalPhase } from '../../../../src/filmed/compositor/standees.js';

const LENS = { width_px: 320, height_px: 180, fx: 300, fy: 300, cx: 160, cy: 90, k1: 0, k2: 0, p1: 0, p2: 0 };

// A straight road along −z, the camera 1.5 m above it.
function straight(metres = 200, step = 10) {
  const frames = [];
  for (let d = 0; d <= metres; d += step) {
    frames.push({ t_s: d / 10, distance_m: d, position_m: [0, 1.5, -d], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 6 });
  }
  return frames;
}

// A circle of radius r, driven anticlockwise seen from above, one frame per metre.
function circle(r, metres = 200) {
  const frames = [];
  for (let d = 0; d <= metres; d += 1) {
    const a = d / r;
    frames.push({ t_s: d, distance_m: d, position_m: [r - r * Math.cos(a), 1.5, -r * Math.sin(a)], rotation: [0, 0, 0, 1], road_height_m: 0, road_centre_offset_m: 0, road_width_m: 6 });
  }
  return frames;
}

const leanOf = (frame) => Math.acos(frame.up[1]);

describe('the camera pose and the road', () => {
  it('interpolates within the track and holds at its ends', () => {
    const frames = straight();
    expect(poseAt(frames, 1.5)).toMatchObject({ distance: 15, position: [0, 1.5, -15], roadWidth: 6 });
    expect(poseAt(frames, -4).distance).toBe(0);
    expect(poseAt(frames, 99).distance).toBe(200);
    expect(poseAt([], 0)).toBeNull();
  });

  it('turns rotations along the shorter arc', () => {
    const half = (deg) => ((deg / 2) * Math.PI) / 180;
    const a = [0, Math.sin(half(0)), 0, Math.cos(half(0))];
    const b = [0, Math.sin(half(179)), 0, Math.cos(half(179))];
    // 0° to 179° about y: halfway is 89.5°, not the long way round through 269.5°.
    const q = slerp(a, b, 0.5);
    expect(2 * Math.atan2(q[1], q[3]) * (180 / Math.PI)).toBeCloseTo(89.5, 6);
    // The same orientation given with opposite signs interpolates to itself.
    const c = slerp(a, a.map((v) => -v), 0.5);
    expect(Math.abs(c[3])).toBeCloseTo(1, 9);
    // Nearly equal quaternions fall back to a normalised lerp and stay unit length.
    const d = slerp(a, [0, Math.sin(half(1)), 0, Math.cos(half(1))], 0.3);
    expect(Math.hypot(...d)).toBeCloseTo(1, 12);
  });

  it('places road points sideways by the lateral share and beyond the track along its end segments', () => {
    const frames = straight();
    // Right of −z is +x; 0.82 × half of 6 m per share.
    expect(roadPoint(frames, 50, 1)).toEqual([expect.closeTo(2.46, 9), 0, expect.closeTo(-50, 9)]);
    expect(roadPoint(frames, 50, 0, -1)[0]).toBeCloseTo(-1, 9);
    expect(roadPoint(frames, 230, 0)[2]).toBeCloseTo(-230, 9);
    expect(roadPoint(frames, -20, 0)[2]).toBeCloseTo(20, 9);
  });

  it('leans into a bend as the speed asks, never past the limit', () => {
    const bend = circle(50);
    expect(leanOf(riderFrame(bend, 100, 0, 0))).toBeCloseTo(0, 9);
    const leaning = riderFrame(bend, 100, 0, 10);
    expect(Math.abs(leanOf(leaning) - 0.201)).toBeLessThan(0.005);
    // Into the bend: towards the circle's centre at (50, 0).
    const centreward = [50 - leaning.feet[0], 0, -leaning.feet[2]];
    expect(leaning.up[0] * centreward[0] + leaning.up[2] * centreward[2]).toBeGreaterThan(0);
    expect(leanOf(riderFrame(circle(8, 100), 50, 0, 30))).toBeCloseTo(0.44, 9);
    const f = riderFrame(bend, 100, 0, 10);
    for (const [a, b] of [[f.up, f.right], [f.up, f.forward], [f.right, f.forward]]) expect(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]).toBeCloseTo(0, 9);
  });
});

describe('the lens', () => {
  const pose = { position: [0, 1.5, 0], rotation: [0, 0, 0, 1] };
  it('projects down the optical axis to the centre and refuses points behind', () => {
    expect(project(LENS, pose, [0, 1.5, -10])).toEqual({ u: 160, v: 90, depth: 10 });
    expect(project(LENS, pose, [0, 1.5, 3])).toBeNull();
    expect(project(LENS, pose, [0, 1.5, 0])).toBeNull();
    // Below the axis is down in the picture.
    expect(project(LENS, pose, [1, 0.5, -10])).toMatchObject({ u: 190, v: 120 });
  });

  it('undoes its own distortion', () => {
    for (const lens of [{ ...LENS, k1: -0.1 }, { ...LENS, k1: -0.1, k2: 0.02, p1: 0.001, p2: -0.002 }]) {
      for (const p of [[2, 0.2, -6], [-3, -0.8, -5], [0.4, 1.4, -20]]) {
        const q = project(lens, pose, p);
        const [x, y] = undistort(lens, q.u, q.v);
        const back = project({ ...lens, k1: 0, k2: 0, p1: 0, p2: 0 }, pose, p);
        expect(Math.abs(lens.cx + lens.fx * x - back.u)).toBeLessThan(0.01);
        expect(Math.abs(lens.cy + lens.fy * y - back.v)).toBeLessThan(0.01);
      }
    }
  });

  it('reads layer depth on a log scale of 1 to 200 m', () => {
    expect(depthOfValue(0)).toBe(1);
    expect(depthOfValue(255)).toBeCloseTo(200, 9);
    expect(depthOfValue(53)).toBeCloseTo(3.01, 2);
    expect(depthOfValue(188)).toBeCloseTo(49.7, 1);
    expect(valueOfDepth(depthOfValue(100))).toBeCloseTo(100, 9);
  });
});

describe('the light', () => {
  const key = (at_s, azimuth_deg, more = {}) => ({ at_s, azimuth_deg, elevation_deg: 40, intensity: 2, shadow_strength: 0.6, temperature_k: 5500, ambient: 1, ...more });

  it('turns the sun the short way round and holds before and after the keyframes', () => {
    const keys = [key(0, 350, { elevation_deg: 20 }), key(10, 10, { elevation_deg: 60 })];
    expect(lightingAt(keys, 5)).toMatchObject({ azimuthDeg: 0, elevationDeg: 40 });
    expect(lightingAt(keys, 2.5).azimuthDeg).toBeCloseTo(355, 9);
    expect(lightingAt(keys, 7.5).azimuthDeg).toBeCloseTo(5, 9);
    expect(lightingAt(keys, -3)).toMatchObject({ azimuthDeg: 350, elevationDeg: 20 });
    expect(lightingAt(keys, 30)).toMatchObject({ azimuthDeg: 10, elevationDeg: 60 });
    expect(lightingAt([], 3)).toBeNull();
  });

  it('colours the sun by its temperature', () => {
    for (const [k, rgb] of [[1500, [255, 108, 0]], [6600, [255, 255, 255]], [10000, [202, 218, 255]]]) {
      temperatureColour(k).forEach((c, i) => expect(Math.abs(c - rgb[i])).toBeLessThanOrEqual(1));
    }
  });

  it('fits the shadow box round the feet', () => {
    const up = sunDirection(0, 90);
    expect(up[1]).toBeCloseTo(1, 9);
    const box = shadowBox([[0, 0, 0], [0, 0, -10]], up);
    expect(box).toMatchObject({ centre: [0, 0, -5], r: 9, near: 0.5, far: 78 });
    expect(box.position[1]).toBeCloseTo(39, 9);
    expect(shadowBox([[1, 0, 1]], up).r).toBe(4);
  });
});

describe('placement', () => {
  const frames = straight(400);
  const pose = poseAt(frames, 10); // the camera at 100 m
  const rider = (id, distance_m, more = {}) => ({ id, distance_m, speed_ms: 8, offset: 0, ...more });
  const place = (riders, range = { ahead_m: 100, max_riders: 10 }, more = {}) => placeRiders({ snapshot: { self_id: 1, riders, ...more }, pose, frames, lens: LENS, range, ...more });

  it('stands the self rider 5 m ahead of the camera and the others by their gap to it', () => {
    const placed = place([rider(1, 500), rider(2, 520), rider(3, 498)]);
    expect(placed.map((p) => [p.id, p.self, p.ahead_m])).toEqual([[1, true, 5], [3, false, 3], [2, false, 25]]);
    expect(placed.find((p) => p.id === 2).feet[2]).toBeCloseTo(-125, 9);
    expect(placed[0].feet).toEqual([0, 0, -105]);
  });

  it('skips riders behind the camera, beyond the draw range or out of the picture, and keeps the nearest', () => {
    expect(place([rider(1, 500), rider(2, 525)], { ahead_m: 20, max_riders: 5 }).map((p) => p.id)).toEqual([1]);
    expect(place([rider(1, 500), rider(2, 494), rider(3, 495)]).map((p) => p.id)).toEqual([1]);
    const four = [rider(1, 500), rider(5, 540), rider(3, 510), rider(4, 530), rider(2, 505)];
    expect(place(four, { ahead_m: 100, max_riders: 2 }).map((p) => p.id)).toEqual([1, 2, 3]);
    // Far out to the side at 4 m ahead: neither feet nor head is in the picture.
    const wide = place([rider(1, 500), rider(2, 499, { offset: 1 })], undefined, { gapM: 5 });
    expect(wide.map((p) => p.id)).toEqual([1]);
    expect(place([rider(2, 500)])).toEqual([]);
  });

  it('moves the self rider by the overlay and takes other riders’ kits from the snapshot', () => {
    const placed = place([rider(1, 500), rider(2, 510)], undefined, { gapM: 12, sideM: -1, kits: { 2: { jersey: 7 } } });
    expect(placed[0].feet).toEqual([expect.closeTo(-1, 9), 0, expect.closeTo(-112, 9)]);
    expect(placed[1]).toMatchObject({ ahead_m: 15, kit: { jersey: 7 } });
  });

  it('takes the draw range in force', () => {
    const keys = [{ at_s: 0, ahead_m: 40, max_riders: 3 }, { at_s: 10, ahead_m: 80, max_riders: 6 }];
    expect(drawRangeAt(keys, -1).ahead_m).toBe(40);
    expect(drawRangeAt(keys, 12).max_riders).toBe(6);
    expect(drawRangeAt(null, 0).ahead_m).toBe(Infinity);
  });
});

describe('the picture and its targets', () => {
  it('fits the lens picture whole or filling the view, centred', () => {
    expect(pictureBox(800, 600, LENS, 'whole')).toEqual({ left: 0, top: 75, width: 800, height: 450 });
    expect(pictureBox(800, 600, LENS, 'fill')).toEqual({ left: -133.33333333333337, top: 0, width: 1066.6666666666667, height: 600 });
  });

  it('oversizes the rider picture by 1.5 within 4096 a side, and widens its field to match', () => {
    expect(cappedSize(1920, 1080, 1.5)).toEqual({ width: 2880, height: 1620 });
    expect(cappedSize(3840, 2160, 1.5)).toEqual({ width: 4096, height: 2304 });
    expect(cappedSize(0.2, 0.1)).toEqual({ width: 1, height: 1 });
    expect(riderFov(LENS)).toBeCloseTo((2 * Math.atan(135 / 300) * 180) / Math.PI, 9);
  });

  it('gives each rider its pedalling phase', () => {
    expect(pedalPhase(1)).toBeCloseTo(2.399, 9);
    expect(pedalPhase(3)).toBeCloseTo(7.197 - 6, 9);
    expect(pedalPhase('x')).toBe(0);
  });
});
