// What the page and the build worker share about their messages: the job types, tile keys, the
// text of a thrown value, and the transfer list of a message.

// The six job types with builders of their own; any other type is built as a chunk.
export const JOB_TYPES = Object.freeze(['terrain', 'cover', 'distant-trees', 'pavement', 'paving-textures', 'skyline']);

// Terrain tiles, cover tiles and distant-tree lists are named by kind and tile position.
export function tileKey(kind, tileX, tileZ) {
  return `${kind}:${tileX}:${tileZ}`;
}

export function textOf(thrown) {
  if (thrown instanceof Error) return thrown.message;
  if (typeof thrown === 'object' && thrown !== null && typeof thrown.message === 'string') return thrown.message;
  return String(thrown);
}

// A shared buffer cannot be moved, and another realm's ArrayBuffer fails instanceof.
function isPlainBuffer(buffer) {
  return Object.prototype.toString.call(buffer) === '[object ArrayBuffer]';
}

// The buffers of every typed array inside `value`, each once, for postMessage's transfer list.
export function transferList(value) {
  const found = new Set();
  const seen = new Set();
  const walk = (item) => {
    if (item === null || typeof item !== 'object' || seen.has(item)) return;
    seen.add(item);
    if (ArrayBuffer.isView(item)) {
      if (isPlainBuffer(item.buffer)) found.add(item.buffer);
      return;
    }
    if (Array.isArray(item)) {
      for (const entry of item) walk(entry);
      return;
    }
    for (const key of Object.keys(item)) walk(item[key]);
  };
  walk(value);
  return [...found];
}
