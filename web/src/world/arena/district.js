// The arena district: every set piece built in its own frame on the ground, merged into few
// draw calls, with the moving parts, the scoreboard and the blinkers kept apart to animate.

import * as THREE from 'three';
import { ArenaKit, defaultCanvas } from './kit.js';
import { mergeDistrict } from './merge.js';
import { BLINKER_OFF, BLINKER_ON, blinkerOn } from './motion.js';
import { BUILDINGS } from './pieces/buildings.js';
import { PieceContext } from './pieces/context.js';
import { FIXTURES } from './pieces/fixtures.js';
import { buildDataStreams, buildSteam, buildViaduct, MOVERS } from './pieces/moving.js';
import { Scoreboard } from './scoreboard.js';
import { stadium } from './track.js';

export const DISTRICT_NAME = 'arena-district';
export const BUILDING_KINDS = Object.freeze(Object.keys(BUILDINGS));
export const PIECE_KINDS = Object.freeze([...BUILDING_KINDS, ...Object.keys(FIXTURES), 'skyline_ring', 'viaduct']);

function usableOval(size) {
  try {
    stadium(size);
    return size;
  } catch {
    return null;
  }
}

const isPiece = (p) => p && typeof p === 'object' && typeof p.kind === 'string' && Array.isArray(p.position) && Number.isFinite(p.position[0]) && Number.isFinite(p.position[1]);

// pieces: the world's set pieces; groundAt(x, z): the terrain height, or null where there is none.
// options: kit, makeCanvas (for the scoreboard, null for none), now (ms), log.
export function buildArenaDistrict(pieces, groundAt = () => 0, { kit = null, makeCanvas, now, log = console } = {}) {
  const make = makeCanvas === undefined ? defaultCanvas : (makeCanvas ?? (() => null));
  const ownKit = kit ?? new ArenaKit({ makeCanvas: make });
  const list = (Array.isArray(pieces) ? pieces : []).filter(isPiece);
  const blinker = ownKit.glow('blinker', BLINKER_ON);
  const scoreboard = new Scoreboard({ canvas: make(1024, 432), ...(now ? { now } : {}) });
  // The track the circuit field is cut round: the world's own when it can be drawn.
  const oval = usableOval(list.find((p) => p.kind === 'track_oval')?.size);
  const district = {
    kit: ownKit,
    groundAt: (x, z) => {
      const h = groundAt(x, z);
      return Number.isFinite(h) ? h : 0;
    },
    blinker,
    moving: [],
    buildings: [],
    vents: [],
    viaducts: list.filter((p) => p.kind === 'viaduct').slice(0, 2),
    searchlights: 0,
    scoreboard,
    oval,
  };
  const root = new THREE.Group();
  const skipped = [];
  const failed = [];
  for (const piece of list) {
    if (piece.kind === 'viaduct') continue;
    const build = BUILDINGS[piece.kind] ?? FIXTURES[piece.kind] ?? MOVERS[piece.kind];
    if (!build) {
      skipped.push(piece.kind);
      continue;
    }
    const p = new PieceContext(piece, district);
    root.add(p.group);
    p.group.updateMatrixWorld(true);
    const moving = district.moving.length;
    try {
      const height = build(p);
      if (BUILDINGS[piece.kind]) district.buildings.push({ kind: piece.kind, x: p.group.position.x, y: p.group.position.y, z: p.group.position.z, rotation: p.group.rotation.y, size: p.size, height });
    } catch (err) {
      // A piece that cannot be built is left out whole; the others stand.
      p.group.removeFromParent();
      district.moving.length = moving;
      district.vents = district.vents.filter((v) => v.context !== p);
      failed.push(piece.kind);
      log.warn?.(`arena: a ${piece.kind} set piece is left out: ${err?.message ?? err}`);
    }
  }
  if (district.viaducts.length > 0) root.add(buildViaduct(district, district.viaducts));
  if (skipped.length > 0) log.warn?.(`arena: set pieces of unknown kinds are left out (${[...new Set(skipped)].join(', ')})`);
  root.updateMatrixWorld(true);
  buildDataStreams(district);
  buildSteam(district);

  const group = new THREE.Group();
  group.name = DISTRICT_NAME;
  for (const o of mergeDistrict(root)) group.add(o);
  for (const m of district.moving) group.add(m.object);

  let gain = 1;
  return {
    group,
    kit: ownKit,
    scoreboard,
    moving: district.moving,
    skipped,
    failed,
    get walls() {
      return ownKit.walls;
    },
    get glows() {
      return ownKit.glows;
    },
    applyLook(look) {
      ownKit.applyLook(look);
      gain = Number.isFinite(look?.glowGain) ? look.glowGain : 1;
    },
    animate(t) {
      for (const m of district.moving) m.animate(t);
      blinker.color.set(blinkerOn(t) ? BLINKER_ON : BLINKER_OFF).multiplyScalar(gain);
    },
    setScoreboard(board) {
      return scoreboard.update(board);
    },
    dispose() {
      scoreboard.dispose();
      group.traverse((o) => {
        if (o.isMesh || o.isPoints || o.isSprite) o.geometry?.dispose();
        if (o.isPoints || o.isSprite) o.material?.dispose();
      });
      ownKit.dispose();
      group.removeFromParent();
    },
  };
}
