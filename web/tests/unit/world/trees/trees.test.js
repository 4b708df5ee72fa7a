import { createHash } from 'node:crypto';
import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { facetedTree } from '../../../../src/world/trees/faceted.js';
import { LEAF_SIZE, paintBark, paintLeaf } from '../../../../src/world/trees/paint.js';
import { growTree, growVersions, varyShape } from '../../../../src/world/trees/grow.js';
import { barkOffset, treeTint, treeVersion } from '../../../../src/world/trees/seeds.js';
import { lowestCrownPoint, SPECIES, speciesOf } from '../../../../src/world/trees/species.js';
import { CELL_M, cellVisible, TreeField, viewCone } from '../../../../src/world/trees/treeField.js';
import { BARK_KINDS, DEFAULT_TREE_LOOK, LEAF_KINDS, readTreeLook } from '../../../../src/world/trees/treeLook.js';

const copy = (o) => JSON.parse(JSON.stringify(o));
const withGlobal = (field, value) => {
  const look = copy(DEFAULT_TREE_LOOK);
  if (value === undefined) delete look.global[field];
  else look.global[field] = value;
  return look;
};
const withSpecies = (name, field, value) => {
  const look = copy(DEFAULT_TREE_LOOK);
  if (field === null) delete look.species[name];
  else look.species[name][field] = value;
  return look;
};

describe('a tree look', () => {
  it.each([
    ['a density that is no number', withGlobal('density', 'x'), 'tree look: global.density must be a number'],
    ['a density above its range', withGlobal('density', 2.5), 'tree look: global.density is 2.5, outside 0.4..2'],
    ['no versions', withGlobal('versions', 0), 'tree look: global.versions is 0, outside 1..8'],
    ['nine versions', withGlobal('versions', 9), 'tree look: global.versions is 9, outside 1..8'],
    ['part of a version', withGlobal('versions', 2.5), 'tree look: global.versions is 2.5, not a whole number'],
    ['an unknown global field', withGlobal('colour', 1), 'tree look: global has an unknown field "colour"'],
    ['a global field left out', withGlobal('wind', undefined), 'tree look: global.wind is missing'],
    ['a species left out', withSpecies('birch', null), 'tree look: species birch is missing'],
    ['a tint of two numbers', withSpecies('oak', 'tint', [1, 1]), 'tree look: species oak tint must be three numbers'],
    ['a tint beyond 2', withSpecies('oak', 'tint', [1, 2.5, 1]), 'tree look: species.oak.tint[1] is 2.5, outside 0..2'],
    ['an unknown leaf', withSpecies('oak', 'leaf', 'fern'), 'tree look: species.oak.leaf is fern, not one of heart, lobed, round, small, palmate, plane, compound, pinnate, needle'],
    ['an unknown bark', withSpecies('lime', 'bark', 'cork'), 'tree look: species.lime.bark is cork, not one of plain, furrowed, plane, birch, chestnut'],
    ['an open crown past 0.9', withSpecies('lime', 'open', 1), 'tree look: species.lime.open is 1, outside 0..0.9'],
    ['an unknown species', { ...copy(DEFAULT_TREE_LOOK), species: { ...copy(DEFAULT_TREE_LOOK.species), elm: {} } }, 'tree look: species has an unknown field "elm"'],
    ['no look at all', null, 'tree look: the look must be an object'],
    ['a list for the globals', { ...copy(DEFAULT_TREE_LOOK), global: [] }, 'tree look: global must be an object'],
  ])('refuses %s', (_, look, text) => {
    expect(readTreeLook(look)).toEqual({ error: text });
  });

  it('takes the defaults, which hold every species with its own leaf, bark and tint', () => {
    const { look, error } = readTreeLook(copy(DEFAULT_TREE_LOOK));
    expect(error).toBeUndefined();
    expect(look).toEqual(DEFAULT_TREE_LOOK);
    expect(look.species.birch).toEqual({ leaf: 'small', bark: 'birch', tint: [1.1, 1.08, 0.8], density: 2.2, card: 1.1, open: 0.05, hang: 0.5 });
  });

  it('leaves the look in use when a look is refused, and rebuilds the grown trees once for a new one', () => {
    const warnings = [];
    const field = new TreeField({ detail: 'standard', warn: (line) => warnings.push(line) });
    field.setPlaced([{ kind: 'broadleaf', variant: 6, x: 0, y: 0, z: 0 }]);
    const before = field.look;
    expect(field.counters.grownBuilds).toBe(1);
    expect(field.setLook(withGlobal('density', 2.5))).toBe('tree look: global.density is 2.5, outside 0.4..2');
    expect(warnings).toEqual(['tree look: global.density is 2.5, outside 0.4..2']);
    expect(field.look).toBe(before);
    expect(field.setLook(withGlobal('density', 1.5))).toBeNull();
    expect(field.look.global.density).toBe(1.5);
    expect(field.counters.grownBuilds).toBe(2);
    field.setLook(withGlobal('density', 1.5));
    expect(field.counters.grownBuilds).toBe(2);
    field.dispose();
  });
});

describe('the species', () => {
  it('index their kind by variant, conifers first', () => {
    expect(SPECIES.map((s) => `${s.kind}:${s.name}`).slice(0, 5)).toEqual(['conifer:spruce', 'conifer:fir', 'conifer:pine', 'conifer:clipped-cone', 'broadleaf:lime']);
    expect(speciesOf('conifer', 2).name).toBe('pine');
    expect(speciesOf('broadleaf', 7).name).toBe('robinia');
    expect(speciesOf('lamp', 0)).toBeNull();
    expect(SPECIES.map((s) => s.form).filter((f) => f === 'broadleaf')).toHaveLength(9);
  });
});

const digest = (tree) => {
  const hash = createHash('sha256');
  for (const part of [tree.bark, tree.leaves]) for (const array of Object.values(part)) hash.update(new Uint8Array(array.buffer, array.byteOffset, array.byteLength));
  return hash.digest('hex');
};

function arrayTop(tree) {
  let top = -Infinity;
  for (const part of [tree.bark, tree.leaves]) for (let i = 1; i < part.position.length; i += 3) top = Math.max(top, part.position[i]);
  return top;
}

describe('growing', () => {
  const grown = new Map(SPECIES.map((s) => [s.name, growVersions(s, DEFAULT_TREE_LOOK)]));

  it('grows every species to the same arrays twice, each version to the first version’s top', () => {
    for (const species of SPECIES) {
      const versions = grown.get(species.name);
      expect(versions).toHaveLength(6);
      const again = growVersions(species, DEFAULT_TREE_LOOK);
      expect(again.map(digest), species.name).toEqual(versions.map(digest));
      expect(new Set(versions.map(digest)).size, species.name).toBeGreaterThan(1);
      for (const v of versions) expect(Math.abs(arrayTop(v) - versions[0].top), species.name).toBeLessThan(0.001);
    }
  });

  it('varies every form but the clipped cone', () => {
    const clipped = speciesOf('conifer', 3);
    expect(varyShape(clipped, DEFAULT_TREE_LOOK.global, 3)).toEqual({ lobes: clipped.lobes.map((l) => ({ ...l })), trunk: { ...clipped.trunk } });
    expect(varyShape(speciesOf('broadleaf', 1), DEFAULT_TREE_LOOK.global, 3).lobes[0].y).not.toBe(speciesOf('broadleaf', 1).lobes[0].y);
  });

  it.each([
    ['oak', 'broadleaf', 1, 0.15],
    ['lime', 'broadleaf', 0, 0],
    ['robinia', 'broadleaf', 7, 0.25],
    ['an opened crown', 'broadleaf', 1, 0.9],
  ])('gives %s round(1.1 × radius) limbs per lobe and max(2, round(4 × (1 − open))) cards per twig', (_, kind, variant, open) => {
    const species = speciesOf(kind, variant);
    const look = withSpecies(species.name, 'open', open);
    const tree = growTree(species, look, 0);
    expect(tree.counts.limbs).toEqual(species.lobes.map((l) => Math.max(1, Math.round(1.1 * l.radius))));
    expect(new Set(tree.counts.cardsPerTwig)).toEqual(new Set([Math.max(2, Math.round(4 * (1 - open)))]));
    expect(tree.leaves.index.length / 6).toBe(tree.counts.cardsPerTwig.reduce((a, b) => a + b, 0));
  });

  it('ends a faceted trunk 0.55 m above the lowest crown point near the axis', () => {
    // The pine's lobe at x −1.4 hangs lowest but stands off the axis; it still counts, within 2 m.
    for (const species of SPECIES) {
      const f = facetedTree(species);
      f.trunk.computeBoundingBox();
      expect(f.trunk.boundingBox.max.y, species.name).toBeCloseTo(lowestCrownPoint(species.lobes) + 0.55, 6);
    }
    expect(lowestCrownPoint(speciesOf('broadleaf', 1).lobes)).toBeCloseTo(4.7 - 2.5 * 0.82, 9);
    // Oak's side lobes at 2.3 m from the axis are beyond 1.25 + 1 m and do not count.
    expect(lowestCrownPoint([{ solid: 'ico', radius: 2, x: 2.3, y: 2, z: 0, squash: 1 }, { solid: 'ico', radius: 1, x: 0, y: 6, z: 0, squash: 1 }])).toBe(5);
  });
});

describe('the painted textures', () => {
  it('paint the same bytes twice, every leaf quarter part leaf and part gap, every bark opaque', () => {
    const half = LEAF_SIZE / 2;
    for (const kind of LEAF_KINDS) {
      const bytes = paintLeaf(kind);
      expect(Buffer.compare(paintLeaf(kind), bytes), kind).toBe(0);
      for (let q = 0; q < 4; q++) {
        let solid = 0;
        for (let y = 0; y < half; y++) for (let x = 0; x < half; x++) if (bytes[((Math.floor(q / 2) * half + y) * LEAF_SIZE + (q % 2) * half + x) * 4 + 3] === 255) solid += 1;
        expect(solid / (half * half), `${kind} quarter ${q}`).toBeGreaterThan(0.2);
        expect(solid / (half * half), `${kind} quarter ${q}`).toBeLessThan(0.95);
      }
    }
    const barks = BARK_KINDS.map((kind) => paintBark(kind));
    for (const bytes of barks) expect(bytes.filter((_, i) => i % 4 === 3).every((a) => a === 255)).toBe(true);
    expect(new Set(barks.map((b) => createHash('sha256').update(b).digest('hex'))).size).toBe(5);
  });
});

describe('a tree’s instance values', () => {
  const spots = Array.from({ length: 400 }, (_, i) => [(i * 37.3) % 900 - 450, (i * 91.7) % 700 - 350]);

  it('are exactly 1 at vary 0 and stay in their spans at 0.6', () => {
    for (const [x, z] of spots) expect(treeTint(x, z, 0)).toEqual([1, 1, 1]);
    for (const [x, z] of spots) {
      const tint = treeTint(x, z, 0.6);
      const value = [0.11, 0.06, 0.15].map((s, i) => [(1 - s * 0.6) * (1 - 0.15 * 0.6), (1 + s * 0.6) * (1 + 0.15 * 0.6)]);
      tint.forEach((t, i) => {
        expect(t).toBeGreaterThanOrEqual(value[i][0]);
        expect(t).toBeLessThanOrEqual(value[i][1]);
      });
    }
    expect(new Set(spots.map(([x, z]) => treeTint(x, z, 0.6)[0])).size).toBeGreaterThan(300);
  });

  it('give bark offsets within their ranges and versions below the count', () => {
    for (const [x, z] of spots) {
      const [u, v, stretch, tone] = barkOffset(x, z, 0.25, 0.12);
      expect(u >= 0 && u < 1 && v >= 0 && v < 4 && Math.abs(stretch) <= 0.25 && Math.abs(tone - 1) <= 0.12).toBe(true);
      expect(barkOffset(x, z, 0, 0).slice(2).map((v) => v + 0)).toEqual([0, 1]);
      for (const n of [1, 6, 8]) {
        const k = treeVersion(x, z, n);
        expect(Number.isInteger(k) && k >= 0 && k <= n - 1).toBe(true);
      }
    }
    expect(new Set(spots.map(([x, z]) => treeVersion(x, z, 6))).size).toBe(6);
  });
});

// A camera at (x, 2, z) looking level along the azimuth (radians from +x toward +z).
function cameraAt(x, z, azimuth = 0) {
  const camera = new THREE.PerspectiveCamera(60, 16 / 9, 0.5, 20000);
  camera.position.set(x, 2, z);
  camera.lookAt(x + Math.cos(azimuth) * 100, 2, z + Math.sin(azimuth) * 100);
  camera.updateMatrixWorld();
  return camera;
}
const SUN = new THREE.Vector3(0, 1, 0);
const tree = (x, z, extra = {}) => ({ kind: 'broadleaf', variant: 0, x, y: 0, z, ...extra });

describe('the near reach', () => {
  it.each([
    ['standard', null, 250, 250.01],
    ['low', null, 70, 70.01],
    ['high', null, 500, 500.01],
    ['standard', 120, 120, 120.01],
  ])('at %s (override %s) keeps a tree at %s m near and one at %s m far', (detail, override, inside, outside) => {
    const field = new TreeField({ detail });
    if (override !== null) field.setNearReach(override);
    field.setPlaced([tree(inside, 0), tree(outside, 0)]);
    field.follow(cameraAt(0, 0), SUN);
    expect(field.drawn).toEqual({ near: 1, far: 1 });
    expect(field.treesDrawn).toBe(2);
    field.setNearReach(null);
    expect(field.nearReach).toBe({ low: 70, standard: 250, high: 500 }[detail]);
    field.dispose();
  });
});

// Every mesh's instance count against the trees routed to it, and the far lists.
function meshCounts(field) {
  const out = {};
  for (const w of field.writers) out[w.mesh.name] = w.mesh.count;
  return out;
}

describe('following the camera', () => {
  const grid = [];
  for (let i = -12; i <= 12; i++) for (let j = -12; j <= 12; j++) grid.push(tree(i * 60 + 7, j * 60 + 3, { variant: (i + j + 24) % 8, kind: (i * j) % 3 === 0 ? 'conifer' : 'broadleaf' }));

  it('keeps the field for 7.9 m and 5°, and re-fields once at 8 m or 30°', () => {
    const field = new TreeField({ detail: 'low' });
    field.setPlaced(grid);
    const steps = [
      [cameraAt(0, 0), true],
      [cameraAt(7.9, 0), false],
      [cameraAt(0, 0, (5 * Math.PI) / 180), false],
      [cameraAt(8, 0), true],
      [cameraAt(8, 0), false],
      [cameraAt(8, 0, (30 * Math.PI) / 180), true],
      [cameraAt(8, 0, (30 * Math.PI) / 180), false],
    ];
    for (const [i, [camera, refields]] of steps.entries()) {
      const before = field.counters.refields;
      expect(field.follow(camera, SUN), `step ${i}`).toBe(refields);
      expect(field.counters.refields - before).toBe(refields ? 1 : 0);
    }
    field.dispose();
  });

  it('draws only the cells near the camera or inside the widened cone, each mesh holding exactly its trees', () => {
    for (const detail of ['low', 'standard']) {
      const field = new TreeField({ detail });
      field.setPlaced(grid);
      const camera = cameraAt(0, 0, 0.7);
      field.follow(camera, SUN);
      const cone = viewCone(camera);
      let expected = 0;
      const perMesh = {};
      for (const cell of field.cells) {
        const d = Math.hypot(cell.x, cell.z);
        const bearing = Math.abs(Math.atan2(Math.sin(Math.atan2(cell.z, cell.x) - 0.7), Math.cos(Math.atan2(cell.z, cell.x) - 0.7)));
        const shown = d <= cell.radius + 140 || bearing <= cone.half + (20 * Math.PI) / 180 + Math.asin(Math.min(1, (cell.radius + 80) / d));
        expect(cellVisible(cell, cone)).toBe(shown);
        if (!shown) continue;
        expected += cell.trees.length;
        for (const t of cell.trees) {
          const near = Math.hypot(t.x, t.z) <= field.nearReach;
          const names = t.route.faceted ? t.route.faceted.map((w) => w.mesh.name) : near ? [...t.route.near[t.version], ...t.route.mirror[t.version]].map((w) => w.mesh.name) : [];
          for (const name of names) perMesh[name] = (perMesh[name] ?? 0) + 1;
        }
      }
      expect(field.cells.length).toBeGreaterThan(50);
      expect(field.cells.every((c) => c.radius >= (CELL_M * Math.SQRT2) / 2)).toBe(true);
      expect(field.treesDrawn).toBe(expected);
      expect(expected).toBeLessThan(grid.length);
      const counts = meshCounts(field);
      for (const [name, count] of Object.entries(counts)) expect(count, name).toBe(perMesh[name] ?? 0);
      for (const w of field.writers) expect(w.mesh.instanceMatrix.updateRanges).toEqual([{ start: 0, count: w.mesh.count * 16 }]);
      if (detail === 'standard') expect([...field.far.values()].reduce((n, l) => n + l.count, 0)).toBe(field.drawn.far);
      field.dispose();
    }
  });

  it('leaves out trees marked unseen while unseen objects are skipped, and trees with no place', () => {
    const field = new TreeField({ detail: 'low' });
    field.setPlaced([tree(10, 0), tree(20, 0, { unseen: true }), tree(30, 0, { y: Number.NaN }), tree(40, 0, { kind: 'lamp' })]);
    field.follow(cameraAt(0, 0), SUN);
    expect(field.treesDrawn).toBe(1);
    field.setDrawUnseen(true);
    field.follow(cameraAt(0, 0), SUN);
    expect(field.treesDrawn).toBe(2);
    field.dispose();
  });

  it('sees every azimuth looking straight down, and the frustum’s corners looking level', () => {
    const camera = new THREE.PerspectiveCamera(60, 1, 0.5, 1000);
    camera.position.set(0, 100, 0);
    camera.lookAt(0, 0, 0.0001);
    expect(viewCone(camera).half).toBe(Infinity);
    // Level, the frustum's corners lie at the horizontal half angle.
    expect(viewCone(cameraAt(0, 0)).half).toBeCloseTo(Math.atan(Math.tan((30 * Math.PI) / 180) * (16 / 9)), 2);
  });
});
