// The layers picture's log-scale depth: value v of 0–255 is exp(v / 255 × ln 200) metres.

import { DEPTH } from './constants.js';

const LOG_RANGE = Math.log(DEPTH.farthestM / DEPTH.nearestM);

export const depthOfValue = (v) => DEPTH.nearestM * Math.exp((v / 255) * LOG_RANGE);
export const valueOfDepth = (m) => (255 * Math.log(m / DEPTH.nearestM)) / LOG_RANGE;
