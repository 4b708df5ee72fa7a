import { describe, expect, it } from 'vitest';
import { draw } from '../../../../../src/world/packs/hash.js';
import { SALTS } from '../../../../../src/world/packs/salts.js';
import { balconiesOn, cellsOn, partsOf, roleOf, runsOn, surfaceOfRole, wallGrid } from '../../../../../src/world/packs/templates/grammar.js';

// A 5-storey, 6-bay test wall: storeys of 3 m, bays of 4 m.
const storeys = Array.from({ length: 5 }, (_, k) => ({ y: 3 * k, h: 3 }));
const grid = wallGrid(24, storeys, 4);
const A = { kind: 'cap', surface: 'ornament' };
const B = { kind: 'pediment-triangle', surface: 'ornament' };
const where = (list) => list.map((c) => [c.floor, c.bay, c.element.kind]);

describe('the facade grammar', () => {
  it('gives the storeys their roles', () => {
    expect(grid.storeys.map((s) => s.role)).toEqual(['first', 'second', 'middle', 'middle', 'top']);
    expect([1, 2, 3].map((n) => Array.from({ length: n }, (_, f) => roleOf(f, n)))).toEqual([['first'], ['first', 'top'], ['first', 'second', 'top']]);
  });

  it.each([
    ['a cell on every window of its roles', { roles: ['top'], element: A }, {}, [0, 1, 2, 3, 4, 5].map((b) => [4, b, 'cap'])],
    ['a pick by bay parity', { roles: ['second'], pick: [A, B] }, {}, [0, 1, 2, 3, 4, 5].map((b) => [1, b, b % 2 === 0 ? 'cap' : 'pediment-triangle'])],
    ['windows only', { roles: ['first'], element: A }, { windows: (floor, bay) => bay !== 2 }, [0, 1, 3, 4, 5].map((b) => [0, b, 'cap'])],
    ['a rich cell at "standard"', { roles: ['top'], element: A, rich: true }, {}, []],
    ['a rich cell at "rich"', { roles: ['middle'], element: A, rich: true }, { detail: 'rich' }, [2, 3].flatMap((f) => [0, 1, 2, 3, 4, 5].map((b) => [f, b, 'cap']))],
    ['any cell at "plain"', { roles: ['top'], element: A }, { detail: 'plain' }, []],
  ])('lands %s', (_, cell, options, expected) => {
    expect(where(cellsOn({ cells: [cell] }, grid, options))).toEqual(expected);
  });

  it.each([
    ['the cornice at the top role\'s bottom edge', { kind: 'cornice' }, { kind: 'cornice', y: 12 }],
    ['a band at its role\'s bottom edge', { kind: 'band', role: 'middle' }, { kind: 'band', y: 6 }],
    ['pilasters at the ends from one role to another', { kind: 'pilaster', from: 'second', to: 'top' }, { kind: 'pilaster', y0: 3, y1: 15, edges: [0, 6] }],
    ['pilasters on every other bay edge', { kind: 'pilaster', from: 'first', to: 'middle', bays: 'every-other' }, { kind: 'pilaster', y0: 0, y1: 12, edges: [0, 2, 4, 6] }],
  ])('runs %s', (_, run, expected) => {
    const [placed] = runsOn({ runs: [run] }, grid);
    expect(placed).toMatchObject(expected);
  });

  it.each([
    ['centre', [[2, 2], [3, 3]]],
    ['ends', [[0, 0], [5, 5]]],
    ['every-other', [[0, 0], [2, 2], [4, 4]]],
    ['pairs', [[0, 1], [3, 4]]],
    ['run', [[0, 5]]],
  ])('stands balconies at "%s" on the bays worked out by hand', (position, spans) => {
    const placed = balconiesOn({ balconies: [{ roles: ['first', 'second', 'middle'], position, type: 'balconette' }] }, grid, 1);
    // Never on the ground storey.
    expect(placed.map((b) => [b.floor, b.from, b.to])).toEqual([1, 2, 3].flatMap((f) => spans.map(([a, b]) => [f, a, b])));
    expect(placed.every((b) => b.type === 'balconette')).toBe(true);
  });

  it('dresses with a balcony share of 0.5 the buildings whose draw says so', () => {
    const template = { balconies: [{ roles: ['top'], position: 'ends', share: 0.5 }] };
    const seeds = Array.from({ length: 400 }, (_, k) => k + 1);
    const dressed = seeds.filter((seed) => balconiesOn(template, grid, seed).length > 0);
    expect(dressed).toEqual(seeds.filter((seed) => draw(seed, SALTS.balcony, 100) < 50));
    expect(dressed.length).toBeGreaterThan(160);
    expect(dressed.length).toBeLessThan(240);
  });

  it('gives a role the surface the template names', () => {
    const template = { surfaces: [{ roles: ['first'], surface: 'rustication' }, { role: 'top', surface: 'brick' }] };
    expect(grid.storeys.map((s) => surfaceOfRole(template, s.role))).toEqual(['rustication', null, null, null, 'brick']);
  });

  it("picks a role's surface from its list by the building's template-surface draw", () => {
    const template = { surfaces: [{ roles: ['first', 'second'], surface: ['rustication', 'ashlar', 'lime'] }] };
    const picked = new Set();
    for (let seed = 1; seed <= 60; seed++) {
      const surface = surfaceOfRole(template, 'first', seed);
      expect(surface).toBe(['rustication', 'ashlar', 'lime'][draw(seed ^ Math.imul(1, 0x9e3779b1), SALTS.templateSurface, 3)]);
      // One building, one surface on all the roles the rule names.
      expect(surfaceOfRole(template, 'second', seed)).toBe(surface);
      picked.add(surface);
    }
    expect(picked.size).toBe(3);
    expect(surfaceOfRole(template, 'top', 5)).toBeNull();
  });

  it("gives a template's parts on the share its template-part draw gives, none at plain", () => {
    const template = { parts: [{ kind: 'arcade', share: 0.3 }, { kind: 'flagship-arcade' }, { kind: 'arcade', rich: true }] };
    const seeds = Array.from({ length: 400 }, (_, k) => k + 1);
    const withArcade = seeds.filter((seed) => partsOf(template, seed).some((p) => p.share === 0.3));
    expect(withArcade).toEqual(seeds.filter((seed) => draw(seed ^ Math.imul(1, 0x9e3779b1), SALTS.templatePart, 100) < 30));
    expect(withArcade.length).toBeGreaterThan(90);
    expect(withArcade.length).toBeLessThan(150);
    expect(seeds.every((seed) => partsOf(template, seed).some((p) => p.kind === 'flagship-arcade'))).toBe(true);
    expect(partsOf(template, 1, { detail: 'plain' })).toEqual([]);
    expect(partsOf(template, 1, { detail: 'standard' }).some((p) => p.rich)).toBe(false);
    expect(partsOf(template, 1, { detail: 'rich' }).some((p) => p.rich)).toBe(true);
  });
});
