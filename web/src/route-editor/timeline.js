// The trim page's rules, free of the DOM: the footage's length and frame rate, the timeline's view
// window and ruler, the Cut tool's drags, the crop line, and the keyboard.

export const SPEEDS = Object.freeze([0.5, 1, 2, 4, 16]);
export const MIN_VIEW_S = 2;
export const RULER_STEPS = Object.freeze([1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200]);
export const LAST_RULER_STEP = 1800;
export const MAX_TICKS = 12;
export const CUT_SEEK_PX = 4;
export const CROP_MIN = 0.02;
export const CROP_MAX = 0.4;
export const CROP_FIRST = 0.15;
export const CROP_GRAB_PX = 60;
export const DEFAULT_FPS = 30;

const finite = (value, otherwise = 0) => (Number.isFinite(Number(value)) ? Number(value) : otherwise);

// The last kept second of a recipe, 0 without any kept range.
export function lastKept(recipe) {
  const keep = Array.isArray(recipe?.keep) ? recipe.keep : [];
  return keep.reduce((last, range) => Math.max(last, finite(range?.to_s)), 0);
}

// The footage's length: the longer of the reading's duration and the last kept second, at least 1 s.
export function footageLength(reading, recipe) {
  return Math.max(1, finite(reading?.duration_s), lastKept(recipe));
}

export function frameRate(reading) {
  const fps = finite(reading?.frame_rate);
  return fps > 0 ? fps : DEFAULT_FPS;
}

// The kept time of the footage, in seconds.
export function keptSeconds(recipe) {
  const keep = Array.isArray(recipe?.keep) ? recipe.keep : [];
  return keep.reduce((sum, range) => sum + Math.max(0, finite(range?.to_s) - finite(range?.from_s)), 0);
}

// The stretches between and around the kept ranges, inside the footage: what was cut or trimmed off.
export function cutRanges(recipe, length) {
  const keep = (Array.isArray(recipe?.keep) ? recipe.keep : [])
    .map((range) => ({ from_s: finite(range?.from_s), to_s: finite(range?.to_s) }))
    .sort((a, b) => a.from_s - b.from_s);
  const gaps = [];
  let at = 0;
  for (const range of keep) {
    if (range.from_s > at) gaps.push({ from_s: at, to_s: range.from_s });
    at = Math.max(at, range.to_s);
  }
  if (at < length) gaps.push({ from_s: at, to_s: length });
  return gaps;
}

// The route's start and finish: the first kept second and the last.
export function startAndFinish(recipe, length) {
  const keep = Array.isArray(recipe?.keep) ? recipe.keep : [];
  if (keep.length === 0) return { start_s: 0, finish_s: length };
  return { start_s: Math.min(...keep.map((r) => finite(r?.from_s))), finish_s: lastKept(recipe) };
}

const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

// The view window {from_s, span_s} kept inside the footage and never narrower than 2 s (or the
// footage, when that is shorter).
export function fitView({ from_s, span_s }, length) {
  const span = clamp(finite(span_s, length), Math.min(MIN_VIEW_S, length), length);
  return { from_s: clamp(finite(from_s), 0, length - span), span_s: span };
}

// Zooms by a factor (above 1 narrows) keeping the second under the pointer in place.
export function zoomView(view, factor, anchor_s, length) {
  const span = clamp(view.span_s / factor, Math.min(MIN_VIEW_S, length), length);
  const share = view.span_s > 0 ? (anchor_s - view.from_s) / view.span_s : 0;
  return fitView({ from_s: anchor_s - share * span, span_s: span }, length);
}

export function scrollView(view, by_s, length) {
  return fitView({ from_s: view.from_s + by_s, span_s: view.span_s }, length);
}

// The first ruler step giving at most 12 ticks in view, else 1,800 s.
export function rulerStep(span_s) {
  return RULER_STEPS.find((step) => span_s / step <= MAX_TICKS) ?? LAST_RULER_STEP;
}

// The ruler's ticks in view, in seconds.
export function rulerTicks(view) {
  const step = rulerStep(view.span_s);
  const ticks = [];
  for (let at = Math.ceil(view.from_s / step) * step; at <= view.from_s + view.span_s + 1e-9; at += step) ticks.push(at);
  return ticks;
}

// A press and release of the Cut tool across the timeline, in pixels and the seconds under each:
// a short one is a seek, a longer one the trim edit with its ends in order.
export function cutDrag({ fromPx, toPx, from_s, to_s }) {
  if (Math.abs(toPx - fromPx) <= CUT_SEEK_PX) return { seek_s: to_s };
  return { edit: 'trim', from_s: Math.min(from_s, to_s), to_s: Math.max(from_s, to_s) };
}

// The crop share as stored: rounded to 0.001, kept between 0.02 and 0.4.
export function cropShare(share) {
  const rounded = Math.round(finite(share, CROP_FIRST) * 1000) / 1000;
  return clamp(rounded, CROP_MIN, CROP_MAX);
}

// The share for a pointer at y pixels down a picture of this height: the part below the line.
export function cropAt(y, height) {
  return cropShare(height > 0 ? (height - y) / height : CROP_FIRST);
}

// ↑ raises the line (a larger share), ↓ lowers it; Shift takes bigger steps.
export function nudgeCrop(share, key, shift) {
  const step = shift ? 0.01 : 0.001;
  return cropShare(share + (key === 'ArrowUp' ? step : -step));
}

// Whether a press at y grabs the line drawn at lineY.
export const grabsCropLine = (y, lineY) => Math.abs(y - lineY) <= CROP_GRAB_PX;

// Whether keys go to a text field rather than to the page.
export function isTyping(target) {
  return (
    typeof target?.closest === 'function' &&
    target.closest('input, textarea, select, [contenteditable]:not([contenteditable="false"])') !== null
  );
}

// The action a key press asks for on the trim page, or null. Cmd and Ctrl count alike.
export function keyAction(event) {
  if (isTyping(event.target)) return null;
  const command = event.metaKey === true || event.ctrlKey === true;
  const key = event.key;
  if (command) {
    if (key === 'z' || key === 'Z') return event.shiftKey ? 'redo' : 'undo';
    return null;
  }
  if (event.altKey) return null;
  switch (key) {
    case ' ':
      return 'play';
    case 's':
    case 'S':
      return 'start';
    case 'f':
    case 'F':
      return 'finish';
    case 'c':
    case 'C':
      return 'cut';
    case 'b':
    case 'B':
      return 'crop';
    case 'Escape':
      return 'leave';
    case 'ArrowUp':
    case 'ArrowDown':
      return event.shiftKey ? `${key === 'ArrowUp' ? 'crop_up' : 'crop_down'}_big` : key === 'ArrowUp' ? 'crop_up' : 'crop_down';
    case 'ArrowLeft':
      return event.shiftKey ? 'second_back' : 'frame_back';
    case 'ArrowRight':
      return event.shiftKey ? 'second_forward' : 'frame_forward';
    case '?':
      return 'shortcuts';
    default:
      return null;
  }
}

// The shortcuts sheet's rows: keys and the text key of their meaning; the last three show on
// every page.
export const SHORTCUTS = Object.freeze([
  { keys: ['Space'], text: 'shortcut_play' },
  { keys: ['S'], text: 'shortcut_start' },
  { keys: ['F'], text: 'shortcut_finish' },
  { keys: ['C'], text: 'shortcut_cut' },
  { keys: ['B'], text: 'shortcut_crop' },
  { keys: ['↑', '↓'], text: 'shortcut_crop_line' },
  { keys: ['Esc'], text: 'shortcut_leave' },
  { keys: ['←', '→'], text: 'shortcut_frame' },
  { keys: ['⇧', '←', '→'], text: 'shortcut_second' },
  { keys: ['⌘', 'scroll'], text: 'shortcut_zoom' },
  { keys: ['⌘', 'Z'], text: 'shortcut_undo' },
  { keys: ['⇧', '⌘', 'Z'], text: 'shortcut_redo' },
  { keys: ['?'], text: 'shortcut_sheet' },
]);

export const shortcutsFor = (page) => (page === 'trim' ? SHORTCUTS : SHORTCUTS.slice(-3));
