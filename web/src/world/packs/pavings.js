// The paving catalogue the shipped provider paints from. Until the packs lay their own pavings it
// holds one plain paving, the default, which every id it does not know and every pack without
// pavings of its own is painted with.

export const DEFAULT_PAVING_ID = 'asphalt';

const STYLES = Object.freeze({
  asphalt: Object.freeze({ period_m: 1, bond: Object.freeze({ kind: 'plain' }), kerbstone: Object.freeze({ width_m: 0.15, length_m: 1, chamfer_m: 0.02 }) }),
});

const ASPHALT_LOOK = Object.freeze({
  colour: Object.freeze([0.34, 0.34, 0.35]),
  variation: 0.1,
  chips: Object.freeze({ size_m: 0.05, share: 0.18, colour: Object.freeze([0.52, 0.5, 0.47]) }),
  joint_m: 0,
  bevel_m: 0.001,
  joint_shade: 1,
  kerbstone_colour: Object.freeze([0.62, 0.61, 0.58]),
});

// An id names a style only as the catalogue's own key (not "constructor" and the like).
export const PAVING_CATALOGUE = Object.freeze({
  style: (id) => (typeof id === 'string' && Object.hasOwn(STYLES, id) ? STYLES[id] : undefined),
  default_id: DEFAULT_PAVING_ID,
});

export const PAVING_LOOKS = Object.freeze({ builtin: Object.freeze({ asphalt: ASPHALT_LOOK }), default: ASPHALT_LOOK });
