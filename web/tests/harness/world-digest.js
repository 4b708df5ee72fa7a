// A parsed world as bytes to hash: the JSON of everything but its typed arrays, each typed array
// named in the JSON by its kind and place, then every typed array's bytes in that order.

export function worldDigestBytes(world) {
  const arrays = [];
  const json = JSON.stringify(world, (_, value) => {
    if (!ArrayBuffer.isView(value)) return value;
    arrays.push(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return { typed: value.constructor.name, at: arrays.length - 1, length: value.length };
  });
  const text = new TextEncoder().encode(json);
  const out = new Uint8Array(text.length + arrays.reduce((n, a) => n + a.length, 0));
  out.set(text);
  let at = text.length;
  for (const array of arrays) {
    out.set(array, at);
    at += array.length;
  }
  return out;
}
