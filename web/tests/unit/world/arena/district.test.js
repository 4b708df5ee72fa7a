import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { buildArenaDistrict, DISTRICT_NAME, PIECE_KINDS } from '../../../../src/world/arena/district.js';
import { mergeDistrict } from '../../../../src/world/arena/merge.js';
import { blimpAt, BLINKER_OFF, BLINKER_ON, trainOffset } from '../../../../src/world/arena/motion.js';
import { height_lookup } from '../../../../src/world/build/tileSurface.js';
import { describe as twArena } from '../../../worlds/tw-arena.js';

const quiet = () => {
  const lines = [];
  return { lines, warn: (line) => lines.push(line) };
};
const build = (pieces, ground = () => 0, log = quiet()) => buildArenaDistrict(pieces, ground, { makeCanvas: null, log });
const piece = (kind, position = [0, 0], extra = {}) => ({ kind, position, rotation_rad: 0, size: [20, 16, 40], variant: 7, accent: 0, ...extra });
const moving = (district, name) => district.group.children.filter((o) => o.name === name);

describe('the arena district', () => {
  it('builds every kind of the table, skips an unknown kind and a piece it cannot place, and says so once', () => {
    expect(PIECE_KINDS).toHaveLength(19);
    const log = quiet();
    const district = build([piece('megablock'), piece('hologram_whale'), piece('hologram_whale', [5, 5]), { kind: 'ziggurat', position: ['a', 1] }, null], () => 0, log);
    expect(district.skipped).toEqual(['hologram_whale', 'hologram_whale']);
    expect(log.lines).toEqual(['arena: set pieces of unknown kinds are left out (hologram_whale)']);
    expect(district.group.name).toBe(DISTRICT_NAME);
    expect(district.group.children.some((o) => o.name === 'merged:facade:sparse:3b3c42')).toBe(true);
    expect(build(undefined).group.children.filter((o) => !o.userData.keep)).toHaveLength(0);
  });

  it.each([
    ['a track oval too narrow for its lanes', piece('track_oval', [0, 0], { size: [100, 9] }), ['track_oval'], /^arena: a track_oval set piece is left out: a track oval of 100 × 9 m leaves no room for its lanes$/],
    ['a track oval of words', piece('track_oval', [0, 0], { size: 'big' }), ['track_oval'], /^arena: a track_oval set piece is left out: a track oval's size must be two numbers/],
    ['a circuit field of no size beside a broken oval', [piece('circuit_field', [0, 0], { size: [0, 0] }), piece('track_oval', [0, 0], { size: [1, 1] })], ['track_oval'], /track_oval set piece is left out/],
    ['pieces of negative, missing and wordy sizes, turns and labels', ['gantry', 'sculpture', 'vent', 'cable', 'grandstand', 'container_stack', 'cooling_tower', 'skyline_ring'].map((kind) => piece(kind, [3, 4], { size: [-5, 'x'], rotation_rad: 'left', label: 42, variant: 'v', accent: null })), [], null],
  ])('leaves out %s with a warning, and builds the rest', (_, pieces, failed, warning) => {
    const log = quiet();
    const district = build([...[pieces].flat(), piece('data_vault', [90, 0])], () => 0, log);
    expect(district.failed).toEqual(failed);
    if (warning) expect(log.lines).toEqual([expect.stringMatching(warning)]);
    else expect(log.lines).toEqual([]);
    expect(district.group.children.some((o) => o.name === 'merged:facade:server:2a2d35')).toBe(true);
    for (const o of district.group.children) {
      if (!o.geometry?.attributes?.position) continue;
      expect(o.geometry.attributes.position.array.every(Number.isFinite), o.name).toBe(true);
    }
    district.animate(3);
  });

  it('stands a piece on the ground at its place, and on 0 where there is none', () => {
    const ground = (x) => (x > 0 ? 12 : null);
    const bounds = (district) => new THREE.Box3().setFromObject(district.group.children.find((o) => o.name.startsWith('merged:facade')));
    expect(bounds(build([piece('data_vault', [50, 0])], ground)).min.y).toBeCloseTo(12, 6);
    expect(bounds(build([piece('data_vault', [-50, 0])], ground)).min.y).toBeCloseTo(0, 6);
  });

  it('runs a train without two viaducts along x through its place, and with two along their line', () => {
    const alone = build([piece('train', [10, 5], { size: [0, 0, 3] })]);
    const [train] = moving(alone, 'train');
    for (const [t, x] of [[0, 10 - 260], [12, 10 - 130], [36, 10 + 130]]) {
      alone.animate(t);
      expect(trainOffset(t)).toBeCloseTo(x - 10, 9);
      expect([train.position.x, train.position.y, train.position.z]).toEqual([expect.closeTo(x, 6), 3, 5]);
    }
    const along = build([piece('viaduct', [0, 0], { size: [0, 0, 9] }), piece('viaduct', [0, 200], { size: [0, 0, 14] }), piece('train', [500, 500], { size: [0, 0, 14] })]);
    const [onViaduct] = moving(along, 'train');
    along.animate(12);
    expect([onViaduct.position.x, onViaduct.position.z]).toEqual([expect.closeTo(0, 6), expect.closeTo(100 - 130, 6)]);
    // The deck runs at the taller viaduct's height, 520 m longer than their gap.
    const deck = new THREE.Box3().setFromObject(along.group.children.find((o) => o.name === 'merged:concrete:viaduct'));
    expect(deck.max.y).toBeCloseTo(14, 6);
    expect(deck.max.z - deck.min.z).toBeCloseTo(720, 3);
  });

  it('flies the blimp at u = 0.025 t, 60 drones, and blinks red while sin(3.1 t) > 0.3', () => {
    const district = build([piece('blimp', [20, -30]), piece('drones'), piece('arcology_stack', [300, 0])], () => 2);
    const [blimp] = moving(district, 'blimp');
    district.animate(40);
    const at = blimpAt({ x: 20, y: 2, z: -30 }, 40);
    expect([blimp.position.x, blimp.position.y, blimp.position.z]).toEqual([expect.closeTo(20 + 220 * Math.cos(1), 6), 122, expect.closeTo(-30 + 160.6 * Math.sin(1), 6)]);
    expect(blimp.rotation.y).toBeCloseTo(at.heading, 9);
    expect(at.heading).toBeCloseTo(-1 - Math.PI / 2, 9);
    expect(moving(district, 'drones')[0].geometry.attributes.position.count).toBe(60);
    const blinker = district.kit.materials.get('glow:blinker');
    for (const [t, colour] of [[0, BLINKER_OFF], [0.09, BLINKER_OFF], [0.1, BLINKER_ON], [0.5, BLINKER_ON], [1.2, BLINKER_OFF]]) {
      district.animate(t);
      expect(`#${blinker.color.getHexString()}`, `t = ${t}`).toBe(colour);
    }
  });

  it('colours walls by base × tint × exposure with the window glow, and glow by the glow gain', () => {
    const district = build([piece('data_vault')]);
    district.applyLook({ paletteTint: [0.5, 1, 1], exposure: 0.8, windowEmissive: 1.4, glowGain: 1.3 });
    const wall = district.kit.materials.get('facade:server:2a2d35');
    const base = new THREE.Color('#2a2d35');
    expect([wall.color.r, wall.color.g, wall.emissiveIntensity]).toEqual([expect.closeTo(base.r * 0.4, 6), expect.closeTo(base.g * 0.8, 6), 1.4]);
    const glow = district.glows.find((m) => m.name.startsWith('glow:accent'));
    expect(glow.color.g).toBeCloseTo(glow.userData.base.g * 1.3, 6);
  });
});

describe('merging the district', () => {
  it('ends with one mesh per material and one instanced mesh per material and shape, keeping what is kept', () => {
    const a = new THREE.MeshBasicMaterial();
    const b = new THREE.MeshBasicMaterial();
    const box = new THREE.BoxGeometry(1, 1, 1);
    const root = new THREE.Group();
    const child = new THREE.Group();
    child.position.set(100, 0, 0);
    root.add(child);
    for (const [parent, material, x] of [[root, a, 0], [root, a, 5], [child, a, 0], [root, b, 0]]) {
      const m = new THREE.Mesh(box, material);
      m.position.x = x;
      parent.add(m);
    }
    const instances = (n, colour, parent) => {
      const m = new THREE.InstancedMesh(box, a, n);
      for (let i = 0; i < n; i++) {
        m.setMatrixAt(i, new THREE.Matrix4().makeTranslation(i, 0, 0));
        m.setColorAt(i, new THREE.Color(colour));
      }
      parent.add(m);
    };
    instances(2, '#ff0000', root);
    instances(3, '#00ff00', child);
    const light = new THREE.PointLight();
    light.userData.keep = true;
    light.position.set(1, 2, 3);
    child.add(light);
    const out = mergeDistrict(root);
    const meshes = out.filter((o) => o.isMesh && !o.isInstancedMesh);
    expect(meshes.map((m) => [m.material === a ? 'a' : 'b', m.geometry.attributes.position.count])).toEqual([['a', 72], ['b', 24]]);
    const xs = new THREE.Box3().setFromBufferAttribute(meshes[0].geometry.attributes.position);
    expect([xs.min.x, xs.max.x]).toEqual([-0.5, 100.5]);
    const [merged] = out.filter((o) => o.isInstancedMesh);
    expect(merged.count).toBe(5);
    // In the order they were met: the child's three (moved with it) first, then the root's two.
    const m = new THREE.Matrix4();
    const placed = [0, 1, 2, 3, 4].map((i) => [new THREE.Vector3().setFromMatrixPosition((merged.getMatrixAt(i, m), m)).x, `#${merged.getColorAt(i, new THREE.Color()).getHexString()}`]);
    expect(placed).toEqual([[100, '#00ff00'], [101, '#00ff00'], [102, '#00ff00'], [0, '#ff0000'], [1, '#ff0000']]);
    expect(out.find((o) => o.isLight).position.toArray()).toEqual([101, 2, 3]);
  });

  it('draws tw-arena\u2019s district in 80 objects, each material merged once', () => {
    const world = twArena();
    const district = build(world.set_pieces, height_lookup(world.terrain));
    const children = district.group.children;
    expect(children).toHaveLength(80);
    const plain = children.filter((o) => o.isMesh && !o.isInstancedMesh && !o.userData.keep);
    expect(new Set(plain.map((o) => o.material.uuid)).size).toBe(plain.length);
    const instanced = children.filter((o) => o.isInstancedMesh && !o.userData.keep);
    expect(new Set(instanced.map((o) => `${o.material.uuid}|${o.geometry.uuid}`)).size).toBe(instanced.length);
    expect(district.skipped).toEqual(['hologram_whale']);
  });
});
