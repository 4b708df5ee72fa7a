// Command errors of route making reach the page as codes or sentences; these turn them into the
// sentences, fixes and "told" lines the maker is shown.

import { errorText } from '../core/bridge.js';
import { translate as t } from '../core/locale.svelte.js';

export const ACTION_CODES = Object.freeze([
  'unreachable', 'sign_in', 'not_a_route_maker', 'unknown_route', 'local_build', 'submitting',
  'finish_updating_first', 'not_ready', 'not_processed', 'no_video', 'preview_unavailable',
  'preview_published', 'rate_limited', 'checklist_failed', 'process_again',
]);

export const BAKE_STAGES = Object.freeze(['plan', 'reconstruct', 'fuse', 'layers', 'privacy', 'encode', 'light']);

const READING_KINDS = ['unreadable', 'not_go_pro', 'not_gopro', 'no_gps', 'no_gps_lock', 'resolution', 'missing_part', 'parts_disagree', 'footage'];
const CHANGED_ON_THE_WAY = ['sha_mismatch', 'size_mismatch', 'part_size_mismatch'];
const OWN_SENTENCE = ['too_many_parts', 'too_large', 'too_long', 'picture_size', 'frame_rate'];
const NOT_FROM_THE_CAMERA = [
  'not_mp4', 'brand', 'top_level_box', 'box_length', 'layout', 'external_reference', 'oversized', 'polyglot',
  'malformed', 'streams',
];

const codeOf = (error) => errorText(error).trim();

// The code of an error when it is one of the action codes, else null.
export function actionCode(error) {
  const code = codeOf(error);
  return ACTION_CODES.includes(code) ? code : null;
}

// An action's error (server routes and their steps): a known code's sentence, else the plain retry line.
export function actionSentence(error) {
  const code = actionCode(error);
  return code === null ? t('routeEditor.action_other') : t(`routeEditor.action_${code}`);
}

// A local command's error: its own sentence already, unless it is one of the codes.
export function commandSentence(error) {
  const code = actionCode(error);
  return code === null ? errorText(error) : t(`routeEditor.action_${code}`);
}

// A failed upload: its sentence and the fix that goes on with it. The directory's loss of the
// route comes as its code; the upload's own failures come as sentences.
export function uploadFailure(error) {
  const code = actionCode(error);
  if (code === 'unknown_route') return { sentence: t('routeEditor.action_unknown_route'), fix: 'upload_again' };
  return { sentence: commandSentence(error), fix: 'retry' };
}

// A refusal of the video, from the reading or from the directory's check of the upload.
export function videoRefusal(kind) {
  if (READING_KINDS.includes(kind)) {
    const key = kind === 'not_gopro' ? 'fix_not_go_pro' : `fix_${kind}`;
    return { sentence: t(`routeEditor.${key}`), fix: 'choose_another' };
  }
  if (CHANGED_ON_THE_WAY.includes(kind)) return { sentence: t('routeEditor.refused_changed_on_the_way'), fix: 'upload_again' };
  if (OWN_SENTENCE.includes(kind)) return { sentence: t(`routeEditor.refused_${kind}`), fix: 'choose_another' };
  if (NOT_FROM_THE_CAMERA.includes(kind)) return { sentence: t('routeEditor.refused_not_from_the_camera'), fix: 'choose_another' };
  return { sentence: t('routeEditor.refused_other'), fix: 'choose_another' };
}

const FAILURES = {
  footage_expired: { fix: 'upload_again', told: false },
  worker_lost: { fix: 'retry', told: true },
  timed_out: { fix: 'retry', told: true },
  package_rejected: { fix: 'retry', told: true },
  cancelled: { fix: 'retry', told: false },
};

// A job failure of the directory's processing: {sentence, fix, told}.
export function jobFailure(failure) {
  const text = typeof failure === 'string' ? failure : '';
  if (text.startsWith('refused:')) return { ...videoRefusal(text.slice('refused:'.length)), told: false };
  if (text.startsWith('stage_failed:')) {
    const stage = text.slice('stage_failed:'.length);
    if (BAKE_STAGES.includes(stage)) {
      return { sentence: t('routeEditor.failure_stage', { stage: t(`routeEditor.stage_${stage}`) }), fix: 'retry', told: true };
    }
  }
  if (Object.hasOwn(FAILURES, text)) return { sentence: t(`routeEditor.failure_${text}`), ...FAILURES[text] };
  return { sentence: t('routeEditor.failure_other'), fix: 'retry', told: true };
}

export const toldLine = () => t('routeEditor.failure_told');

export const fixLabel = (fix) => t(`routeEditor.fix_${fix}`);
