import { describe, expect, it } from 'vitest';
import { decide } from '../../../../src/world/packs/dress/building.js';
import { packOf } from '../../../../src/world/packs/packs.js';
import { chooseTemplate } from '../../../../src/world/packs/templates/choose.js';
import { zoneOf } from '../../../../src/world/packs/zones.js';
import { parse_world } from '../../../../src/world/worldFile.js';
import { writeWorld } from '../../../ksw/writer.js';
import { describe as place } from '../../../worlds/tw-place.js';

const berlin = packOf('berlin');
const world = parse_world(writeWorld(place()), { pregrade: false });

describe('zones', () => {
  it.each([
    ['inside the town area "centre"', 100, 0, 'innenstadt'],
    ['outside it', 100, 300, 'aussenbezirk'],
  ])('puts a point %s in its zone', (_, x, z, name) => {
    expect(zoneOf(berlin, world, x, z).name).toBe(name);
  });

  it('has no zones in a world without town areas, nor in a pack without them', () => {
    expect(zoneOf(berlin, { town: [] }, 100, 0)).toBeNull();
    expect(zoneOf(packOf('alpine'), world, 100, 0)).toBeNull();
  });

  it("keeps each zone's buildings to its templates", () => {
    const block = (id) => ({ osm_id: id, use_class: 'apartments', height_m: 18, height_surveyed: true, footprint: [[0, 0], [20, 0], [20, 12], [0, 12]] });
    for (const [x, z] of [[100, 0], [100, 300]]) {
      const zone = zoneOf(berlin, world, x, z);
      const names = new Set();
      for (let id = 1; id <= 300; id++) names.add(chooseTemplate(berlin, decide(berlin, block(id)), { zone })?.template.name);
      names.delete(undefined);
      expect(names.size, zone.name).toBeGreaterThan(2);
      expect([...names].every((n) => zone.templates.includes(n)), zone.name).toBe(true);
    }
  });
});
