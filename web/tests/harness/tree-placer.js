// Test-only stand-in for the prop placement of trees: a world's conifer and broadleaf props stood
// on its finest terrain, with spread 1 and no lean. Never part of the release build, and not how
// the ride places its trees.

import { height_lookup } from '../../src/world/build/tileSurface.js';

const TREE_KINDS = ['conifer', 'broadleaf'];

// props: [{ kind, variant, x, z, rotation, scale, unseen }]; terrain: the world's tiles. Trees
// off every tile are left out.
export function placeTreeProps(props, terrain) {
  const height = height_lookup(terrain);
  const out = [];
  for (const p of props ?? []) {
    if (!TREE_KINDS.includes(p.kind)) continue;
    const y = height(p.x, p.z);
    if (y === null) continue;
    out.push({ kind: p.kind, variant: p.variant ?? 0, x: p.x, y, z: p.z, rotation: p.rotation ?? 0, scale: p.scale ?? 1, spread: 1, lean: 0, leanDirection: 0, unseen: p.unseen === true });
  }
  return out;
}
