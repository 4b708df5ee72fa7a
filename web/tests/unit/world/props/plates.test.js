import { describe, expect, it } from 'vitest';
import { buildPlates, platePlaces, plateText } from '../../../../src/world/props/plates.js';

const world = (plates, props) => ({ props, lamp_plates: plates });
const lamp = (x, z, rotation, more = {}) => ({ kind: 'lamp', x, z, rotation, scale: 1, variant: 0, ...more });

describe('the lamp plates', () => {
  it.each([[7, '0007'], ['17', '0017'], [1234, '1234'], [98765, '98765']])('reads %s as %s', (number, text) => {
    expect(plateText(number)).toBe(text);
  });

  it('puts a plate 0.112 m out along the lamp’s facing and 0.72 m over its foot', () => {
    const r = 0.9;
    const [place] = platePlaces(world([{ prop: 0, number: 7 }], [lamp(10, 20, r)]), () => 3);
    expect(place.text).toBe('0007');
    expect(place.x).toBeCloseTo(10 + 0.112 * Math.cos(r), 12);
    expect(place.z).toBeCloseTo(20 - 0.112 * Math.sin(r), 12);
    expect(place.y).toBeCloseTo(3.72, 12);
  });

  it('leaves out a plate of no lamp, of a lamp with no foot, or naming no prop', () => {
    const props = [lamp(0, 0, 0), { kind: 'rock', x: 1, z: 1 }, lamp(5000, 0, 0)];
    const places = platePlaces(world([{ prop: 0, number: 1 }, { prop: 1, number: 2 }, { prop: 2, number: 3 }, { prop: 9, number: 4 }, { number: 5 }], props), (x) => (x > 1000 ? null : 0));
    expect(places.map((p) => p.text)).toEqual(['0001']);
  });

  it('makes one mesh of two triangles a plate, 0.14 × 0.055 m, facing out, in the plain colour without a canvas', () => {
    const mesh = buildPlates([{ text: '0001', x: 0, y: 1, z: 0, rotation: 0 }, { text: '0002', x: 5, y: 1, z: 0, rotation: Math.PI / 2 }]);
    expect(mesh.name).toBe('prop:lamp-plates');
    expect(mesh.geometry.attributes.position.count).toBe(12);
    mesh.geometry.computeBoundingBox();
    const p = mesh.geometry.attributes.position;
    const first = Array.from({ length: 6 }, (_, i) => [p.getX(i), p.getY(i), p.getZ(i)]);
    expect(Math.max(...first.map((v) => v[2])) - Math.min(...first.map((v) => v[2]))).toBeCloseTo(0.14, 6);
    expect(Math.max(...first.map((v) => v[1])) - Math.min(...first.map((v) => v[1]))).toBeCloseTo(0.055, 6);
    expect([mesh.geometry.attributes.normal.getX(0), mesh.geometry.attributes.normal.getZ(6)].map((v) => Math.round(v))).toEqual([1, -1]);
    expect(mesh.material.color.getHex()).toBe(0x2a2d2e);
    expect(buildPlates([])).toBeNull();
  });
});
