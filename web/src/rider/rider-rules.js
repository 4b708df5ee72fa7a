// The rider room's reading of the rider's numbers: where each comes from, and a typed-in value
// checked before it goes to the settings.

export const FTP_RANGE = Object.freeze([50, 1000]);
export const MASS_RANGE_KG = Object.freeze([20, 300]);

// [key] of where the FTP comes from.
export function ftpSource(settings) {
  if (settings.ftpFrom) return 'rider.source_test';
  return settings.ftpSetByRider ? 'rider.source_yours' : 'rider.source_estimate';
}

export const massSource = (settings) => (settings.riderMassSetAtUnixS === null ? 'rider.source_default' : 'rider.source_yours');

// A typed text as a whole number of watts: { value } or { error: key }.
export function readFtp(text) {
  const trimmed = String(text ?? '').trim();
  if (!/^\d+$/.test(trimmed)) return { error: 'rider.ftp_invalid' };
  const w = Number(trimmed);
  return w >= FTP_RANGE[0] && w <= FTP_RANGE[1] ? { value: w } : { error: 'rider.ftp_invalid' };
}

// A typed text as kilograms to one decimal (a decimal comma is taken too).
export function readMass(text) {
  const trimmed = String(text ?? '').trim().replace(',', '.');
  if (!/^\d+(\.\d+)?$/.test(trimmed)) return { error: 'rider.mass_invalid' };
  const kg = Math.round(Number(trimmed) * 10) / 10;
  return kg >= MASS_RANGE_KG[0] && kg <= MASS_RANGE_KG[1] ? { value: kg } : { error: 'rider.mass_invalid' };
}
