// The world renderer's graphics options: value lists in rank order, the named presets,
// how a set of values is named and how heavy it is, and the fallback pick.

export const GRAPHICS_OPTIONS = Object.freeze({
  viewDistance: Object.freeze(['near', 'medium', 'far']),
  buildingDetail: Object.freeze(['plain', 'standard', 'rich']),
  treeDetail: Object.freeze(['low', 'standard', 'high']),
  groundDetail: Object.freeze(['off', 'low', 'standard', 'high']),
  waterQuality: Object.freeze(['basic', 'low', 'medium', 'high']),
});

export const MINIMAP_OPTIONS = Object.freeze(['3d', 'flat', 'off']);
export const RESOLUTION_OPTIONS = Object.freeze(['50', '75', '100']);

export const DETAIL_FIELDS = Object.freeze(Object.keys(GRAPHICS_OPTIONS));
// The six values a preset sets and a pick carries as its detail.
export const PICK_FIELDS = Object.freeze([...DETAIL_FIELDS, 'minimap']);

// What a store operation falls back to when it is handed a value that is not allowed.
export const STORE_DEFAULTS = Object.freeze({
  viewDistance: 'far',
  buildingDetail: 'standard',
  treeDetail: 'standard',
  groundDetail: 'standard',
  waterQuality: 'medium',
  minimap: '3d',
  resolution: '100',
});

const OPTIONS_OF = Object.freeze({ ...GRAPHICS_OPTIONS, minimap: MINIMAP_OPTIONS, resolution: RESOLUTION_OPTIONS });

export function isGraphicsValue(field, value) {
  return Object.hasOwn(OPTIONS_OF, field) && OPTIONS_OF[field].includes(value);
}

function preset(viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap) {
  return Object.freeze({ viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap });
}

export const QUALITY_PRESETS = Object.freeze({
  lightest: preset('near', 'plain', 'low', 'off', 'basic', 'flat'),
  light: preset('far', 'standard', 'low', 'off', 'medium', 'flat'),
  balanced: preset('far', 'standard', 'standard', 'standard', 'medium', '3d'),
  best: preset('far', 'rich', 'high', 'high', 'high', '3d'),
});

export const PRESET_NAMES = Object.freeze(Object.keys(QUALITY_PRESETS));

export function presetOf(values) {
  const name = PRESET_NAMES.find((candidate) =>
    PICK_FIELDS.every((field) => values?.[field] === QUALITY_PRESETS[candidate][field]),
  );
  return name ?? 'custom';
}

const HIGHEST_RANKS = DETAIL_FIELDS.reduce((sum, field) => sum + GRAPHICS_OPTIONS[field].length - 1, 0);

const LOAD_WORDS = Object.freeze({
  Light: 'quality.preset.light',
  Moderate: 'shell.settingsCategories.moderate',
  Heavy: 'shell.settingsCategories.heavy',
});

// How heavy the five detail values are for the machine; the minimap does not count.
export function machineLoad(values) {
  const ranks = DETAIL_FIELDS.reduce(
    (sum, field) => sum + Math.max(0, GRAPHICS_OPTIONS[field].indexOf(values?.[field])),
    0,
  );
  const share = ranks / HIGHEST_RANKS;
  const word = share <= 1 / 3 ? 'Light' : share <= 3 / 4 ? 'Moderate' : 'Heavy';
  return { share, word, key: LOAD_WORDS[word] };
}

// A phone or tablet by its user agent; the desktop window never is one.
export function isPhoneOrTablet(nav = globalThis.navigator) {
  const agent = typeof nav?.userAgent === 'string' ? nav.userAgent : '';
  if (/iPhone|iPad|iPod|Android/.test(agent)) return true;
  return /Macintosh/.test(agent) && Number(nav?.maxTouchPoints) > 1;
}

export function pickOf(presetName, resolution, mobile = false) {
  const detail = { ...QUALITY_PRESETS[presetName] };
  if (mobile) detail.viewDistance = 'near';
  return { detail, resolution };
}

export function fallbackPick(mobile = false) {
  return pickOf('balanced', '100', mobile);
}

export function presetLabelKey(name) {
  return `quality.preset.${name}`;
}

export function valueLabelKey(setting, value) {
  return `settings.labels.${setting}.${value}_name`;
}

export function lookLabelKey(look) {
  return `settings.labels.look.${look}`;
}
