// The world view's own description of the graphics tiers (presets, ladder, machine classes, load
// guide, lowering and page-lost advice), written here as data, held against the settings modules
// the page runs. Where the two say different things the settings modules hold; every difference
// found is listed below, and a new one fails until it is listed.

import { describe, expect, it } from 'vitest';
import english from '../../../src/locales/en.json';
import { CORRECTION } from '../../../src/core/graphics-correction.js';
import { machineLoad, QUALITY_PRESETS, valueLabelKey } from '../../../src/core/graphics.js';
import { atLightest, GRAPHICS_LADDER, lowerGraphicsStep, pageLostAdvice } from '../../../src/core/ride.js';
import { machineTier, seedForTier } from '../../../src/core/setup.js';

const preset = (viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap) => ({ viewDistance, buildingDetail, treeDetail, groundDetail, waterQuality, minimap });

// The world view's description, as it stands.
const DESCRIBED = {
  labels: {
    viewDistance: { near: 'Near — least work for the machine', medium: 'Medium', far: 'Far — the whole valley' },
    buildingDetail: { plain: 'Plain — least work for the machine', rich: 'Rich — every ornament' },
    treeDetail: { low: 'Low — today’s simple trees, least work', high: 'High — for a fast machine' },
    groundDetail: { off: 'Off — the plain ground, least work', high: 'High — for a fast machine' },
    waterQuality: { basic: 'Basic — least work for the machine', high: 'High — reflections' },
  },
  presets: {
    lightest: preset('near', 'plain', 'low', 'off', 'basic', 'flat'),
    light: preset('far', 'standard', 'low', 'off', 'medium', 'flat'),
    balanced: preset('far', 'standard', 'standard', 'standard', 'medium', '3d'),
    best: preset('far', 'rich', 'high', 'high', 'high', '3d'),
  },
  classes: { weak: ['light', '75'], mid: ['balanced', '100'], unknown: ['balanced', '100'], strong: ['best', '100'] },
  // Renderer names and the class the description's patterns give them (8 cores, 16 GB, not mobile).
  renderers: [
    ['Apple M2 Max', 'strong'],
    ['NVIDIA GeForce RTX 3060', 'strong'],
    ['AMD Radeon RX 6700 XT', 'strong'],
    ['AMD Radeon RX 7900 XTX', 'strong'],
    ['Intel(R) Arc(TM) A770 Graphics', 'strong'],
    ['Apple M1', 'mid'],
    ['Intel(R) Iris(R) Xe Graphics', 'mid'],
    ['Intel(R) Arc(TM) A380 Graphics', 'mid'],
    ['Qualcomm Adreno X1-85', 'mid'],
    ['AMD Radeon Vega 8 Graphics', 'mid'],
    ['AMD Radeon 780M', 'mid'],
    ['AMD Radeon Graphics', 'mid'],
    ['NVIDIA GeForce GTX 970', 'mid'],
    ['NVIDIA GeForce GTX 1660 Ti', 'mid'],
    ['NVIDIA GeForce MX450', 'mid'],
    // "MX followed by three digits": a space between is not that.
    ['NVIDIA GeForce MX 450', 'unknown'],
    ['Intel(R) UHD Graphics 620', 'weak'],
    ['Intel(R) HD Graphics 4000', 'weak'],
    ['Intel(R) Iris(R) Plus Graphics', 'weak'],
    ['Qualcomm Adreno 660', 'weak'],
    ['Mali-G78', 'weak'],
    ['PowerVR Rogue GE8320', 'weak'],
    ['SwiftShader Device (Subzero)', 'weak'],
    ['llvmpipe (LLVM 15.0.6, 256 bits)', 'weak'],
    ['Microsoft Basic Render Driver', 'weak'],
    ['AMD Radeon RX 6500 XT', 'unknown'],
    ['Some Future GPU', 'unknown'],
  ],
  examples: [
    [{ gpu: 'NVIDIA GeForce RTX 4070', cores: 8, memoryGb: 16, mobile: false }, 'best', '100'],
    [{ gpu: 'Intel(R) UHD Graphics 770', cores: 8, memoryGb: 8, mobile: false }, 'light', '75'],
  ],
  ladder: [['best', '100'], ['balanced', '100'], ['balanced', '75'], ['light', '75'], ['light', '50'], ['lightest', '50']],
  // share = ranks ÷ highest; "Light" up to 1/3, "moderate" up to 3/4, else "heavy".
  loadWords: [
    ['lightest', 'Light', 'quality.preset.light'],
    ['light', 'moderate', 'shell.settingsCategories.moderate'],
    ['balanced', 'moderate', 'shell.settingsCategories.moderate'],
    ['best', 'heavy', 'shell.settingsCategories.heavy'],
  ],
  lowering: { delayMs: 10_000, windowMs: 20_000, minFps: 25, maxGapMs: 1000, captionWaitMs: 30_000, captionPollMs: 500 },
  toast: ['shell.graphicsCorrection.lowered_toast', 'Graphics lowered to keep the ride smooth. Change it in Settings → Graphics.'],
  advice: {
    lower: ['shell.pageLost.advice_lower', 'Lower the graphics settings, then try again.'],
    lightest: ['shell.pageLost.advice_lightest', 'Your graphics are already at their lightest, so this road may be too large for this device. Try a smaller one.'],
    settings: ['shell.pageLost.advice_settings', 'Lower the graphics in Settings, under Graphics, then try again.'],
    button: ['pageLostPopup.lower_graphics', 'Lower graphics'],
  },
};

// Every known difference, one sentence each; the settings modules' side holds.
const KNOWN_DIFFERENCES = [
  'label viewDistance.near: described "Near — least work for the machine", the settings screen shows "Near"',
  'label viewDistance.far: described "Far — the whole valley", the settings screen shows "Far"',
  'label buildingDetail.plain: described "Plain — least work for the machine", the settings screen shows "Plain"',
  'label buildingDetail.rich: described "Rich — every ornament", the settings screen shows "Rich"',
  'label treeDetail.low: described "Low — today’s simple trees, least work", the settings screen shows "Low"',
  'label treeDetail.high: described "High — for a fast machine", the settings screen shows "High"',
  'label groundDetail.off: described "Off — the plain ground, least work", the settings screen shows "Off"',
  'label groundDetail.high: described "High — for a fast machine", the settings screen shows "High"',
  'label waterQuality.basic: described "Basic — least work for the machine", the settings screen shows "Basic"',
  'label waterQuality.high: described "High — reflections", the settings screen shows "High"',
  'renderer "NVIDIA GeForce MX 450": described unknown, the machine tier says mid',
  'load word of light: described "moderate", the machine load says "Moderate"',
  'load word of balanced: described "moderate", the machine load says "Moderate"',
  'load word of best: described "heavy", the machine load says "Heavy"',
];

// Two references of the description lead nowhere, and so cannot be compared: the grass patch's
// reach and density per ground level (the ground cover builder's level grid holds them), and the
// paving texture size per ground level (the tier table names 256, 256, 512 and 1024 px).

function differences() {
  const found = [];
  for (const [setting, labels] of Object.entries(DESCRIBED.labels)) {
    for (const [value, label] of Object.entries(labels)) {
      const shown = english[valueLabelKey(setting, value)];
      if (shown !== label) found.push(`label ${setting}.${value}: described "${label}", the settings screen shows "${shown}"`);
    }
  }
  for (const [name, values] of Object.entries(DESCRIBED.presets)) {
    if (JSON.stringify(QUALITY_PRESETS[name]) !== JSON.stringify(values)) found.push(`preset ${name}: described ${JSON.stringify(values)}, the settings have ${JSON.stringify(QUALITY_PRESETS[name])}`);
  }
  for (const [tier, [name, resolution]] of Object.entries(DESCRIBED.classes)) {
    const seed = seedForTier(tier);
    if (seed.resolution !== resolution || JSON.stringify(seed.detail) !== JSON.stringify(QUALITY_PRESETS[name])) found.push(`class ${tier}: described ${name} "${resolution}", the seed is ${JSON.stringify(seed)}`);
  }
  for (const [gpu, described] of DESCRIBED.renderers) {
    const tier = machineTier({ gpu, cores: 8, memoryGb: 16, mobile: false });
    if (tier !== described) found.push(`renderer "${gpu}": described ${described}, the machine tier says ${tier}`);
  }
  DESCRIBED.ladder.forEach(([name, resolution], i) => {
    const step = GRAPHICS_LADDER[i];
    if (step?.resolution !== resolution || JSON.stringify(step.detail) !== JSON.stringify(QUALITY_PRESETS[name])) found.push(`ladder step ${i + 1}: described ${name} "${resolution}"`);
  });
  if (GRAPHICS_LADDER.length !== DESCRIBED.ladder.length) found.push(`ladder: described ${DESCRIBED.ladder.length} steps, the settings have ${GRAPHICS_LADDER.length}`);
  for (const [name, word, key] of DESCRIBED.loadWords) {
    const load = machineLoad(QUALITY_PRESETS[name]);
    if (load.key !== key) found.push(`load key of ${name}: described ${key}, the machine load says ${load.key}`);
    if (load.word !== word) found.push(`load word of ${name}: described "${word}", the machine load says "${load.word}"`);
  }
  for (const [field, value] of Object.entries(DESCRIBED.lowering)) {
    if (CORRECTION[field] !== value) found.push(`lowering ${field}: described ${value}, the correction has ${CORRECTION[field]}`);
  }
  for (const [key, text] of [DESCRIBED.toast, ...Object.values(DESCRIBED.advice)]) {
    if (english[key] !== text) found.push(`message ${key}: described "${text}", the page says "${english[key]}"`);
  }
  return found;
}

describe('the world view’s tier description against the settings modules', () => {
  it('differs only where listed', () => {
    expect(differences()).toEqual(KNOWN_DIFFERENCES);
  });

  it.each(DESCRIBED.examples)('a first launch on %j starts at %s "%s"', (signals, name, resolution) => {
    expect(seedForTier(machineTier(signals))).toEqual({ detail: { ...QUALITY_PRESETS[name] }, resolution });
  });

  it('takes the view distance to "near" on a mobile device', () => {
    expect(seedForTier(machineTier({ gpu: 'NVIDIA GeForce RTX 4070', cores: 8, memoryGb: 16, mobile: true }), true).detail.viewDistance).toBe('near');
  });

  it('offers no lower step at lightest "50", and the page-lost advice follows the ladder', () => {
    const lightest = { detail: { ...QUALITY_PRESETS.lightest }, resolution: '50' };
    expect(lowerGraphicsStep(lightest)).toBeNull();
    expect(atLightest(lightest)).toBe(true);
    expect(pageLostAdvice(lightest).kind).toBe('lightest');
    expect(pageLostAdvice({ detail: { ...QUALITY_PRESETS.balanced }, resolution: '100' })).toEqual({ kind: 'lower', step: GRAPHICS_LADDER[2] });
    expect(pageLostAdvice({ detail: { ...QUALITY_PRESETS.balanced, waterQuality: 'high' }, resolution: '100' }).kind).toBe('settings');
  });
});
