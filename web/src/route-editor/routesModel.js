// The routes page's reading of the two lists: which rows show, their pills, and where each opens.

import { translate as t } from '../core/locale.svelte.js';
import { clockTime } from './recipeDocument.js';

export const PAGES = Object.freeze(['routes', 'video', 'trim', 'check', 'processing', 'finish']);
export const STEPS = Object.freeze(['video', 'trim', 'check']);

// The steps that count as done when a route opens at a page.
export function stepsBefore(page) {
  const at = PAGES.indexOf(page);
  return STEPS.filter((step) => PAGES.indexOf(step) < at);
}

// The page a local row opens at, by its status.
export function opensAt(status) {
  switch (status?.is) {
    case 'processing':
    case 'stalled':
    case 'failed':
      return 'processing';
    case 'ready_to_finish':
    case 'submitted':
      return 'finish';
    case 'process_again':
      return 'check';
    default:
      return 'trim';
  }
}

const percent = (fraction) => Math.floor((Number(fraction) || 0) * 100);

export function localPill(row) {
  const is = row.status?.is;
  if (typeof is !== 'string') return { text: t('routeEditor.route_status_refused'), look: 'bad' };
  let text;
  if (is === 'processing') text = t('routeEditor.route_status_processing_at', { percent: percent(row.progress ?? row.status.fraction) });
  else if (is === 'video_missing') text = t('routeEditor.cant_find_video', { file: row.video ?? '' });
  else text = t(`routeEditor.route_status_${is}`);
  const look =
    is === 'ready_to_finish' ? 'ready'
    : is === 'processing' || is === 'process_again' ? 'busy'
    : is === 'submitted' ? 'sub'
    : ['stalled', 'failed', 'video_missing'].includes(is) ? 'bad'
    : 'draft';
  return { text, look };
}

export function serverPill(route) {
  const is = route.status?.is ?? 'unknown';
  const values = is === 'uploading' || is === 'processing' ? { percent: percent(route.status.fraction) } : undefined;
  const text = t(`routeEditor.server_status_${is}`, values);
  const look =
    is === 'ready_to_finish' ? 'ready'
    : is === 'submitted' ? 'sub'
    : ['refused', 'job_failed', 'expired', 'unknown'].includes(is) ? 'bad'
    : is === 'ready_to_process' ? 'draft'
    : 'busy';
  return { text, look };
}

export const ofVideo = (seconds) => t('routeEditor.of_video', { time: clockTime(seconds) });

// Server routes first, each with the local row of its project when this computer has it; then
// the local rows no server route names.
export function routeCards(localRows, serverRoutes) {
  const byPath = new Map(localRows.map((row) => [row.path, row]));
  const server = serverRoutes.map((route) => ({ route, local: route.path == null ? null : (byPath.get(route.path) ?? null) }));
  const taken = new Set(serverRoutes.map((route) => route.path).filter((path) => path != null));
  const local = localRows.filter((row) => !taken.has(row.path));
  return { server, local };
}
