// Every number the page shows, written in the rider's formatting locale, here and nowhere else:
// a screen that wrote its own digits put "2,0 W/kg" beside "5.0 km". Each answers the number's
// text without its unit; a value that is not a finite number is written as 0.

import { formattingLocale } from './locale.svelte.js';

const formats = new Map();

// One Intl.NumberFormat per locale and digits, kept: the ride's display writes numbers each frame.
function format(digits, grouping) {
  const locale = formattingLocale();
  const key = `${locale}|${digits}|${grouping}`;
  let made = formats.get(key);
  if (!made) {
    made = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: grouping });
    formats.set(key, made);
  }
  return made;
}

const finite = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

// A number with exactly `digits` decimals ("2.0", "2,0"); a value that rounds to zero is "0.0", never "-0.0".
export function decimal(value, digits = 1) {
  const v = finite(value);
  return format(digits, true).format(Math.abs(v) < 0.5 * 10 ** -digits ? 0 : v);
}

// A whole number, rounded, with the locale's grouping ("1,000", "1.000").
export const whole = (value) => format(0, true).format(Math.round(finite(value)));

// Kilometres of a distance in metres, with `digits` decimals.
export const km = (metres, digits = 1) => decimal(finite(metres) / 1000, digits);

// A plain count that never groups, as a day of the month or a gear.
export const count = (value) => format(0, false).format(Math.round(finite(value)));

// A number with at most `digits` decimals, as a form of "−3.2" or "5".
export function upTo(value, digits = 1) {
  const locale = formattingLocale();
  const key = `${locale}|max${digits}`;
  let made = formats.get(key);
  if (!made) {
    made = new Intl.NumberFormat(locale, { maximumFractionDigits: digits });
    formats.set(key, made);
  }
  const v = finite(value);
  return made.format(Math.abs(v) < 0.5 * 10 ** -digits ? 0 : v);
}
