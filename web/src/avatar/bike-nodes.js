// Names of the moving nodes in every bike model: the wheels turn about their own x axis, the
// crank set about the bottom bracket, and the pedals (children of the crank set) stay level.
export const BIKE_NODES = Object.freeze({
  frontWheel: 'wheel_front',
  rearWheel: 'wheel_rear',
  cranks: 'crankset',
  pedalLeft: 'pedal_l',
  pedalRight: 'pedal_r',
});
