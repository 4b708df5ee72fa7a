// The numbers of riders drawn into filmed footage, in one place, so that the pure rules and the
// shaders agree and two runs draw the same picture.

export const VISIBILITY = Object.freeze({
  hideAt: 0.75,
  hideNowAt: 0.9,
  showAt: 0.3,
  holdToHideS: 0.2,
  holdToShowS: 0.35,
  averageS: 0.6,
  marginM: 0.5,
  roadUserMarginM: 0.5,
  farFromM: 25,
  farRatio: 0.85,
  farRatioOnRoad: 0.6,
  roadRatio: 0.75,
  groundAgree: 0.6,
  groundTolerance: 0.25,
  groundMinPoints: 3,
});

// Right, up, forward offsets from the feet, in metres.
export const BODY_POINTS = Object.freeze([
  [0, 0.35, 0.5], [0, 0.35, -0.5], [0, 0.9, -0.15], [0, 1.15, 0.3], [0, 1.45, 0.1],
  [0, 1.65, 0.25], [0.2, 1.1, 0.35], [-0.2, 1.1, 0.35], [0, 0.7, 0.1], [0, 1.3, -0.1],
].map(Object.freeze));
// Right, forward offsets on the road, each lifted a little so that it is not inside the road.
export const GROUND_POINTS = Object.freeze([[0, 0], [0.6, 0], [-0.6, 0], [0, 1.2], [0, -1.2]].map(Object.freeze));
export const GROUND_LIFT_M = 0.02;

export const PLACE = Object.freeze({
  selfAheadM: 5,
  gapMinM: 1,
  gapMaxM: 30,
  gapStepM: 0.5,
  sideMinM: -3,
  sideMaxM: 3,
  sideStepM: 0.1,
  lateralScale: 0.82,
  headM: 1.7,
  // The depth the cut pass reads for a rider: this far above the feet along its up vector.
  probeUpM: 1,
});

export const ROAD = Object.freeze({
  directionHalfM: 1.5,
  forwardHalfM: 2,
  curveNearM: 2,
  curveFarM: 6,
  leanLimitRad: 0.44,
  gravity: 9.81,
});

export const LENS = Object.freeze({
  behindZ: -0.000001,
  undistortIterations: 12,
});

export const DEPTH = Object.freeze({
  nearestM: 1,
  farthestM: 200,
  // Road-user values below this are no road user at all; the rules count them from roadUserFrom.
  roadUserNone: 8,
  roadUserFrom: 53,
});

export const LIGHT = Object.freeze({
  sunWhite: 2.6,
  skyWhite: 1.4,
  sky: 0xdfe9f3,
  ground: 0x6a5a48,
  shadowMapPx: 2048,
  shadowBias: -0.0005,
  shadowMinR: 4,
  shadowPadM: 4,
  sunBackM: 30,
  shadowNear: 0.5,
  shadowFarPad: 60,
  // Before any keyframe the sun stands here (its colour and strength stay white).
  defaultAzimuthDeg: 180,
  defaultElevationDeg: 50,
  defaultShadowStrength: 0.5,
});

export const PASSES = Object.freeze({
  oversize: 1.5,
  maxSide: 4096,
  near: 0.1,
  far: 3000,
  marginBase: 0.5,
  marginPerM: 0.03,
  bandBase: 0.25,
  bandPerM: 0.015,
  cameraHeightMinM: 0.3,
  cameraHeightNoneM: 1.65,
  farRiders: 4,
  farProbeWithinM: 2.5,
  roadUserShare: 0.8,
  roadUserMarginM: 0.5,
  mixS: 0.04,
  mixMinDt: 1 / 120,
  dprMax: 2,
  shadowPlaneM: 6,
  // The rider pass's tone mapping and exposure in the warp pass.
  toneMapping: 'neutral',
  exposure: 1,
  // Shaders run at high precision, so that software and hardware GL agree.
  precision: 'highp',
});

export const STANDEE = Object.freeze({
  phaseStep: 2.399,
  phaseWrap: 6,
  // A rider whose snapshot gives no cadence is drawn coasting, cranks level.
  cadenceWhenNone: 0,
  // Standees are drawn in placement order: the self rider first, then by ahead distance.
  order: 'placement',
});

export const OVERLAY = Object.freeze({
  views: Object.freeze(['footage', 'depth', 'road-users', 'cut']),
  cutColour: Object.freeze([1, 0.1, 0.1]),
  cutAlpha: 0.85,
  // How opaque the depth and road-user pictures lie over the footage.
  layerAlpha: 0.8,
});
