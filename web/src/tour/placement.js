// Where the caption goes: by the step's side beside its target, then stepped off whatever it
// covers; on phones into the free band between the top and bottom parts of the display.
// Boxes are { x, y, w, h } in viewport pixels.

export const MARGIN = 24;
export const GAP = 16;
const MOVES = 8;

const right = (b) => b.x + b.w;
const bottom = (b) => b.y + b.h;

export function grow(box, by) {
  return { x: box.x - by, y: box.y - by, w: box.w + 2 * by, h: box.h + 2 * by };
}

export function overlaps(a, b) {
  return a.x < right(b) && b.x < right(a) && a.y < bottom(b) && b.y < bottom(a);
}

function clampTo(value, low, high) {
  return Math.min(Math.max(value, low), Math.max(low, high));
}

// Keeps a box inside the viewport, `inset` pixels in.
export function keepInside(box, view, inset) {
  return {
    ...box,
    x: clampTo(box.x, inset, view.w - inset - box.w),
    y: clampTo(box.y, inset, view.h - inset - box.h),
  };
}

function startAt(side, target, size, view) {
  const { w, h } = size;
  if (side === 'center' || target === null) return { x: (view.w - w) / 2, y: view.h * 0.36 };
  if (side === 'below') return { x: target.x + 16, y: bottom(target) + 48 };
  if (side === 'above') return { x: target.x + 32, y: target.y - 48 - h };
  return { x: target.x - 88 - w, y: target.y + target.h / 2 - h / 2 };
}

// The desktop position of a caption of `size` for a step's side, target box (or null) and obstacles.
export function placeDesktop({ side, target, size, view, obstacles }) {
  let box = keepInside({ ...startAt(side, target, size, view), w: size.w, h: size.h }, view, MARGIN);
  let moves = 0;
  for (; moves < MOVES; moves += 1) {
    const grown = grow(box, GAP);
    const hit = obstacles.find((o) => overlaps(grown, o));
    if (!hit) break;
    const candidates = [
      { x: hit.x - GAP - box.w, y: box.y },
      { x: right(hit) + GAP, y: box.y },
      { x: box.x, y: hit.y - GAP - box.h },
      { x: box.x, y: bottom(hit) + GAP },
    ].filter((c) => {
      const kept = keepInside({ ...c, w: box.w, h: box.h }, view, MARGIN);
      return kept.x === c.x && kept.y === c.y;
    });
    if (candidates.length === 0) break;
    let best = candidates[0];
    let bestDistance = Math.hypot(best.x - box.x, best.y - box.y);
    for (const c of candidates.slice(1)) {
      const distance = Math.hypot(c.x - box.x, c.y - box.y);
      if (distance < bestDistance) {
        best = c;
        bestDistance = distance;
      }
    }
    box = { ...box, x: best.x, y: best.y };
  }
  return { x: box.x, y: box.y, moves };
}

// The phone position: 7 % in, in the free band, lower when the target sits in the lower half.
export function placePhone({ target, size, view, obstacles }) {
  const middle = view.h / 2;
  const centre = (b) => b.y + b.h / 2;
  let top = MARGIN;
  let low = view.h - MARGIN;
  for (const o of obstacles) {
    if (centre(o) < middle) top = Math.max(top, bottom(o) + GAP);
    else low = Math.min(low, o.y - GAP);
  }
  const slack = Math.max(0, low - top - size.h);
  const lower = target !== null && centre(target) >= middle;
  return { x: view.w * 0.07, y: top + (lower ? 0.75 : 0.3) * slack, moves: 0 };
}

// The reticle's box, the spotlight's box: the target grown, kept 2 px inside the viewport.
export function markBox(target, by, view) {
  const g = grow(target, by);
  const x = Math.max(2, g.x);
  const y = Math.max(2, g.y);
  return { x, y, w: Math.min(view.w - 2, right(g)) - x, h: Math.min(view.h - 2, bottom(g)) - y };
}

// The hairline from the caption's facing edge to the caption's centre clamped into the target.
export function hairline(caption, target) {
  const zone = grow(target, 10);
  const cx = caption.x + caption.w / 2;
  const cy = caption.y + caption.h / 2;
  const a = { x: clampTo(cx, zone.x, right(zone)), y: clampTo(cy, zone.y, bottom(zone)) };
  const s = {
    x: a.x > right(caption) ? right(caption) + 12 : a.x < caption.x ? caption.x - 12 : cx,
    y: a.y > bottom(caption) ? bottom(caption) + 10 : a.y < caption.y ? caption.y - 10 : cy,
  };
  const control = { x: (s.x + a.x) / 2, y: s.y };
  return { s, a, control, d: `M ${s.x} ${s.y} Q ${control.x} ${control.y} ${a.x} ${a.y}` };
}
