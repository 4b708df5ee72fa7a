import { describe, expect, it } from 'vitest';
import { QUALITY_PRESETS, isPhoneOrTablet, machineLoad, presetOf } from '../../../src/core/graphics.js';

const { lightest, light, balanced, best } = QUALITY_PRESETS;

describe('presetOf', () => {
  it.each([
    [lightest, 'lightest'],
    [light, 'light'],
    [balanced, 'balanced'],
    [best, 'best'],
    [{ ...balanced, minimap: 'flat' }, 'custom'],
    [{ ...light, viewDistance: 'near' }, 'custom'],
    [{ ...best, resolution: '50', antialiasing: false }, 'best'],
    [{}, 'custom'],
  ])('%j is %s', (values, name) => {
    expect(presetOf(values)).toBe(name);
  });
});

describe('machineLoad', () => {
  it.each([
    [lightest, 0, 'Light'],
    [{ ...lightest, viewDistance: 'far', buildingDetail: 'standard' }, 3 / 12, 'Light'],
    [light, 5 / 12, 'Moderate'],
    [balanced, 8 / 12, 'Moderate'],
    [{ ...balanced, treeDetail: 'high' }, 9 / 12, 'Moderate'],
    [{ ...balanced, treeDetail: 'high', waterQuality: 'high' }, 10 / 12, 'Heavy'],
    [best, 1, 'Heavy'],
    [{ ...best, minimap: 'off' }, 1, 'Heavy'],
  ])('%j weighs %d, %s', (values, share, word) => {
    expect(machineLoad(values)).toMatchObject({ share, word });
  });

  it('names each word by its message', () => {
    expect([lightest, balanced, best].map((values) => machineLoad(values).key)).toEqual([
      'quality.preset.light',
      'shell.settingsCategories.moderate',
      'shell.settingsCategories.heavy',
    ]);
  });
});

describe('isPhoneOrTablet', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 0, false],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 5, true],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 5, true],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 0, false],
  ])('%s with %i touch points: %s', (userAgent, maxTouchPoints, expected) => {
    expect(isPhoneOrTablet({ userAgent, maxTouchPoints })).toBe(expected);
  });
});
