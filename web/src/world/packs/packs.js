// The vernacular packs: each region's look of ordinary buildings as one record. A field a pack
// leaves out takes the default below; the packs' data live in data/ and are frozen once read.

import alpine from './data/alpine.json' with { type: 'json' };
import berlin from './data/berlin.json' with { type: 'json' };

// In this order; the first is the fallback.
export const PACK_KEYS = Object.freeze(['alpine', 'berlin', 'paris', 'vinschgau', 'munich', 'london', 'nyc']);

const WHITE = [1, 1, 1];

export const PACK_DEFAULTS = Object.freeze({
  defaultWallPalette: [[0.9, 0.88, 0.84]],
  outlierPalette: null,
  outlierShare: 0,
  surfaceStrength: 0,
  masonry: {},
  laidMasonry: null,
  storeyHeightM: 3,
  bayWidthM: 3,
  groundStoreyRatio: 1,
  minOpeningWallM: 2.4,
  entranceMinWallM: 4,
  footprintToleranceM: 0.5,
  heightRange: null,
  formResponse: {},
  windowStyles: [],
  doorStyles: [],
  revealDepthM: 0.15,
  doorRevealDepthM: 0.2,
  cillProjectionM: 0.05,
  windowColour: WHITE,
  frameColour: WHITE,
  glazingBarColour: [0.85, 0.85, 0.82],
  lampColour: [1, 0.86, 0.62],
  frontageWindows: false,
  plainWindows: false,
  plainWallFromPick: false,
  groundPlans: null,
  shopShare: 0,
  shopfrontSillM: 0.5,
  shopfrontHeadM: 3,
  shopfrontGlazing: null,
  groundUseFronts: null,
  archetypes: [],
  archetypeClasses: [],
  archetypePick: 'first-fit',
  showpieceShare: 0,
  worshipArchetype: null,
  plattenbau: false,
  zones: null,
  neighbourHidesToItsTop: false,
  dressToStreetEave: false,
  dressesBackBuildings: false,
  opensBuildingPassages: false,
  dressesMappedLandmarks: false,
  dressesOpenGroundWalls: false,
  setbacks: null,
  roofColours: [[0.42, 0.4, 0.4]],
  roofCovers: null,
  roofTile: null,
  roofInsetM: 2,
  roofPitch: 1,
  zincSeams: null,
  mansard: null,
  mansardWhere: null,
  gableRoofs: null,
  plinthHeightM: 0,
  plinthColour: [0.5, 0.48, 0.46],
  facades: {},
  pavings: {},
  pavedGround: null,
  pavedPlazas: false,
  treePits: null,
  viaduct: null,
  bridges: null,
  quays: null,
  quayParapet: null,
  skylineReflection: null,
});

const deepFreeze = (o) => {
  for (const v of Object.values(o)) if (v && typeof v === 'object') deepFreeze(v);
  return Object.freeze(o);
};

// A pack record with every default filled in.
export function withDefaults(data) {
  const pack = structuredClone(PACK_DEFAULTS);
  for (const [field, value] of Object.entries(data)) {
    if (field !== 'key' && !(field in PACK_DEFAULTS)) throw new Error(`vernacular pack ${data.key}: unknown field "${field}"`);
    pack[field] = structuredClone(value);
  }
  pack.key = data.key;
  return deepFreeze(pack);
}

// The packs whose data are written; another key counts as unknown.
const WRITTEN = new Map([alpine, berlin].map((data) => [data.key, withDefaults(data)]));

export const packOf = (key) => WRITTEN.get(key) ?? null;

// The pack a world is dressed with: the requested key when it names a written pack, else the
// world's vernacular_default, else the first pack.
export function choosePack(requested, world) {
  return packOf(requested) ?? packOf(world?.vernacular_default) ?? WRITTEN.get(PACK_KEYS[0]);
}
