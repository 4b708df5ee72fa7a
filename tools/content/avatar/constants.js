// Every seed and constant the generator chooses for itself. Changing any of them changes the
// output files, and the digests with them (npm run content -- --update-digests).

// Integer hash seeds, one per use, so a change to one shape never moves another.
export const SEEDS = {
  hairStrands: 0x2c1b3c6d,
  skinPores: 0x297a2d39,
  folds: 0x6b43a9b5,
  shards: 0x1b873593,
  contours: 0x5bd1e995,
  dots: 0x68e31da4,
  flakes: 0x3c6ef372,
  knobs: 0x510e527f,
};

// Region indices: the kit's colour regions in their fixed order.
export const REGIONS = ['jersey', 'sleeve', 'shorts', 'skin', 'sock', 'shoe', 'frame', 'component', 'tyre', 'metal', 'tape', 'helmet', 'liner', 'glasses'];
export const REGION = Object.fromEntries(REGIONS.map((r, i) => [r, i]));

// Surface relief codes on rigid parts.
export const RELIEF = { none: 0, wrap: 1, file: 2, knobs: 3 };

// Seams of the body in its rest pose, heights above the ground in metres.
export const SEAMS = { waist: 0.93, hem: 0.6, sock: 0.2, sleeve: 0.16, neck: 1.44 };
// Where a sleeve ends, as distance out from the shoulder joint along the arm.
export const SLEEVE_END_M = 0.23;

// Ring and segment counts per level: [around, along per metre].
export const BODY_LEVELS = {
  near: { around: 16, perMetre: 36, head: [18, 14] },
  far: { around: 7, perMetre: 12, head: [8, 6] },
  rich: { around: 24, perMetre: 46, head: [32, 24] },
};
export const BIKE_LEVELS = {
  near: { around: 10, tyreAround: 56, tyreSection: 10, spokes: 0, chain: false },
  far: { around: 4, tyreAround: 16, tyreSection: 4, spokes: 0, chain: false },
  rich: { around: 16, tyreAround: 128, tyreSection: 16, spokes: 24, chain: true },
};
export const ROBOT_LEVELS = {
  near: { around: 8, perMetre: 30, head: [12, 8] },
  far: { around: 4, perMetre: 10, head: [6, 4] },
};

// Triangle budgets per file.
export const BUDGETS = {
  'body-near.glb': 8000, 'body-far.glb': 1500, 'body-rich.glb': 30000, 'garments-rich.glb': 30000,
  'robot-near.glb': 8000, 'robot-far.glb': 1500, bike: 12000, 'bike-far': 2000, 'bike-rich': 40000,
};

// Frame geometry shared by the models (metres, radians).
export const FRAME = {
  headAngleDeg: 73,
  forkRakeM: 0.045,
  headTubeM: 0.14,
  stemDropM: 0.035,
  chainstayHalfM: 0.065,
  seatClusterBelowSaddleM: 0.17,
  forkHalfM: 0.055,
  pedalAxleM: 0.07,
  pedalHalfM: 0.05,
  saddleLengthM: 0.26,
  saddleWidthM: 0.07,
  chainringRadiusM: 0.1,
};

// Texture and atlas sizes.
export const BODY_TEXTURE_PX = 512;
export const DESIGN_SIZES = [512, 1024, 2048];
export const FRAME_SIZES = [512, 1024];

// cwebp settings: lossless, so flat kit colours stay exact; no metadata.
export const CWEBP_ARGS = ['-quiet', '-lossless', '-exact', '-q', '60', '-m', '2', '-metadata', 'none'];
