// An arena world's night: the after-dark look and the glow at each hour that both the demo's
// arena and the arena test world are lit by, so the demo shows the night the checks look at.

export const ARENA_AFTER_DARK = Object.freeze({
  fog_colour: [0.02, 0.01, 0.05], fog_density: 0.0009, sky_top: [0.01, 0.0, 0.04], sky_bottom: [0.12, 0.02, 0.2],
  hemisphere_sky: [0.2, 0.15, 0.4], hemisphere_ground: [0.05, 0.02, 0.08], hemisphere_intensity: 0.4,
  moon_colour: [0.6, 0.7, 1], moon_intensity: 0.3, palette_tint: [0.7, 0.75, 1], exposure: 0.9, window_emissive: 1.4,
  sky_glow: [0.5, 0.1, 0.6], glow_gain: 1.3,
});

export const ARENA_GLOW = Object.freeze({
  dawn: { strength: 0.3, threshold: 0.8, radius: 0.5 },
  midday: { strength: 0.2, threshold: 0.9, radius: 0.4 },
  golden_hour: { strength: 0.45, threshold: 0.72, radius: 0.6 },
  night: { strength: 0.8, threshold: 0.55, radius: 0.7 },
});
