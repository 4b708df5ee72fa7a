// The recipe's keyframe tracks as the finish page steps through them: the key in effect at a time,
// the stepper's selection, and the edits that add, change or remove a key.

// The recipe field each track's keys live in.
const FIELDS = Object.freeze({ lane: 'road', lighting: 'lighting', draw_range: 'draw_range' });

export const TRACKS = Object.freeze(Object.keys(FIELDS));

// A track's keys, earliest first; none for a track the recipe lacks.
export function trackKeys(recipe, track) {
  const keys = recipe?.[FIELDS[track]];
  return Array.isArray(keys) ? [...keys].sort((a, b) => a.at_s - b.at_s) : [];
}

// The index of the key in effect at t: the last not after t, or the first when all are later;
// -1 without keys.
export function keyIndexAt(keys, t) {
  if (keys.length === 0) return -1;
  let index = 0;
  for (let i = 0; i < keys.length; i += 1) if (keys[i].at_s <= t) index = i;
  return index;
}

export const keyAt = (keys, t) => keys[keyIndexAt(keys, t)] ?? null;

// The stepper over a track: the picked key (by its time) while it exists, else the key in effect
// at the playhead.
export function stepperView(keys, playhead, pickedAt = null) {
  let index = pickedAt === null ? -1 : keys.findIndex((key) => key.at_s === pickedAt);
  if (index < 0) index = keyIndexAt(keys, playhead);
  return {
    index,
    key: keys[index] ?? null,
    count: keys.length,
    before: index > 0 ? keys[index - 1].at_s : null,
    after: index >= 0 && index < keys.length - 1 ? keys[index + 1].at_s : null,
    // The edit refuses to remove a track's first key.
    canRemove: index > 0,
  };
}

// A copy of the key in effect at the playhead, placed at the playhead; null without keys.
export function addKeyEdit(track, keys, playhead) {
  const from = keyAt(keys, playhead);
  return from === null ? null : { edit: track, key: { ...from, at_s: playhead } };
}

export const changeKeyEdit = (track, key, changes) => ({ edit: track, key: { ...key, ...changes } });

export const removeKeyEdit = (track, key) => ({ edit: 'remove_keyframe', track, at_s: key.at_s });

// Footage seconds as minutes:seconds with one decimal.
export function keyTime(seconds) {
  const tenths = Math.max(0, Math.round((Number(seconds) || 0) * 10));
  const minutes = Math.floor(tenths / 600);
  const rest = tenths - minutes * 600;
  return `${minutes}:${String(Math.floor(rest / 10)).padStart(2, '0')}.${rest % 10}`;
}
