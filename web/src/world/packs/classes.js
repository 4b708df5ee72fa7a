// Use classes and the pack lookups along a class's chain of parents.

const PARENTS = Object.freeze({
  house: 'residential',
  apartments: 'residential',
  office: 'commercial',
  retail: 'commercial',
  hospitality: 'commercial',
  storage: 'industrial',
  education: 'civic',
  health: 'civic',
  culture: 'civic',
  garage: 'ancillary',
  canopy: 'ancillary',
  outbuilding: 'ancillary',
  tower: 'structure',
  mast: 'structure',
  chimney: 'structure',
  crane: 'structure',
  tank: 'structure',
  grandstand: 'structure',
  wall: 'structure',
  monument: 'structure',
  bridge: 'structure',
  waterworks: 'structure',
});

// A class, its parents, then "unknown".
export function classChain(useClass) {
  const chain = [];
  let c = useClass && useClass !== 'unknown' ? useClass : null;
  while (c && !chain.includes(c)) {
    chain.push(c);
    c = PARENTS[c] ?? null;
  }
  chain.push('unknown');
  return chain;
}

const isSet = (v) => v !== undefined && v !== null && !(Array.isArray(v) && v.length === 0);

// The first facades entry along the chain that sets `property`, else the pack's own value, else
// undefined.
export function lookUp(pack, chain, property, { ownValue = true } = {}) {
  for (const c of chain) {
    const v = pack.facades?.[c]?.[property];
    if (isSet(v)) return v;
  }
  if (!ownValue) return undefined;
  const own = pack[property];
  return isSet(own) ? own : undefined;
}

const allOf = (list) => (list ?? []).map((_, i) => i);

// The height range of a building: along the chain without "unknown", then the form's response,
// then facades.unknown, then the pack's. "bake" and absence both mean: keep the world's height.
export function heightRangeOf(pack, chain, form) {
  for (const c of chain) {
    if (c === 'unknown') continue;
    const v = pack.facades?.[c]?.heightRange;
    if (isSet(v)) return v;
  }
  const byForm = form ? pack.formResponse?.[form]?.heightRange : undefined;
  if (isSet(byForm)) return byForm;
  const unknown = pack.facades?.unknown?.heightRange;
  if (isSet(unknown)) return unknown;
  return isSet(pack.heightRange) ? pack.heightRange : null;
}

// The class style of a building in a pack.
export function classStyle(pack, useClass, form) {
  const chain = classChain(useClass);
  const get = (p) => lookUp(pack, chain, p);
  const openings = get('openings') ?? 'windows';
  const groundPlan = get('groundPlan') ?? (pack.groundPlans ? 'residential' : 'none');
  const entrances = get('entrances') ?? openings === 'windows';
  return {
    chain,
    openings,
    // A class lists indexes; the pack's own lists are the styles themselves, so all of them.
    windowStyles: lookUp(pack, chain, 'windowStyles', { ownValue: false }) ?? allOf(pack.windowStyles),
    doorStyles: lookUp(pack, chain, 'doorStyles', { ownValue: false }) ?? allOf(pack.doorStyles),
    wallSurface: get('wallSurface') ?? 'smooth',
    wallPalette: get('wallPalette') ?? pack.defaultWallPalette,
    outlierPalette: get('outlierPalette') ?? null,
    outlierShare: get('outlierShare') ?? 0,
    heightRange: heightRangeOf(pack, chain, form),
    parapetRange: (form ? pack.formResponse?.[form]?.parapetRange : undefined) ?? null,
    storeyHeightM: get('storeyHeightM'),
    bayWidthM: get('bayWidthM'),
    groundStoreyRatio: get('groundStoreyRatio') ?? 1,
    groundPlan,
    entrances,
    shopShare: get('shopShare') ?? 0,
    tallWindows: chain.includes('worship'),
  };
}
