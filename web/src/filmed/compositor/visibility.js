// Whether each drawn rider is hidden by the filmed scenery: body and ground points sampled on the
// layers picture, settled over frames so that depth noise does not make riders flicker.

import { BODY_POINTS, DEPTH, GROUND_LIFT_M, GROUND_POINTS, PLACE, VISIBILITY as V } from './constants.js';
import { depthOfValue } from './depth.js';
import { insidePicture, project } from './lens.js';

const ROAD_BELOW_M = 0.05;
const MIN_POINT_M = 0.5;
const MAX_DT_S = 0.1;

export const freshState = () => ({ share: 0, shown: true, pending_s: 0 });

const offsetFrom = (rider, right, up, forward) => [0, 1, 2].map((k) => rider.feet[k] + rider.right[k] * right + rider.up[k] * up + rider.forward[k] * forward);

// The layers picture as pixels: { width, height, data } (RGBA, twice as wide as one half).
export function layerReader(pixels, lens) {
  const half = pixels.width / 2;
  const sx = half / lens.width_px;
  const sy = pixels.height / lens.height_px;
  const red = (x, y) => pixels.data[(y * pixels.width + x) * 4];
  return (u, v) => {
    const x = Math.min(half - 1, Math.max(0, Math.floor(u * sx)));
    const y = Math.min(pixels.height - 1, Math.max(0, Math.floor(v * sy)));
    const user = red(half + x, y);
    return { footage: depthOfValue(red(x, y)), roadUser: user >= DEPTH.roadUserFrom ? depthOfValue(user) : Infinity };
  };
}

// A point's samples: { depth, footage, roadUser, road }, or null when it cannot be sampled.
function sample(point, ctx) {
  const q = project(ctx.lens, ctx.pose, point);
  if (q === null || q.depth < MIN_POINT_M || !insidePicture(ctx.lens, q)) return null;
  const at = ctx.read(q.u, q.v);
  const cameraY = ctx.pose.position[1];
  const below = cameraY - point[1];
  const road = below > ROAD_BELOW_M ? (q.depth * (cameraY - ctx.feetY)) / below : Infinity;
  return { depth: q.depth, ...at, road };
}

export function groundAgrees(samples) {
  if (samples.length < V.groundMinPoints) return false;
  const agreeing = samples.filter((s) => Math.abs(s.footage - s.depth) <= V.groundTolerance * s.depth).length;
  return agreeing >= V.groundAgree * samples.length;
}

export function bodyPointHidden(s, ground) {
  if (!(s.footage < s.depth - V.marginM)) return false;
  if (s.depth > V.farFromM && s.footage > (ground ? V.farRatioOnRoad : V.farRatio) * s.depth) return false;
  if (s.roadUser < s.depth - V.roadUserMarginM) return false;
  return !(s.footage > V.roadRatio * s.road);
}

// The instant hidden share of one rider, whether its ground agrees, and the depth of its probe
// point 1 m above the feet (null when behind the camera).
export function sampleRider(rider, { lens, pose, read }) {
  const ctx = { lens, pose, read, feetY: rider.feet[1] };
  const ground = [];
  for (const [r, f] of GROUND_POINTS) {
    const s = sample(offsetFrom(rider, r, GROUND_LIFT_M, f), ctx);
    if (s) ground.push(s);
  }
  const agrees = groundAgrees(ground);
  let sampled = 0;
  let hidden = 0;
  for (const [r, u, f] of BODY_POINTS) {
    const s = sample(offsetFrom(rider, r, u, f), ctx);
    if (!s) continue;
    sampled += 1;
    if (bodyPointHidden(s, agrees)) hidden += 1;
  }
  const probe = project(lens, pose, offsetFrom(rider, 0, PLACE.probeUpM, 0));
  return { instant: sampled > 0 ? hidden / sampled : 0, groundAgrees: agrees, probeDepth: probe?.depth ?? null };
}

// One step of a rider's state (changed in place and returned) by its instant share.
export function stepState(state, instant, dt) {
  const step = Math.min(MAX_DT_S, Math.max(0, Number.isFinite(dt) ? dt : 0));
  state.share += (1 - Math.exp(-step / V.averageS)) * (instant - state.share);
  let wanted = state.shown;
  if (state.share > V.hideAt || instant > V.hideNowAt) wanted = false;
  else if (instant < V.showAt) wanted = true;
  if (wanted === state.shown) {
    state.pending_s = 0;
    return state;
  }
  state.pending_s += step;
  if (state.pending_s >= (wanted ? V.holdToShowS : V.holdToHideS) - 1e-9) {
    state.shown = wanted;
    state.pending_s = 0;
  }
  return state;
}

// The visibility step over the placed riders: states kept by rider id in `states` (a Map).
// Without a layers picture every rider is shown. Answers per rider { id, visible, hidden,
// groundAgrees, probeDepth } and fills the placed riders' visible and hidden fields.
export function stepVisibility({ placed, states, pixels, lens, pose, dt }) {
  const read = pixels ? layerReader(pixels, lens) : null;
  return placed.map((rider) => {
    let state = states.get(rider.id);
    if (!state) states.set(rider.id, (state = freshState()));
    if (!read) {
      rider.visible = true;
      rider.hidden = 0;
      const probe = project(lens, pose, offsetFrom(rider, 0, PLACE.probeUpM, 0));
      return { id: rider.id, visible: true, hidden: 0, groundAgrees: false, probeDepth: probe?.depth ?? null };
    }
    const seen = sampleRider(rider, { lens, pose, read });
    stepState(state, seen.instant, dt);
    rider.visible = state.shown;
    rider.hidden = state.share;
    return { id: rider.id, visible: state.shown, hidden: state.share, instant: seen.instant, groundAgrees: seen.groundAgrees, probeDepth: seen.probeDepth };
  });
}
