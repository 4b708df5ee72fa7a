// Rewrites request addresses signed for an earlier video address to the renewed one: the two share
// a tail from some '/' on, and what comes before it is the signed prefix.
//
// Addresses signed for any earlier renewal are rewritten too: hls.js resolves segments against the
// address a playlist actually came from, which after one renewal is already the renewed one.

function prefixes(first, current) {
  let common = 0;
  while (common < first.length && common < current.length && first[first.length - 1 - common] === current[current.length - 1 - common]) common += 1;
  const ending = first.slice(first.length - common);
  const slash = ending.indexOf('/');
  if (slash < 0) return null;
  const tail = ending.slice(slash);
  return { from: first.slice(0, first.length - tail.length), to: current.slice(0, current.length - tail.length) };
}

export class UrlResigner {
  #first;
  #current;
  #earlier = [];

  constructor(first) {
    this.#first = String(first);
    this.#current = this.#first;
  }

  get first() {
    return this.#first;
  }

  get current() {
    return this.#current;
  }

  renew(url) {
    const fresh = String(url);
    if (fresh === this.#current) return;
    this.#earlier.unshift(this.#current);
    this.#current = fresh;
  }

  sign(u) {
    if (typeof u !== 'string') return u;
    for (const earlier of this.#earlier) {
      if (earlier === this.#current) continue;
      const found = prefixes(earlier, this.#current);
      if (found !== null && u.startsWith(`${found.from}/`)) return found.to + u.slice(found.from.length);
    }
    return u;
  }
}
