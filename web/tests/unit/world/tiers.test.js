import { describe, expect, it } from 'vitest';
import { applySetting, GROUND_DETAILS, pixelRatioFor, tierOf, TREE_DETAILS, VIEW_DISTANCES } from '../../../src/world/tiers.js';
import { WorldScene } from '../../../src/world/worldScene.js';

// A view whose scene and own setters write down every call.
function recordingView() {
  const calls = [];
  const record = (name) => (...args) => calls.push([name, ...args]);
  const scene = {};
  for (const name of ['setViewDistance', 'setBuildingDetail', 'setRichBikeModel', 'setWaterQuality', 'setGroundDetail', 'setTreeDetail']) scene[name] = record(name);
  return { calls, view: { scene, setResolution: record('setResolution'), setGlowEffects: record('setGlowEffects') } };
}

describe('the settings onto the view', () => {
  it.each([
    ['viewDistance', 'near', [['setViewDistance', 'near']]],
    ['buildingDetail', 'rich', [['setBuildingDetail', 'rich'], ['setRichBikeModel', true]]],
    ['buildingDetail', 'plain', [['setBuildingDetail', 'plain'], ['setRichBikeModel', false]]],
    ['waterQuality', 'basic', [['setWaterQuality', 'basic']]],
    ['groundDetail', 'off', [['setGroundDetail', 'off']]],
    ['treeDetail', 'low', [['setTreeDetail', 'low']]],
    ['resolution', '75', [['setResolution', '75']]],
    ['glowEffects', false, [['setGlowEffects', false]]],
  ])('%s %s', (setting, value, expected) => {
    const { calls, view } = recordingView();
    expect(applySetting(view, setting, value)).toBe(true);
    expect(calls).toEqual(expected);
  });

  it('leaves antialiasing to the next mount, and anything unknown alone', () => {
    const { calls, view } = recordingView();
    expect(applySetting(view, 'antialiasing', false)).toBe(false);
    expect(applySetting(view, 'sparkles', 'on')).toBe(false);
    expect(calls).toEqual([]);
  });
});

describe('the tier table', () => {
  it('gives each setting’s row, the fallback’s for an unknown value, and refuses an unknown setting', () => {
    expect(tierOf('viewDistance', 'near', 'far')).toBe(VIEW_DISTANCES.near);
    expect(tierOf('treeDetail', 'sideways', 'standard')).toBe(TREE_DETAILS.standard);
    expect(() => tierOf('sparkles', 'on', 'off')).toThrow('there is no graphics setting sparkles');
  });

  it.each([
    [2, '100', 1.75],
    [1, '75', 0.75],
    [1.5, '50', 0.75],
    [Number.NaN, '100', 1],
  ])('device pixel ratio %f at "%s" draws at %f', (dpr, resolution, ratio) => {
    expect(pixelRatioFor(dpr, resolution)).toBeCloseTo(ratio, 9);
  });

  it('hands the ground program the ground row through the scene', () => {
    const levels = [];
    const ground = { name: 'ground', setGroundLevel: (scene, tier) => levels.push(tier) };
    const scene = new WorldScene({ kind: 'place', look_default: 'midday' }, { groundDetail: 'off', steps: [ground] });
    expect(scene.groundTier).toBe(GROUND_DETAILS.off);
    scene.setGroundDetail('high');
    scene.setGroundDetail('nonsense');
    expect(levels).toEqual([{ level: 3, detailReachM: 120, anisotropy: 16, pavingPx: 1024 }, GROUND_DETAILS.standard]);
    scene.dispose();
  });
});
