import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { parse_world } from '../../../../src/world/worldFile.js';
import { WorldScene } from '../../../../src/world/worldScene.js';
import { worldFiles } from '../../../worlds/make-worlds.js';

// tw-place's props placed and drawn, without a build worker.
function placeScene(options = {}) {
  const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
  const lines = [];
  const scene = new WorldScene(world, { loops: true, groundDetail: 'low', log: { warn: (line) => lines.push(line) }, ...options });
  scene.streamTo(100);
  return { scene, world, lines };
}

const names = (scene, group) => Object.fromEntries(scene.group(group).children.map((m) => [m.name, m.count]));

describe('the props drawn over tw-place', () => {
  it('draws each kind once with the fixture’s counts, eleven lamp models, six pit styles, and hands the trees on', () => {
    const { scene, lines } = placeScene();
    expect(names(scene, 'props')).toEqual({ 'prop:wall': 2, 'prop:shrub': 3, 'prop:rock': 7, 'prop:fence': 2 });
    const lamps = names(scene, 'furniture');
    expect(Object.keys(lamps)).toHaveLength(11);
    expect(lamps['prop:lamp:swan_neck:0,0']).toBe(2);
    expect(Object.values(lamps).reduce((a, b) => a + b, 0)).toBe(12);
    expect(scene.lampInstanceCounts()).toEqual(lamps);
    expect(Object.keys(names(scene, 'trees')).filter((n) => /^pit:[a-z_]+$/.test(n)).sort()).toEqual(['pit:grate_round', 'pit:grate_square', 'pit:hoop', 'pit:rail', 'pit:resin', 'pit:setts']);
    expect(scene.trees.placed).toHaveLength(13);
    expect(lines).toEqual([]);
  });

  it('stands the bridge lamp on the deck at 14 m', () => {
    const { scene } = placeScene();
    const mesh = scene.group('furniture').getObjectByName('prop:lamp:swan_neck:0,0');
    const feet = Array.from({ length: mesh.count }, (_, i) => {
      const m = new THREE.Matrix4();
      mesh.getMatrixAt(i, m);
      return new THREE.Vector3().setFromMatrixPosition(m);
    });
    const bridge = feet.find((p) => p.x > 700);
    expect(bridge.y).toBeCloseTo(14, 5);
    expect(scene.lampFootAt(703.2, 300)).toBeCloseTo(14, 6);
  });

  it('lights the lamp glass at 1.6 × the look’s window glow', () => {
    const { scene } = placeScene();
    const glass = scene.props.glass;
    expect(glass.emissiveIntensity).toBe(0);
    scene.applyLook('night');
    expect(glass.emissiveIntensity).toBeCloseTo(1.6, 9);
    scene.applyLook('golden_hour');
    expect(glass.emissiveIntensity).toBeCloseTo(0.7 * 1.6, 9);
  });

  it('shows the plates only at rich detail, and makes them again on return', () => {
    const { scene } = placeScene({ buildingDetail: 'rich' });
    expect(scene.lampPlateCount()).toBe(3);
    const first = scene.group('furniture').getObjectByName('prop:lamp-plates');
    scene.setBuildingDetail('standard');
    expect(scene.lampPlateCount()).toBe(0);
    expect(scene.group('furniture').getObjectByName('prop:lamp-plates')).toBeUndefined();
    scene.setBuildingDetail('rich');
    expect(scene.lampPlateCount()).toBe(3);
    expect(scene.group('furniture').getObjectByName('prop:lamp-plates')).not.toBe(first);
  });

  it('counts unseen lamps and their plates out while unseen objects are left out', () => {
    const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    const plated = world.lamp_plates[0].prop;
    world.props[plated].unseen = true;
    const scene = new WorldScene(world, { loops: true, groundDetail: 'low', buildingDetail: 'rich', log: { warn() {} } });
    scene.streamTo(100);
    scene.followTrees();
    expect(scene.lampInstanceCounts()['prop:lamp:swan_neck:0,0']).toBe(1);
    expect(scene.lampPlateCount()).toBe(2);
    scene.drawUnseen = true;
    scene.followTrees();
    expect(scene.lampInstanceCounts()['prop:lamp:swan_neck:0,0']).toBe(2);
    expect(scene.lampPlateCount()).toBe(3);
  });

  it('leaves out the pits of a style the catalogue lacks, with one line, and draws the rest', () => {
    const world = parse_world(worldFiles()['tw-place.ksw'], { pregrade: false });
    for (const p of world.props) if (p.pit?.style === 'hoop' || p.pit?.style === 'rail') p.pit.style = 'planter';
    const lines = [];
    const scene = new WorldScene(world, { loops: true, groundDetail: 'low', log: { warn: (line) => lines.push(line) } });
    scene.streamTo(100);
    expect(lines).toEqual(['pavings.json has no tree pit style planter']);
    expect(Object.keys(names(scene, 'trees')).filter((n) => n.startsWith('pit:'))).toHaveLength(4);
  });
});
