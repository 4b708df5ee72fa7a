import * as THREE from 'three';
import { describe, expect, it } from 'vitest';
import { fade, LightTrails, MAX_TRAILS, selfRamp, TRAIL_SAMPLES, ZONE_COLOURS, zoneColour } from '../../../../src/world/arena/trails.js';

const CYAN = '#19f0ff';

// The top vertex colour of sample k in a slot, or in a rider's slot.
function slotColour(trails, slot, k) {
  const v = ((slot * TRAIL_SAMPLES + k) * 2 + 1) * 3;
  return Array.from(trails.colours.subarray(v, v + 3));
}
const topColour = (trails, id, k) => slotColour(trails, trails.slotOf(id), k);

describe('the light trails', () => {
  it('trail 16 of 17 riders, and the 17th once one of the 16 leaves', () => {
    const trails = new LightTrails();
    const ids = Array.from({ length: 17 }, (_, k) => `r${k}`);
    const took = ids.map((id, k) => trails.update(id, k, 0, CYAN));
    expect(took.filter(Boolean)).toHaveLength(MAX_TRAILS);
    expect(took[16]).toBe(false);
    expect(trails.activeIds).toHaveLength(16);
    const slot = trails.slotOf('r3');
    trails.sync(ids.filter((id) => id !== 'r3'));
    expect(trails.activeIds).not.toContain('r3');
    // The leaver's slot is cleared.
    expect(slotColour(trails, slot, 0)).toEqual([0, 0, 0]);
    expect(trails.update('r16', 16, 0, CYAN)).toBe(true);
    expect(trails.slotOf('r16')).toBe(slot);
  });

  it('samples every 0.4 m, keeps 80, and starts afresh after a 10 m jump', () => {
    const trails = new LightTrails();
    trails.update(1, 0, 0, CYAN);
    trails.update(1, 0.3, 0, CYAN);
    expect(trails.sampleCount(1)).toBe(1);
    trails.update(1, 0.41, 0, CYAN);
    expect(trails.sampleCount(1)).toBe(2);
    for (let k = 0; k < 200; k++) trails.update(1, 0.41 + k * 0.5, 0, CYAN);
    expect(trails.sampleCount(1)).toBe(80);
    trails.update(1, 200, 0, CYAN);
    expect(trails.sampleCount(1)).toBe(1);
    // 8 m is no jump.
    trails.update(1, 200.5, 0, CYAN);
    trails.update(1, 208.5, 0, CYAN);
    expect(trails.sampleCount(1)).toBe(3);
  });

  it('fades along the trail and ramps in behind the followed rider, as worked by hand', () => {
    expect([0, 40, 79].map(fade)).toEqual([1, expect.closeTo((39 / 79) ** 1.5, 9), 0]);
    expect(fade(40)).toBeCloseTo(0.3469, 4);
    expect([0, 2, 4, 6].map(selfRamp)).toEqual([0, expect.closeTo(0.2 / 1.5, 9), expect.closeTo(1 / 1.5, 9), 1]);
    const trails = new LightTrails();
    for (let k = 0; k < 100; k++) {
      trails.update('me', k * 0.5, 0, CYAN, true);
      trails.update('you', k * 0.5, 3, CYAN, false);
    }
    const cyan = new THREE.Color(CYAN);
    expect(topColour(trails, 'me', 0)).toEqual([0, 0, 0]);
    expect(topColour(trails, 'you', 0)[1]).toBeCloseTo(cyan.g, 6);
    expect(topColour(trails, 'me', 4)[1]).toBeCloseTo(cyan.g * fade(4) * selfRamp(4), 6);
    expect(topColour(trails, 'you', 40)[2]).toBeCloseTo(cyan.b * fade(40), 6);
    // The bottom edge is 0.35 of the top, from 0.03 m to 1 m up.
    const v = (trails.slotOf('you') * TRAIL_SAMPLES + 40) * 2 * 3;
    expect(trails.colours[v + 2]).toBeCloseTo(0.35 * cyan.b * fade(40), 6);
    expect([trails.positions[v + 1], trails.positions[v + 4]]).toEqual([expect.closeTo(0.03, 6), 1]);
  });

  it('colours each zone, and nothing for a zone it does not know', () => {
    expect(Object.entries(ZONE_COLOURS)).toEqual([
      ['recovery', '#9fb4ff'],
      ['endurance', '#1a8cff'],
      ['tempo', '#b8ff2a'],
      ['threshold', '#ffe01a'],
      ['vo2_max', '#ffa31a'],
      ['anaerobic', '#ff2a3d'],
    ]);
    for (const [zone, colour] of Object.entries(ZONE_COLOURS)) {
      const trails = new LightTrails();
      trails.update(1, 0, 0, zoneColour(zone));
      expect(trails.colourOf(1)).toBe(colour);
    }
    expect(zoneColour('sprint')).toBeNull();
    expect(zoneColour(null)).toBeNull();
  });

  it('is one preallocated mesh: additive, without depth writes, double-sided, never culled', () => {
    const { mesh } = new LightTrails();
    expect(mesh.name).toBe('light-trails');
    expect(mesh.geometry.attributes.position.count).toBe(16 * 80 * 2);
    expect([mesh.material.blending, mesh.material.depthWrite, mesh.material.side, mesh.frustumCulled, mesh.material.vertexColors]).toEqual([THREE.AdditiveBlending, false, THREE.DoubleSide, false, true]);
  });
});
