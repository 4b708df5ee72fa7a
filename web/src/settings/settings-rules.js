// The settings room's rules that need no drawing: the rail's summaries, the difficulty comparison
// and where the language list opens.

import { presetOf, presetLabelKey, lookLabelKey } from '../core/graphics.js';

export const CATEGORIES = Object.freeze(['riding', 'graphics', 'sound', 'app']);

// [key, values] parts of a category's summary, joined by the caller with " · " where it says so.
export function categorySummary(category, settings, { playingTune = null, desktop = false, t }) {
  if (category === 'riding') {
    const first = settings.virtualGears
      ? t('shell.settingsCategories.rider_virtual_gears', { riderName: settings.riderName })
      : t('shell.settingsCategories.rider_difficulty', { riderName: settings.riderName, percent: `${Math.round(settings.difficulty * 100)}%` });
    return `${first} · ${t('shell.settingsCategories.km_ahead', { km: settings.roadAheadKm })}`;
  }
  if (category === 'graphics') {
    const look = settings.lookPin === null ? t('settings.categoryPane.match_my_time') : t(lookLabelKey(settings.lookPin));
    return `${t(presetLabelKey(presetOf(settings)))} · ${look}`;
  }
  if (category === 'sound') {
    if (settings.masterVolume === 0) return t('shell.settingsCategories.muted');
    const percent = Math.round(settings.masterVolume * 100);
    return playingTune
      ? t('shell.settingsCategories.volume_playing', { percent, tune: playingTune })
      : t('shell.settingsCategories.volume', { percent });
  }
  if (!desktop) return t('shell.settingsCategories.licences_sign_out');
  return settings.fullscreen
    ? t('shell.settingsCategories.fullscreen_licences')
    : t('shell.settingsCategories.windowed_licences');
}

export const SHOWN_CLIMB = 8;

export function feltClimb(difficulty) {
  return Math.round(SHOWN_CLIMB * difficulty * 10) / 10;
}

const LIST_GAP = 12;
const ROW_PX = 44;

// Where the language list opens for a button's box in a window of the given height.
export function languageListPlace(button, windowHeight, options) {
  const below = windowHeight - button.bottom - LIST_GAP;
  const above = button.top - LIST_GAP;
  const up = below < 220 && above > below;
  const maxHeight = Math.min(320, Math.max(120, up ? above : below));
  const top = up
    ? Math.max(8, button.top - 4 - Math.min(maxHeight, options * ROW_PX + 12))
    : button.bottom + 4;
  return { up, maxHeight, top, left: button.left, width: button.width };
}

// The option a typed character moves to: the next whose name starts with it, wrapping.
export function typeAhead(names, from, character) {
  const c = character.toLocaleLowerCase();
  for (let step = 1; step <= names.length; step += 1) {
    const at = (from + step) % names.length;
    if (names[at].toLocaleLowerCase().startsWith(c)) return at;
  }
  return from;
}
