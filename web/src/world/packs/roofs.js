// A building's roof cover: clay, grey or copper by the shares of its zone (else the pack's own
// shares), then a colour of that cover. A pack without covers picks from its roof colours.

import { draw } from './hash.js';
import { SALTS } from './salts.js';

export const COVERS = Object.freeze(['clay', 'grey', 'copper']);

const PICK_SALT = { clay: SALTS.roof, grey: SALTS.greyRoof, copper: SALTS.copperRoof };

const pick = (list, seed, salt) => (Array.isArray(list) && list.length > 0 ? list[draw(seed, salt, list.length)] : null);

// The cover's shares where a building stands: its zone's, else the pack's.
export function coverShares(pack, zone) {
  const covers = pack.roofCovers;
  if (!covers) return null;
  return (zone && covers.zones?.[zone.name]) ?? covers.shares ?? null;
}

// The cover a roll of 0 to 99 falls in: clay, grey and copper each take their share in that
// order, and what the shares leave is clay.
export function coverOfRoll(shares, roll) {
  let edge = 0;
  for (const cover of COVERS) {
    edge += Math.round((shares[cover] ?? 0) * 100);
    if (roll < edge) return cover;
  }
  return 'clay';
}

// { cover, colour }: cover is null for a pack without covers.
export function roofCoverOf(pack, seed, zone = null) {
  const shares = coverShares(pack, zone);
  const fallback = pick(pack.roofColours, seed, SALTS.roof) ?? [0.4, 0.4, 0.4];
  if (!shares) return { cover: null, colour: fallback };
  const cover = coverOfRoll(shares, draw(seed, SALTS.roofCover, 100));
  // Clay colours default to the pack's roof colours.
  const list = pack.roofCovers[cover] ?? (cover === 'clay' ? pack.roofColours : null);
  return { cover, colour: pick(list, seed, PICK_SALT[cover]) ?? fallback };
}
