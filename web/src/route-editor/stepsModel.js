// The new-route pages' readings of what the core answered: the video card's facts, the step
// rail's line, the trim page's stops, the check page's block, and the processing page's ring and
// titles. Free of the DOM.

import { translate as t } from '../core/locale.svelte.js';
import { jobFailure, uploadFailure, videoRefusal } from './errors.js';
import { clockTime } from './recipeDocument.js';
import { startAndFinish } from './timeline.js';

// floor(done ÷ total × 100), or null while the total is unknown.
export function percentOf(progress) {
  const total = Number(progress?.total_bytes) || 0;
  if (total <= 0) return null;
  return Math.floor(((Number(progress?.done_bytes) || 0) / total) * 100);
}

// The line under "Video" in the step rail while the footage is hashed or uploaded, else null.
export function railLine(route) {
  if (route === null || route === undefined) return null;
  if (!route.hashed && route.hashing !== null && route.hashingError === null) {
    const percent = percentOf(route.hashing);
    return percent === null ? t('routeEditor.rail_hashing') : t('routeEditor.rail_hashing_at', { percent });
  }
  if (route.uploading) {
    const percent = percentOf(route.upload);
    return percent === null ? t('routeEditor.rail_uploading') : t('routeEditor.rail_uploading_at', { percent });
  }
  return null;
}

// Why Continue is disabled on the video page, or null when it is not.
export function continueReason({ reading, readingNow, readError }) {
  if (readingNow) return t('routeEditor.reading_video');
  if (readError !== null) return t('routeEditor.cant_become_route');
  if (reading === null) return t('routeEditor.choose_a_video_first');
  if (Array.isArray(reading.refusals) && reading.refusals.length > 0) return t('routeEditor.cant_become_route');
  return null;
}

// The refusals of a reading, each with its fix sentence.
export const readingRefusals = (reading) =>
  (Array.isArray(reading?.refusals) ? reading.refusals : []).map((refusal) => ({
    kind: refusal.kind,
    reason: typeof refusal.reason === 'string' ? refusal.reason : '',
    ...videoRefusal(refusal.kind),
  }));

// The video card's facts, as {label, value} rows, with the GPS gaps as shares of the video.
export function videoFacts(reading) {
  const parts = Array.isArray(reading?.parts) ? reading.parts : [];
  const duration = Math.max(0, Number(reading?.duration_s) || 0);
  const facts = [];
  if (parts.length > 1) facts.push({ key: 'parts', label: t('routeEditor.fact_parts'), value: parts.map((p) => String(p.file_name ?? '')).join(', ') });
  const length = clockTime(duration);
  facts.push({ key: 'length', label: t('routeEditor.fact_length'), value: parts.length > 1 ? t('routeEditor.length_together', { time: length }) : length });
  const model = typeof reading?.model === 'string' && reading.model !== '' ? reading.model : t('routeEditor.unknown_camera');
  const fps = Math.round((Number(reading?.frame_rate) || 0) * 100) / 100;
  facts.push({
    key: 'resolution',
    label: t('routeEditor.fact_resolution'),
    value: `${Number(reading?.width) || 0} × ${Number(reading?.height) || 0} · ${model} · ${t('routeEditor.frames_a_second', { fps })}`,
  });
  const covered = Number(reading?.gps_coverage?.covered) || 0;
  let gps;
  if (reading?.gps !== true) gps = t('routeEditor.gps_none');
  else if (covered >= 1) gps = t('routeEditor.gps_whole');
  else gps = t('routeEditor.gps_part', { percent: Math.round(covered * 100) });
  const gaps =
    reading?.gps === true && covered < 1 && duration > 0
      ? (reading.gps_coverage?.gaps ?? []).map((gap) => ({
          left: Math.max(0, Number(gap.from_s) / duration),
          width: Math.max(0, (Number(gap.to_s) - Number(gap.from_s)) / duration),
        }))
      : [];
  facts.push({ key: 'gps', label: t('routeEditor.fact_gps'), value: gps, gaps });
  facts.push({ key: 'motion', label: t('routeEditor.fact_motion'), value: reading?.orientation === true ? t('routeEditor.motion_found') : t('routeEditor.motion_missing') });
  return facts;
}

// "Your route keeps … where the GPS holds" when the lock does not cover the whole video.
export function gpsLockLine(reading) {
  const lock = reading?.gps_lock;
  const covered = Number(reading?.gps_coverage?.covered) || 0;
  if (lock === null || lock === undefined || covered >= 1) return null;
  return t('routeEditor.gps_lock_kept', { from: clockTime(lock.from_s), to: clockTime(lock.to_s) });
}

const tenths = (seconds) => String(Math.round(Number(seconds) * 10) / 10);
export const seconds1 = tenths;

const sameRange = (a, b) => Math.abs(a.from_s - b.from_s) < 1e-6 && Math.abs(a.to_s - b.to_s) < 1e-6;

// The trim page's list of stops: the kept stops less those the maker kept, except the long ones.
export function stopRows(answer, recipe, length, hidden = []) {
  const kept = Array.isArray(answer?.kept_stops) ? answer.kept_stops : [];
  const long = Array.isArray(answer?.long_stops) ? answer.long_stops : [];
  const { start_s, finish_s } = startAndFinish(recipe, length);
  return kept
    .map((stop) => ({ ...stop, long: long.some((l) => sameRange(l, stop)) }))
    .filter((stop) => stop.long || !hidden.some((h) => sameRange(h, stop)))
    .map((stop) => {
      let where;
      if (stop.from_s <= start_s) where = t('routeEditor.stop_moves_start');
      else if (stop.to_s >= finish_s) where = t('routeEditor.stop_moves_finish');
      else where = t('routeEditor.stop_between', { from: clockTime(stop.from_s), to: clockTime(stop.to_s) });
      return {
        ...stop,
        title: t('routeEditor.stopped_for', { seconds: tenths(stop.to_s - stop.from_s) }),
        where,
        band: t('routeEditor.stop_band', { time: clockTime(stop.from_s), seconds: tenths(stop.to_s - stop.from_s) }),
      };
    });
}

// The server states from which processing can start.
export const PROCESSABLE = Object.freeze(['ready_to_process', 'process_again', 'out_of_date']);

// Why the route on our machines cannot be processed yet, from its last read status, or null.
function serverBlock(status) {
  const is = status?.is;
  if (typeof is !== 'string' || PROCESSABLE.includes(is)) return null;
  if (is === 'uploading' || is === 'checking_the_video') return t('routeEditor.blocked_server_checking');
  if (is === 'refused') return videoRefusal(status.reason).sentence;
  return t('routeEditor.action_not_ready');
}

// What blocks Start processing, or null. `server` is the route's last read on our machines.
export function processBlock({ answer, saveState, route, server = null }) {
  if (typeof answer?.blocked === 'string' && answer.blocked !== '') return answer.blocked;
  if (saveState === 'failed') return t('routeEditor.blocked_save');
  if (route !== null && !route.hashed && route.hashingError === null && route.hashing !== null) {
    return t('routeEditor.blocked_hashing', { percent: percentOf(route.hashing) ?? 0 });
  }
  if (route?.uploading) return t('routeEditor.blocked_uploading', { percent: percentOf(route.upload) ?? 0 });
  if (typeof route?.uploadError === 'string' && route.uploadError !== '') return uploadFailure(route.uploadError).sentence;
  if (route?.video === null || route?.video === undefined) return t('routeEditor.blocked_no_video');
  const waiting = route?.onServer ? serverBlock(server?.status) : null;
  if (waiting !== null) return waiting;
  if (answer === null || answer === undefined) return t('routeEditor.blocked_checking');
  return null;
}

const DONE = ['ready_to_finish', 'submitted', 'out_of_date'];
const FAILED = ['refused', 'job_failed', 'expired'];

// The processing ring's text.
export function ringText(status) {
  const is = status?.is;
  if (DONE.includes(is)) return '✓';
  if (FAILED.includes(is)) return '!';
  if (is === 'processing' || is === 'uploading') return `${Math.floor((Number(status.fraction) || 0) * 100)}%`;
  return '0%';
}

// The processing page's reading of a server route: its kind, title, lines and failure.
export function processingView(view, { hasLocal }) {
  const status = view?.status ?? { is: 'unknown' };
  const name = String(view?.name ?? '');
  const is = status.is;
  if (DONE.includes(is)) {
    return { kind: 'ready', title: t('routeEditor.ready_title', { name }), lines: [hasLocal ? t('routeEditor.ready_lead') : t('routeEditor.ready_elsewhere')] };
  }
  if (is === 'refused') {
    return { kind: 'failed', title: t('routeEditor.refused_title'), failure: jobFailure(`refused:${status.reason ?? ''}`) };
  }
  if (is === 'expired' || (is === 'job_failed' && status.failure === 'footage_expired')) {
    return { kind: 'failed', title: t('routeEditor.expired_title', { name }), failure: jobFailure('footage_expired') };
  }
  if (is === 'job_failed') return { kind: 'failed', title: t('routeEditor.stopped_title', { name }), failure: jobFailure(status.failure) };
  if (is === 'waiting') {
    const position = Number(status.position);
    return {
      kind: 'waiting',
      title: t('routeEditor.waiting_title'),
      lines: [Number.isFinite(position) && position > 0 ? t('routeEditor.waiting_position', { position }) : t('routeEditor.waiting_lead')],
    };
  }
  if (is === 'checking_the_video') return { kind: 'checking', title: t('routeEditor.checking_title'), lines: [t('routeEditor.checking_lead')] };
  return { kind: 'building', title: t('routeEditor.building_title', { name }), lines: [] };
}
