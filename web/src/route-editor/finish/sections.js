// The finish page's sections in their order, and the marker each shows in the rail.

export const SECTIONS = Object.freeze([
  { id: 'start_finish', icon: '⚑' },
  { id: 'segments', icon: '⏱' },
  { id: 'lane', icon: '⇹' },
  { id: 'lighting', icon: '☀' },
  { id: 'rider_visibility', icon: '◉' },
  { id: 'height_profile', icon: '⛰' },
  { id: 'props', icon: '▣' },
  { id: 'summary', icon: '✓' },
]);

export const SECTION_IDS = Object.freeze(SECTIONS.map((section) => section.id));

// The rail marker of a section from the finish state's entries: { kind: 'spinner' | 'later' |
// 'to_fix' | 'count' | 'dot' | null, count?, state? }.
export function railMarker(id, entries) {
  const entry = Array.isArray(entries) ? entries.find((e) => e?.section === id) : undefined;
  if (!entry) return { kind: null };
  if (entry.updating === true) return { kind: 'spinner' };
  if (entry.state === 'later') return { kind: 'later' };
  const count = Number.isInteger(entry.count) ? entry.count : null;
  if (id === 'summary' && count !== null && count > 0) return { kind: 'to_fix', count };
  if (id === 'segments' && count !== null) return { kind: 'count', count };
  return { kind: 'dot', state: ['ok', 'warning', 'failure'].includes(entry.state) ? entry.state : 'ok' };
}
