// One range of a file over fetch, as bytes; a server that ignores Range answers 200 with the whole
// file, which is cut to the range.

export class RangeRefused extends Error {
  constructor(status) {
    super(`answered ${status}`);
    this.status = status;
  }
}

// from, to: inclusive byte offsets.
export async function readRange(fetch, url, from, to, init = {}) {
  const answer = await fetch(url, { ...init, headers: { Range: `bytes=${from}-${to}` } });
  if (!answer.ok) throw new RangeRefused(answer.status);
  const bytes = await answer.arrayBuffer();
  return answer.status === 200 ? bytes.slice(from, to + 1) : bytes;
}
