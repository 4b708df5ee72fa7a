// A bike from its measurement file: frame, fork, bar and controls in the bike's frame (x across to
// the rider's left, y up, z forward, origin on the ground under the bottom bracket), the wheels,
// crank set and pedals as named nodes that the avatar turns.

import { BIKE_NODES } from '../../../web/src/avatar/bike-nodes.js';
import { MeshBuilder, resample, sweep, v3 } from './mesh.js';
import { FRAME, REGION, RELIEF } from './constants.js';
import { layout } from './layout.js';

export const BIKE_ATTRS = { _kit_region: 1, _bike_height: 1, _bike_relief: 1 };
const DEG = Math.PI / 180;

// What makes each model look like itself: tube sections (across, deep) as shares of the top
// tube's radius, rim depth, spoke count and whether the top tube is level.
const LOOKS = {
  race: { tube: [1, 1.15], down: [1.25, 1.5], stay: 0.55, rim: 0.035, spokes: 20, level: false, fork: [0.9, 1.3] },
  aero: { tube: [0.6, 1.9], down: [0.7, 2.2], stay: 0.5, rim: 0.06, spokes: 16, level: false, fork: [0.6, 1.5] },
  classic: { tube: [1, 1], down: [1.15, 1.15], stay: 0.55, rim: 0.018, spokes: 32, level: true, fork: [0.8, 1.2] },
  gravel: { tube: [1.05, 1.25], down: [1.35, 1.6], stay: 0.6, rim: 0.025, spokes: 24, level: false, fork: [1, 1.4] },
};

// Tube radius for mesh pieces that are not frame tubes.
const SPOKE_R = 0.0012;
const HUB_R = 0.018;

function part(name) {
  return new MeshBuilder(name, BIKE_ATTRS, { uv: true });
}

// A tube with an elliptic section (across, deep), `lift` the height of the part's origin above the
// ground (for `_bike_height`), uv u along the tube inside a layout band.
function tube(b, pts, around, across, deep, region, { relief = 'none', lift = 0, band = null, caps = false, firstNormal = [1, 0, 0] } = {}) {
  const rect = band ?? [0, 0, 1, 1];
  sweep(b, pts, around, (s, a) => [Math.cos(a) * (typeof across === 'function' ? across(s) : across), Math.sin(a) * (typeof deep === 'function' ? deep(s) : deep)],
    (s, a, p) => ({
      _kit_region: REGION[region], _bike_height: p.y + lift, _bike_relief: RELIEF[relief],
      uv: [rect[0] + (rect[2] - rect[0]) * s, rect[1] + (rect[3] - rect[1]) * (a / (2 * Math.PI))],
    }), { capStart: caps, capEnd: caps, firstNormal });
}

const line = (a, b, n) => Array.from({ length: n }, (_, i) => a.clone().lerp(b, i / (n - 1)));

// A ring of radius `major` round the x axis with a circular section: tyres, rims, chainrings.
function ring(b, major, minorAcross, minorRadial, around, section, region, { relief = 'none', lift = 0, x = 0 } = {}) {
  b.grid(around, section, (u, v) => {
    const t = u * Math.PI * 2;
    const a = v * Math.PI * 2;
    const r = major + Math.cos(a) * minorRadial;
    const p = v3(x + Math.sin(a) * minorAcross, Math.cos(t) * r, Math.sin(t) * r);
    return { p, uv: [u, v], _kit_region: REGION[region], _bike_height: p.y + lift, _bike_relief: RELIEF[relief] };
  });
}

function wheel(bike, look, level, name, hubY) {
  const b = part(name);
  const R = bike.wheel_radius_m;
  const ts = bike.tyre_section_radius_m;
  const relief = bike.model === 'gravel' ? 'knobs' : 'file';
  ring(b, R - ts, ts, ts, level.tyreAround, level.tyreSection, 'tyre', { relief, lift: hubY });
  const rimOuter = R - 1.7 * ts;
  const rimDepth = look.rim;
  const rimSection = Math.max(4, Math.round(level.tyreSection * 0.6));
  ring(b, rimOuter - rimDepth / 2, Math.max(0.009, ts * 0.75) * (1 - 0.3), rimDepth / 2, level.tyreAround, rimSection, 'component', { lift: hubY });
  tube(b, line(v3(-0.05, 0, 0), v3(0.05, 0, 0), 2), level.around, HUB_R * 0.7, HUB_R * 0.7, 'metal', { lift: hubY, caps: true, firstNormal: [0, 1, 0] });
  const spokes = level.spokes || (level.tyreAround >= 40 ? Math.min(look.spokes, 16) : 0);
  for (let i = 0; i < spokes; i += 1) {
    const t = (i / spokes) * Math.PI * 2;
    const side = i % 2 === 0 ? 1 : -1;
    const inner = v3(side * 0.035, Math.cos(t + 0.12 * side) * HUB_R, Math.sin(t + 0.12 * side) * HUB_R);
    const outer = v3(0, Math.cos(t) * (rimOuter - rimDepth + 0.002), Math.sin(t) * (rimOuter - rimDepth + 0.002));
    tube(b, [inner, outer], 3, SPOKE_R, SPOKE_R, 'metal', { lift: hubY, firstNormal: [0, 0, 1] });
  }
  return b;
}

function crankset(bike, level) {
  const b = part(BIKE_NODES.cranks);
  const lift = bike.bottom_bracket_height_m;
  const c = bike.crank_m;
  const arm = FRAME.pedalAxleM;
  ring(b, FRAME.chainringRadiusM, 0.0025, 0.006, Math.max(16, level.tyreAround / 2), 4, 'metal', { lift, x: -0.045 });
  tube(b, line(v3(arm, 0, 0), v3(-arm, 0, 0), 2), level.around, 0.013, 0.013, 'metal', { lift, caps: true, firstNormal: [0, 1, 0] });
  // Right crank straight up at angle 0, the left one straight down.
  tube(b, line(v3(-arm, 0, 0), v3(-arm, c, 0), 2), Math.max(4, level.around / 2), 0.007, 0.015, 'component', { lift, caps: true });
  tube(b, line(v3(arm, 0, 0), v3(arm, -c, 0), 2), Math.max(4, level.around / 2), 0.007, 0.015, 'component', { lift, caps: true });
  return b;
}

function pedal(name, side, level) {
  const b = part(name);
  const m = side === 'l' ? 1 : -1;
  tube(b, line(v3(0, 0, 0), v3(m * (FRAME.pedalHalfM * 2 + 0.01), 0, 0), 2), Math.max(4, level.around / 2), 0.005, 0.005, 'metal', { caps: true, firstNormal: [0, 1, 0] });
  tube(b, line(v3(m * 0.02, 0, 0), v3(m * (FRAME.pedalHalfM * 2), 0, 0), 2), 4, 0.012, 0.045, 'component', { caps: true, firstNormal: [0, 1, 0] });
  return b;
}

// Geometry points of the frame derived from the measurements.
export function framePoints(bike) {
  const bb = v3(0, bike.bottom_bracket_height_m, 0);
  const R = bike.wheel_radius_m;
  const rearHub = v3(0, R, -bike.rear_contact_m);
  const frontHub = v3(0, R, bike.front_contact_m);
  const seatAngle = 73.5 * DEG;
  const seatDir = v3(0, Math.sin(seatAngle), -Math.cos(seatAngle));
  const saddle = bb.clone().addScaledVector(seatDir, bike.saddle_height_m);
  const cluster = bb.clone().addScaledVector(seatDir, bike.saddle_height_m - FRAME.seatClusterBelowSaddleM);
  const head = FRAME.headAngleDeg * DEG;
  const d = v3(0, Math.sin(head), -Math.cos(head));
  const perp = v3(0, Math.cos(head), Math.sin(head));
  const axis0 = frontHub.clone().addScaledVector(perp, -FRAME.forkRakeM);
  const atY = (y) => axis0.clone().addScaledVector(d, (y - axis0.y) / d.y);
  const crown = atY(R + R + bike.crown_clearance_m);
  const clamp = v3(...bike.surfaces.bar_middle.points[0]).lerp(v3(...bike.surfaces.bar_middle.points[1]), 0.5);
  const headTop = atY(clamp.y - FRAME.stemDropM);
  const headBottom = crown.clone().addScaledVector(d, 0.012);
  return { bb, rearHub, frontHub, seatDir, saddle, cluster, d, crown, clamp, headTop, headBottom };
}

export function buildBike(bike, level) {
  const look = LOOKS[bike.model];
  if (!look) throw new Error(`no look for the ${bike.model} bike`);
  const L = layout().frame;
  const F = framePoints(bike);
  const r = bike.toptube_radius_m;
  const n = Math.max(2, Math.round(level.around / 2));
  const frame = part('frame');
  const sec = (k) => [r * k[0], r * k[1]];
  // Top tube: level on the classic, sloping from the seat cluster on the others.
  const ttFront = F.headTop.clone().addScaledVector(F.d, -0.02);
  const ttRear = look.level ? F.bb.clone().addScaledVector(F.seatDir, (ttFront.y - F.bb.y) / F.seatDir.y) : F.cluster.clone();
  const [ta, td] = sec(look.tube);
  tube(frame, line(ttRear, ttFront, n + 2), level.around, ta, td, 'frame', { band: L.top_tube });
  const [da, dd] = sec(look.down);
  tube(frame, line(F.bb, F.headBottom.clone().addScaledVector(F.d, 0.02), n + 3), level.around, da, dd, 'frame', { band: L.down_tube });
  tube(frame, line(F.bb, F.cluster.clone().addScaledVector(F.seatDir, 0.02), n + 2), level.around, ta * 1.05, td, 'frame', { band: L.seat_tube });
  tube(frame, line(F.headBottom.clone().addScaledVector(F.d, -0.01), F.headTop.clone().addScaledVector(F.d, 0.015), 3), level.around, r * 1.25, r * 1.35, 'frame', { band: L.head_tube, caps: true });
  for (const m of [1, -1]) {
    const hub = F.rearHub.clone().add(v3(m * FRAME.chainstayHalfM, 0, 0));
    tube(frame, line(F.bb.clone().add(v3(m * 0.025, 0, -0.02)), hub, n + 2), level.around, r * look.stay, r * look.stay * 1.2, 'frame', { band: L.stays });
    tube(frame, line(F.cluster.clone().add(v3(m * 0.015, -0.015, -0.01)), hub, n + 2), level.around, r * look.stay * 0.8, r * look.stay, 'frame', { band: L.stays });
    // Fork blade, bending forward to the hub.
    const hubF = F.frontHub.clone().add(v3(m * FRAME.forkHalfM * 0.9, 0, 0));
    const top = F.crown.clone().add(v3(m * FRAME.forkHalfM, 0, 0));
    const blade = Array.from({ length: n + 3 }, (_, i) => {
      const t = i / (n + 2);
      return top.clone().lerp(hubF, t).addScaledVector(v3(0, Math.cos(FRAME.headAngleDeg * DEG), Math.sin(FRAME.headAngleDeg * DEG)), 0.02 * Math.sin(Math.PI * t * 0.8) * t);
    });
    tube(frame, blade, level.around, (s) => r * look.fork[0] * (1 - 0.4 * s), (s) => r * look.fork[1] * (1 - 0.4 * s), 'frame', { band: L.fork });
  }
  tube(frame, line(F.crown.clone().add(v3(FRAME.forkHalfM + 0.01, 0, 0)), F.crown.clone().add(v3(-FRAME.forkHalfM - 0.01, 0, 0)), 2), level.around, r, r * 1.2, 'frame', { band: L.fork, caps: true, firstNormal: [0, 1, 0] });
  // Bottom bracket shell.
  tube(frame, line(v3(0.04, F.bb.y, 0), v3(-0.04, F.bb.y, 0), 2), level.around, 0.02, 0.02, 'frame', { caps: true, firstNormal: [0, 1, 0] });

  const parts = part('cockpit');
  // Stem, seat post and saddle.
  tube(parts, line(F.headTop, F.clamp, 3), level.around, 0.016, 0.018, 'component', { caps: true });
  tube(parts, line(F.cluster, F.saddle.clone().addScaledVector(F.seatDir, -0.03), 3), level.around, 0.0136, 0.0136, 'component');
  const saddleAround = Math.max(8, Math.ceil(level.around / 4) * 4);
  const sl = FRAME.saddleLengthM;
  const saddlePts = line(F.saddle.clone().add(v3(0, 0, -0.09)), F.saddle.clone().add(v3(0, 0, sl - 0.09)), Math.max(4, n + 3));
  const saddle = part('saddle');
  tube(saddle, saddlePts.map((p, i) => p.clone().add(v3(0, -0.018, 0))), saddleAround,
    (s) => (FRAME.saddleWidthM * (1 - 0.75 * Math.min(1, Math.max(0, (s - 0.3) / 0.6)))),
    0.018, 'component', { caps: true, firstNormal: [1, 0, 0] });
  // Bar: bare in the middle, taped beyond it, with hoods, levers and shift paddles.
  const S = bike.surfaces;
  tube(parts, S.bar_middle.points.map((p) => v3(...p)), level.around, S.bar_middle.radius, S.bar_middle.radius, 'component', { caps: true, firstNormal: [0, 1, 0] });
  const tape = part('tape');
  const tapeCount = level.tyreAround > 100 ? S.bar_l.points.length : level.tyreAround > 30 ? 44 : 16;
  for (const side of ['l', 'r']) {
    const s = S[`bar_${side}`];
    const from = s.points.findIndex((p) => Math.abs(p[0]) >= 0.05);
    tube(tape, resample(s.points.slice(from), tapeCount), level.around, s.radius, s.radius, 'tape', { relief: 'wrap', caps: true, firstNormal: [0, 1, 0] });
    for (const [name, region] of [['hood', 'component'], ['lever', 'metal'], ['paddle', 'component']]) {
      const g = S[`${name}_${side}`];
      tube(parts, g.points.map((p) => v3(...p)), Math.max(4, level.around), g.half_axes[1], g.half_axes[0], region, { caps: true, firstNormal: g.up });
    }
  }
  if (level.chain) {
    // Chain and cassette on the drive side, brake calipers.
    const rear = F.rearHub;
    const cog = 0.045;
    const x = -0.045;
    const top0 = v3(x, F.bb.y + FRAME.chainringRadiusM, 0);
    const top1 = v3(x, rear.y + cog, rear.z);
    const bot0 = v3(x, F.bb.y - FRAME.chainringRadiusM, 0);
    const bot1 = v3(x, rear.y - cog, rear.z);
    tube(parts, line(top0, top1, 12), 4, 0.003, 0.004, 'metal');
    tube(parts, line(bot0, bot1, 12), 4, 0.003, 0.004, 'metal');
    for (let k = 0; k < 6; k += 1) {
      const cx = x - 0.004 * k;
      tube(parts, line(v3(cx + 0.0012, rear.y, rear.z), v3(cx - 0.0012, rear.y, rear.z), 2), level.tyreAround / 4, cog - 0.004 * k, cog - 0.004 * k, 'metal', { caps: true, firstNormal: [0, 1, 0] });
    }
    for (const [at, up] of [[F.crown, 0.02], [F.cluster, -0.06]]) {
      tube(parts, line(at.clone().add(v3(0.04, up, at === F.crown ? 0.02 : -0.05)), at.clone().add(v3(-0.04, up, at === F.crown ? 0.02 : -0.05)), 4), level.around, 0.008, 0.012, 'metal', { caps: true, firstNormal: [0, 1, 0] });
    }
  }
  const nodes = [
    { name: 'frame', mesh: frame },
    { name: 'cockpit', mesh: parts },
    { name: 'saddle', mesh: saddle },
    { name: 'tape', mesh: tape },
    { name: BIKE_NODES.rearWheel, translation: F.rearHub.toArray(), mesh: wheel(bike, look, level, BIKE_NODES.rearWheel, F.rearHub.y) },
    { name: BIKE_NODES.frontWheel, translation: F.frontHub.toArray(), mesh: wheel(bike, look, level, BIKE_NODES.frontWheel, F.frontHub.y) },
    {
      name: BIKE_NODES.cranks, translation: F.bb.toArray(), mesh: crankset(bike, level),
      children: [
        { name: BIKE_NODES.pedalRight, translation: [-FRAME.pedalAxleM, bike.crank_m, 0], mesh: pedalWithLift(BIKE_NODES.pedalRight, 'r', level, F.bb.y + bike.crank_m) },
        { name: BIKE_NODES.pedalLeft, translation: [FRAME.pedalAxleM, -bike.crank_m, 0], mesh: pedalWithLift(BIKE_NODES.pedalLeft, 'l', level, F.bb.y - bike.crank_m) },
      ],
    },
  ];
  return nodes;
}

function pedalWithLift(name, side, level, lift) {
  const b = pedal(name, side, level);
  for (let i = 0; i < b.custom._bike_height.length; i += 1) b.custom._bike_height[i] += lift;
  return b;
}

