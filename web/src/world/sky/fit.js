// Fitting a look to what the view can see: its fog may end no farther than the view distance
// lets the world stream, and a map capture sees through fog and haze altogether.

// fitLook(look, { fogFarMaxM, window }): `window` is an explicit streaming window ({ fogFarM })
// that sets the fog's far end outright, scaling near, densities and scale height with it.
export function fitLook(look, { fogFarMaxM, window = null } = {}) {
  if (window && Number.isFinite(window.fogFarM) && window.fogFarM > 0) {
    const k = window.fogFarM / look.fogFar;
    return { ...look, fogNear: look.fogNear * k, fogFar: window.fogFarM, fogDensity: look.fogDensity / k, hazeDensity: look.hazeDensity / k, hazeScaleHeight_m: look.hazeScaleHeight_m * k };
  }
  if (Number.isFinite(fogFarMaxM) && look.fogFar > fogFarMaxM) {
    const k = fogFarMaxM / look.fogFar;
    return { ...look, fogNear: look.fogNear * k, fogFar: fogFarMaxM };
  }
  return look;
}

export const CAPTURE_FOG = Object.freeze({ fogDensity: 0, fogNear: 100000, fogFar: 200000, hazeDensity: 0 });

// The look with fog and haze switched off, as map pictures are taken.
export const clearOfFog = (look) => ({ ...look, ...CAPTURE_FOG });

// The farthest the fog may reach: the explicit window's, else the view distance's.
export const fogFarMaximum = (fogFarMaxM, window = null) => (window && Number.isFinite(window.fogFarM) && window.fogFarM > 0 ? window.fogFarM : fogFarMaxM);

// The scene fog of a fitted look: { kind: 'linear', near, far } or { kind: 'exp2', density }.
// With the aerial haze the fog only closes the far end; without it the look's own fog is used.
export function fogFor(look, { haze, fogFarMax, capture = false }) {
  if (capture) return { kind: 'linear', near: look.fogNear, far: look.fogFar, density: 0 };
  if (haze) return { kind: 'linear', near: 0.8 * fogFarMax, far: fogFarMax, density: 0 };
  if (look.fogDensity > 0.000001) return { kind: 'exp2', density: look.fogDensity };
  return { kind: 'linear', near: look.fogNear, far: look.fogFar, density: 0 };
}

// How far the haze lets one see, for the map pictures and the minimap.
export const hazeReach = (look, fogFarMax) => Math.min(Math.log(100) / look.hazeDensity, fogFarMax);
