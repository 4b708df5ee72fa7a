// The paving catalogue the shipped provider paints from: paving styles by id (period, bond,
// kerbstone), the built-in looks a pack without its own look of an id is painted with, and the
// tree pit styles. Every id it does not know is painted with the default paving.

import data from './pavings.json' with { type: 'json' };

const deepFreeze = (o) => {
  for (const v of Object.values(o)) if (v && typeof v === 'object') deepFreeze(v);
  return Object.freeze(o);
};

const CATALOGUE = deepFreeze(structuredClone(data));

export const DEFAULT_PAVING_ID = CATALOGUE.default_id;

// Ids are looked up only as the catalogue's own keys (not "constructor" and the like).
const own = (table, id) => (typeof id === 'string' && Object.hasOwn(table, id) ? table[id] : undefined);

export const PAVING_CATALOGUE = Object.freeze({
  style: (id) => own(CATALOGUE.styles, id),
  default_id: DEFAULT_PAVING_ID,
  ids: Object.freeze(Object.keys(CATALOGUE.styles)),
  tree_pit_styles: CATALOGUE.tree_pit_styles,
  treePitStyle(style) {
    const row = own(CATALOGUE.tree_pit_styles, style);
    if (!row) throw new Error(`pavings.json has no tree pit style ${style}`);
    return row;
  },
});

export const PAVING_LOOKS = Object.freeze({ builtin: CATALOGUE.looks, default: CATALOGUE.looks[DEFAULT_PAVING_ID] });

// A catalogue whose every style has a look and whose default is one of its styles; the data are
// ours, so a slip here is a fault of the build, caught when the module loads.
for (const id of PAVING_CATALOGUE.ids) if (!own(CATALOGUE.looks, id)) throw new Error(`pavings.json: paving ${id} has no look`);
if (!PAVING_CATALOGUE.style(DEFAULT_PAVING_ID)) throw new Error(`pavings.json: the default paving ${DEFAULT_PAVING_ID} is not a style`);
