// Palettes of riders drawn without a kit choice: a rider known only by a jersey colour, a rider
// with neither, and the pacer robot in its dark or light finish, lit in the pacer's colour.

import { BASE_PALETTE } from '../kit/catalogue.js';
import { FRAME_FINISHES } from '../kit/finishes.js';

export const NO_KIT_JERSEY = '#2f6fbf';

const ROBOT_COMMON = {
  shorts: '#1c1f23', sock: '#141619', shoe: '#2a2e33', frame: '#2b2f36', component: '#22252a', tape: '#22252a',
  tyre: '#141414', metal: '#c9d0d8', liner: '#08090b',
};
const ROBOT_TONES = {
  dark: { jersey: '#3a3f46', sleeve: '#24282d', skin: '#6b727c' },
  light: { jersey: '#e2e5e8', sleeve: '#a9afb7', skin: '#4d545d' },
};

const HEX = /^#[0-9a-f]{6}$/i;
function colour(value, what) {
  if (typeof value !== 'string' || !HEX.test(value)) throw new Error(`${what} must be a colour like #2f6fbf, not ${JSON.stringify(value)}`);
  return value.toLowerCase();
}

// The base palette with jersey, sleeve and trim in the one colour and no design.
export function jerseyColourPalette(jersey) {
  const c = colour(jersey, 'a jersey colour');
  return Object.freeze({ ...BASE_PALETTE, jersey: c, sleeve: c, trim: c, design: null });
}

// A rider with neither a kit nor a jersey colour.
export function noKitPalette() {
  return jerseyColourPalette(NO_KIT_JERSEY);
}

// The pacer robot: grey panels, glasses, trim and lights in the pacer's colour.
export function robotPalette(tone, pacerColour) {
  if (!Object.hasOwn(ROBOT_TONES, tone)) throw new Error(`a robot palette is dark or light, not ${JSON.stringify(tone)}`);
  const c = colour(pacerColour, "a pacer's colour");
  return Object.freeze({
    ...BASE_PALETTE, ...ROBOT_COMMON, ...ROBOT_TONES[tone],
    glasses: c, trim: c, lights: c, design: null,
  });
}

// A frame finish by name, its gradient as [{ height_m, colour }] (or null), or null for none.
export function frameFinish(name) {
  if (typeof name !== 'string' || !Object.hasOwn(FRAME_FINISHES, name)) return null;
  const f = FRAME_FINISHES[name];
  return { name, title: f.title, frame: f.frame, tape: f.tape, gradient: f.gradient ? f.gradient.map(([height_m, colour]) => ({ height_m, colour })) : null };
}
