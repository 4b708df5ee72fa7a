// A device's name as the pills, the door and the tiles show it: no maker's prefix, no serial.

const SERIAL = /^(?=.*\d)[0-9a-f]{4,}$/i;
const WAHOO = /^(wahoo)(?:\s+|$)/i;

// { name, dropped }: the short name and the parts it left out, in the order the name has them.
export function splitName(raw) {
  let rest = String(raw ?? '').trim();
  const dropped = [];
  const prefix = WAHOO.exec(rest);
  if (prefix) {
    dropped.push(prefix[1]);
    rest = rest.slice(prefix[0].length);
  }
  let words = rest.split(/\s+/).filter((word) => word !== '');
  if (words.length > 1 && SERIAL.test(words.at(-1))) {
    dropped.push(words.at(-1));
    words = words.slice(0, -1);
  }
  // A name that is only the maker keeps it rather than showing nothing.
  if (words.length === 0) return { name: String(raw ?? '').trim(), dropped: [] };
  return { name: words.join(' '), dropped };
}

export const shortName = (raw) => splitName(raw).name;
