// Faceted trees, for tree detail "low": each species' crown merged from its lobes as simple
// solids and a six-sided trunk up into it, flat-shaded in the kind's crown colour.

import * as THREE from 'three';
import { mergeGeometries } from 'three/examples/jsm/utils/BufferGeometryUtils.js';
import { crownReach, crownTop, trunkHeight } from './species.js';

export const FACETED_COLOURS = Object.freeze({ conifer: 0x2f7d32, broadleaf: 0x4a9e46, trunk: 0x5a4632, paleTrunk: 0xbfb9a8 });

function lobeGeometry(l) {
  let g;
  if (l.solid === 'cone') g = new THREE.ConeGeometry(l.radius, l.height, 7);
  else g = l.solid === 'dodec' ? new THREE.DodecahedronGeometry(l.radius) : new THREE.IcosahedronGeometry(l.radius);
  g.scale(1, l.solid === 'cone' ? 1 : l.squash, 1);
  g.translate(l.x, l.y, l.z);
  // Only what lighting needs: the solids differ in their attributes' indexing.
  const plain = g.index ? g.toNonIndexed() : g;
  for (const name of Object.keys(plain.attributes)) if (name !== 'position' && name !== 'normal') plain.deleteAttribute(name);
  return plain;
}

// { crown, trunk, top, reach, trunkHeight } of a species, in model metres.
export function facetedTree(species) {
  const crown = mergeGeometries(species.lobes.map(lobeGeometry));
  const h = trunkHeight(species.lobes);
  const trunk = new THREE.CylinderGeometry(species.trunk.top, species.trunk.base, h, 6, 1, true);
  trunk.translate(0, h / 2, 0);
  return { crown, trunk, top: crownTop(species.lobes), reach: crownReach(species.lobes), trunkHeight: h };
}
