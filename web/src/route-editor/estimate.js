// The words of processing times: how long a build takes, and how long is left.

import { translate as t } from '../core/locale.svelte.js';

const MINUTES_BELOW_S = 5400;

// "under a minute", "about {n} minutes" below 5,400 s, else "about {n} hours".
export function aboutDuration(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 60) return t('routeEditor.under_a_minute');
  if (s < MINUTES_BELOW_S) return t('routeEditor.about_minutes', { count: Math.round(s / 60) });
  return t('routeEditor.about_hours', { count: Math.round(s / 3600) });
}

// The check page's estimate: on our machines (with the queue's wait when the list gives one) or
// on this computer.
export function estimateSentences({ estimate_s, onServer, queueWait_s = null }) {
  if (!onServer) return [t('routeEditor.estimate_here', { about: aboutDuration(estimate_s) })];
  const wait = Number(queueWait_s);
  const first =
    queueWait_s !== null && queueWait_s !== undefined && Number.isFinite(wait)
      ? t('routeEditor.estimate_with_wait', { about: aboutDuration(Number(estimate_s) + wait), wait: aboutDuration(wait) })
      : t('routeEditor.estimate_on_our_machines', { about: aboutDuration(estimate_s) });
  return [first, t('routeEditor.processing_elsewhere')];
}

// The processing page's time left.
export function timeLeft(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  if (s < 60) return t('routeEditor.left_under_a_minute');
  if (s < MINUTES_BELOW_S) return t('routeEditor.left_minutes', { count: Math.round(s / 60) });
  return t('routeEditor.left_hours', { count: Math.round(s / 3600) });
}
