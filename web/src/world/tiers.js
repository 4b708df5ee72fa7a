// What each graphics setting changes in the world view, in one table, and the world component's
// mapping of a settings value onto the view's and the scene's setters. Rows whose consumers are
// not drawn yet (glass, water, the rich body, the minimap's drawing) are data for them.

// The view-distance records: how far ahead is streamed and where the fog ends.
export const VIEW_DISTANCES = Object.freeze({
  near: Object.freeze({ aheadM: 1200, fogFarMaxM: 950 }),
  medium: Object.freeze({ aheadM: 2000, fogFarMaxM: 1650 }),
  far: Object.freeze({ aheadM: 3000, fogFarMaxM: 3000 }),
});

// The window glass of level 0, where the pack's glass is not drawn.
export const PLAIN_GLASS = Object.freeze({ metalness: 0.35, roughness: 0.1 });

// Building chunks are built at the detail itself; "rich" also brings the rich bike and body, and
// the numbered plates on lamp posts.
export const BUILDING_DETAILS = Object.freeze({
  plain: Object.freeze({ chunkDetail: 'plain', glassLevel: 0, richBike: false, richBody: false, lampPlates: false }),
  standard: Object.freeze({ chunkDetail: 'standard', glassLevel: 1, richBike: false, richBody: false, lampPlates: false }),
  rich: Object.freeze({ chunkDetail: 'rich', glassLevel: 2, richBike: true, richBody: true, lampPlates: true }),
});

// The near tree field's reach, and the detail the distant forest is built at (none at "low").
export const TREE_DETAILS = Object.freeze({
  low: Object.freeze({ nearReachM: 70, distantForest: null }),
  standard: Object.freeze({ nearReachM: 250, distantForest: 'standard' }),
  high: Object.freeze({ nearReachM: 500, distantForest: 'high' }),
});

export const NEAR_REACH_M = Object.freeze(Object.fromEntries(Object.entries(TREE_DETAILS).map(([tier, row]) => [tier, row.nearReachM])));

// Past its reach the ground detail fades to half over this much more.
export const GROUND_DETAIL_FADE_M = 200;
// Ground cover is ranked by the way-edge raster from this ground detail on, on "place" worlds.
export const COVER_RANKED_FROM = 'low';

// The paving texture's size in pixels per ground detail: no finer paving than the detail reach
// shows is worth the upload.
export const PAVING_TEXTURE_PX = Object.freeze({ off: 256, low: 256, standard: 512, high: 1024 });

// The ground program's level (way wear from 1, detail textures from 2), the detail textures' reach
// and anisotropy, and the paving texture's size. The ground shading reads its levels from here.
export const GROUND_DETAILS = Object.freeze({
  off: Object.freeze({ level: 0, detailReachM: 0, anisotropy: 1, pavingPx: PAVING_TEXTURE_PX.off }),
  low: Object.freeze({ level: 1, detailReachM: 0, anisotropy: 1, pavingPx: PAVING_TEXTURE_PX.low }),
  standard: Object.freeze({ level: 2, detailReachM: 60, anisotropy: 8, pavingPx: PAVING_TEXTURE_PX.standard }),
  high: Object.freeze({ level: 3, detailReachM: 120, anisotropy: 16, pavingPx: PAVING_TEXTURE_PX.high }),
});

// The one glossy material of "basic" water; the land palette gives its colour where it has one.
export const BASIC_WATER = Object.freeze({ colour: 0x3a6ea5, roughness: 0.15, metalness: 0.5 });

// "basic": the plain material; otherwise the moving surface at its quality, reflected at "high".
export const WATER_QUALITIES = Object.freeze({
  basic: Object.freeze({ surface: null, reflection: false }),
  low: Object.freeze({ surface: 0, reflection: false }),
  medium: Object.freeze({ surface: 1, reflection: false }),
  high: Object.freeze({ surface: 2, reflection: true }),
});

// The canvas's pixel ratio is min(device pixel ratio, this) × the resolution's share.
export const MAX_PIXEL_RATIO = 1.75;
export const RESOLUTIONS = Object.freeze({ 50: 0.5, 75: 0.75, 100: 1 });

export const MINIMAP_STYLES = Object.freeze({
  '3d': Object.freeze({ drawn: '3d', pictures: true }),
  flat: Object.freeze({ drawn: 'flat', pictures: true }),
  off: Object.freeze({ drawn: null, pictures: false }),
});

// Antialiasing asks for a multisampled canvas, which only a new canvas gets: it applies from the
// next mount. Glow is drawn only on worlds that have one (the arena).
export const TIERS = Object.freeze({
  viewDistance: VIEW_DISTANCES,
  buildingDetail: BUILDING_DETAILS,
  treeDetail: TREE_DETAILS,
  groundDetail: GROUND_DETAILS,
  waterQuality: WATER_QUALITIES,
  resolution: RESOLUTIONS,
  minimap: MINIMAP_STYLES,
});

// The tier's row of a setting, or the row of `fallback` for a value the table does not know.
export function tierOf(setting, value, fallback) {
  const rows = TIERS[setting];
  if (!rows) throw new Error(`there is no graphics setting ${setting}`);
  return Object.hasOwn(rows, value) ? rows[value] : rows[fallback];
}

// The canvas's pixel ratio for a resolution setting ("50", "75" or "100" per cent).
export function pixelRatioFor(devicePixelRatio, resolution) {
  const dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const share = Object.hasOwn(RESOLUTIONS, resolution) ? RESOLUTIONS[resolution] : 1;
  return Math.min(dpr, MAX_PIXEL_RATIO) * share;
}

// One setting of the record onto the view (its scene's setters and its own); answers whether the
// setting is one the view takes while it runs.
export function applySetting(view, setting, value) {
  const scene = view.scene;
  switch (setting) {
    case 'viewDistance':
      scene.setViewDistance(value);
      return true;
    case 'buildingDetail':
      scene.setBuildingDetail(value);
      scene.setRichBikeModel(tierOf('buildingDetail', value, 'standard').richBike);
      return true;
    case 'waterQuality':
      scene.setWaterQuality(value);
      return true;
    case 'groundDetail':
      scene.setGroundDetail(value);
      return true;
    case 'treeDetail':
      scene.setTreeDetail(value);
      return true;
    case 'resolution':
      view.setResolution(value);
      return true;
    case 'glowEffects':
      view.setGlowEffects(value !== false);
      return true;
    default:
      return false;
  }
}
