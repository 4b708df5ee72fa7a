// Tree pit styles and colours. The shipped paving catalogue and the vernacular packs carry their
// own; a provider without a catalogue (the bare one) looks its pits up in these rows.

export const TREE_PIT_STYLES = Object.freeze({
  grate_square: Object.freeze({ shape: 'square', size: 1.2, fenced: false, parts: Object.freeze(['plate']), name: 'A weathered cast-iron grate flush with the paving, radial slots, a thin rim' }),
  grate_round: Object.freeze({ shape: 'round', size: 1.2, fenced: false, parts: Object.freeze(['plate']), name: 'The same grate, round' }),
  setts: Object.freeze({ shape: 'square', size: 1.2, fenced: false, parts: Object.freeze(['rim', 'fill']), name: 'Soil and bark mulch 4 cm below the paving inside a 0.15 m border of granite setts flush with it' }),
  resin: Object.freeze({ shape: 'round', size: 1.3, fenced: false, parts: Object.freeze(['plate', 'rim']), name: 'Resin-bound gravel flush with the paving, a thin stone rim' }),
  hoop: Object.freeze({ shape: 'square', size: 1.2, fenced: true, parts: Object.freeze(['fill', 'fence', 'fence_strip']), name: 'A soil pit with a 0.3 m hoop-top railing: four interlaced hoops a side, a foot rail' }),
  rail: Object.freeze({ shape: 'round', size: 1.3, fenced: true, parts: Object.freeze(['fill', 'fence', 'fence_strip']), name: 'A soil pit with six 0.3 m posts and two ring rails' }),
});

export const TREE_PIT_COLOURS = Object.freeze({ iron: 0x6b655c, slots: 0x3e3a35, rim: 0x57524b, steel: 0x1d2a24, stone: 0x8a8e90, setts: 0x8c8c8f, resin: 0xb39a73, soil: 0x4a3a2c });

// A lookup of style rows: the catalogue's treePitStyle(style) where a catalogue is given.
export function pitStyleLookup(catalogue = null) {
  if (catalogue && typeof catalogue.treePitStyle === 'function') return (style) => catalogue.treePitStyle(style) ?? null;
  return (style) => (Object.hasOwn(TREE_PIT_STYLES, style) ? TREE_PIT_STYLES[style] : null);
}

export function pitStyle(lookup, style) {
  const row = lookup(style);
  if (!row) throw new Error(`pavings.json has no tree pit style ${style}`);
  return row;
}

// The pack's treePits colours over these, as 0xrrggbb numbers or "#rrggbb" texts.
export function pitColours(pack = null) {
  const out = { ...TREE_PIT_COLOURS };
  for (const [name, value] of Object.entries(pack?.treePits ?? {})) {
    if (!Object.hasOwn(out, name)) continue;
    out[name] = typeof value === 'string' ? Number.parseInt(value.replace('#', ''), 16) : value;
  }
  return out;
}
