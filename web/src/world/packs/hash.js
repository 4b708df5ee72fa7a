// The draw every choice of a building comes from: H(v, n), and a building's seed.

const MUL = 73244475;

// H(v, n): |v| as a 32-bit integer, mixed twice, then v XOR (v >> 16) unsigned modulo n; 0 when
// n ≤ 0.
export function H(v, n) {
  if (!(n > 0)) return 0;
  let x = Math.abs(v | 0) | 0;
  // The shifts are of a signed 32-bit integer; only the last value is read unsigned.
  x = Math.imul(x ^ (x >> 16), MUL);
  x = Math.imul(x ^ (x >> 16), MUL);
  return ((x ^ (x >> 16)) >>> 0) % n;
}

// The seed of a building: its OpenStreetMap id cut to a signed 32-bit integer (its low 32 bits).
// Ids beyond 2^53 arrive as strings or BigInts and are cut exactly.
export function seedOf(osmId) {
  if (typeof osmId === 'bigint') return Number(BigInt.asIntN(32, osmId));
  if (typeof osmId === 'string' && /^-?\d+$/.test(osmId)) return Number(BigInt.asIntN(32, BigInt(osmId)));
  const id = Number(osmId);
  if (!Number.isFinite(id)) return 0;
  const t = Math.trunc(id);
  // Low 32 bits of a large double: the remainder by 2^32, kept exact for integers below 2^53.
  const low = ((t % 4294967296) + 4294967296) % 4294967296;
  return low | 0;
}

// A decision's draw: the seed XOR the salt, then H.
export const draw = (seed, salt, n) => H((seed ^ salt) | 0, n);
