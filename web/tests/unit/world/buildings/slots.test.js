import { describe, expect, it } from 'vitest';
import { BuilderRegistry } from '../../../../src/world/build/builders.js';
import { register_structure_builders } from '../../../../src/world/build/chunks.js';
import { register_ground_builders } from '../../../../src/world/build/ground.js';
import { WorkerWorld } from '../../../../src/world/build/workerWorld.js';
import { MaterialSlotIndex, MURAL_PAGES } from '../../../../src/world/buildings/slots.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { townWorld } from '../../../ksw/town.js';
import { writeWorld } from '../../../ksw/writer.js';
import { testStructures } from '../../../support/structures.js';

const style = (surface, glazing = 'plain') => (surface === undefined ? { glazing } : { surface, glazing });
const names = (index) => index.slots.map((s) => (s.kind === 'wall' ? `wall:${s.surface}` : s.name));

describe('the material slot index', () => {
  it.each([
    ['surfaces render, render, brick, smooth', { windowStyles: [style('render'), style('render', 'grid'), style('brick'), style('smooth')] }, {}, 0, ['wall:render', 'wall:brick', 'wall:smooth', 'glass']],
    ['no window styles', {}, {}, 0, ['wall:smooth', 'glass']],
    ['a style without a surface', { windowStyles: [style(undefined)] }, {}, 0, ['wall:smooth', 'glass']],
    ['a door and a roof tile', { doorStyles: [{}], roofTile: { widthM: 1 } }, {}, 0, ['wall:smooth', 'door', 'roof', 'glass']],
    ['an empty door list', { doorStyles: [] }, {}, 0, ['wall:smooth', 'glass']],
    ['a class surface and archetype elements', { windowStyles: [style('brick')], facades: { civic: { wallSurface: 'ashlar' }, house: { windowStyles: [0] } }, archetypes: [{ surfaces: [{ roles: ['top'], surface: 'lime' }], cells: [{ element: { surface: 'ornament' }, pick: [{ railing: true }] }, { element: { signs: true } }], runs: [{ element: { surface: 'panel' } }] }] }, {}, 0, ['wall:brick', 'wall:ashlar', 'glass', 'wall:lime', 'wall:panel', 'railing', 'ornament', 'signage']],
    ['a role surface from a list', { windowStyles: [style('render')], archetypes: [{ surfaces: [{ roles: ['first'], surface: ['rustication', 'ashlar', 'render'] }] }] }, {}, 0, ['wall:render', 'glass', 'wall:rustication', 'wall:ashlar']],
    ['ornament only in a run', { archetypes: [{ runs: [{ element: { surface: 'ornament' } }] }] }, {}, 0, ['wall:smooth', 'glass']],
    ['a flagship arcade', { archetypes: [{ parts: [{ kind: 'flagship-arcade' }] }] }, {}, 0, ['wall:smooth', 'glass', 'signage']],
    ['a balcony, whose front is a railing', { archetypes: [{ balconies: [{ roles: ['middle'], position: 'centre' }] }] }, {}, 0, ['wall:smooth', 'glass', 'railing']],
    ['a bridge', { zincSeams: { spacingM: 0.5 } }, { bridges: [{}] }, 0, ['wall:smooth', 'glass', 'stone', 'concrete', 'paint', 'iron', 'zinc']],
    ['a quay piece', {}, {}, 2, ['wall:smooth', 'glass', 'stone', 'concrete', 'paint', 'iron']],
    ['landmarks', { roofTile: {} }, { landmarks: [{ key: 'wheel' }] }, 0, ['wall:smooth', 'roof', 'glass', 'wall', 'glass', 'jet', ...Array.from({ length: MURAL_PAGES }, (_, n) => `mural-${n}`), 'paving', 'clear-glass', 'screen']],
  ])('%s', (_, pack, world, quays, expected) => {
    const index = new MaterialSlotIndex(pack, world, quays);
    expect(names(index)).toEqual(expected);
    expect(index.slots.map((s) => s.index)).toEqual(expected.map((__, i) => i));
  });

  it('gives each wall slot its first style, and walls by style and class', () => {
    const styles = [style('render', 'transom'), style('render', 'grid'), style('brick', 'mullion'), style('smooth', 'casement')];
    const index = new MaterialSlotIndex({ windowStyles: styles, facades: { office: { windowStyles: [2] }, shed: { wallSurface: 'boards' } } }, {});
    expect(index.slots.filter((s) => s.kind === 'wall').map((s) => s.style)).toEqual([styles[0], styles[2], styles[3], { surface: 'boards' }]);
    expect(index.styleWall).toEqual([0, 0, 1, 2]);
    expect(index.classWall).toEqual({ office: 1, shed: 3 });
    expect([index.wall('brick'), index.wall('marble')]).toEqual([1, 2]);
    const landmarked = new MaterialSlotIndex({}, { landmarks: [{}], bridges: [{}] });
    expect(Object.keys(landmarked.landmarks).at(-1)).toBe('screen');
    expect(landmarked.landmarks.wall).toBeGreaterThan(landmarked.kits.iron);
    expect(landmarked.slot(landmarked.kits.iron)).toMatchObject({ kind: 'kit', bridge: true, kit: { roughness: 0.6, metalness: 0.2, doubleSided: true } });
  });

  it('is the same in the worker as in the view', () => {
    const registry = register_structure_builders(register_ground_builders(new BuilderRegistry()), testStructures());
    const bytes = writeWorld(townWorld());
    // The worker parses its own copy of the world.
    const worker = new WorkerWorld(parse_world(bytes, { pregrade: false }), registry).chunkBuilder('test', 'rich');
    const view = new WorkerWorld(parse_world(bytes, { pregrade: false }), registry).chunkBuilder('test', 'plain');
    expect(worker.materials).toBeInstanceOf(MaterialSlotIndex);
    expect(worker.materials.toJSON()).toEqual(view.materials.toJSON());
    expect(view.materials.landmarks.screen).toBe(view.materials.length - 1);
  });
});
