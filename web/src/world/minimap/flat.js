// The flat style's view: the ground of tiles turned heading-up, tilted by 52° and seen in
// perspective from above the rider, who sits at (0.5 w, 0.75 h) of the box.

import { TILE_M, TILE_PX } from './tiles.js';
import { RIBBON } from './finish.js';

export const FLAT = Object.freeze({ widthM: 420, pivotX: 0.5, pivotY: 0.75, tiltDeg: 52, perspectiveH: 2, dotMinPx: 11, rimMinPx: 3, rimShare: 0.24, hideBeyondPx: 8, planeMargin: 1.25, planeAheadMaxH: 40, planeBehindMaxShare: 0.5 });

// The view of a host box w × h: metres to pixels, pivot, tilt and perspective distance.
export function flatView(w, h) {
  const scale = w / FLAT.widthM;
  const casing = RIBBON.casingPx * (TILE_M / TILE_PX) * scale;
  const dot = Math.max(FLAT.dotMinPx, Math.ceil(casing * 1.5));
  return { w, h, scale, pivotX: FLAT.pivotX * w, pivotY: FLAT.pivotY * h, tilt: (FLAT.tiltDeg * Math.PI) / 180, perspective: FLAT.perspectiveH * h, dot, rim: Math.max(FLAT.rimMinPx, Math.round(dot * FLAT.rimShare)) };
}

// The tilted plane the ground lies on: the part of it the box shows, with a margin, in the plane's
// pixels about the pivot, and the tilt and perspective that place it. Nothing beyond that part is seen;
// cutting the plane there also keeps all of it in front of the viewer, as WebKit draws nothing of a
// plane that reaches behind the viewer (the tiles behind the rider do, 768 m long).
export function flatPlane(view) {
  const { w, h, pivotX, pivotY, tilt, perspective: p } = view;
  if (!(w > 0 && h > 0 && p > 0)) return { left: 0, top: 0, width: 0, height: 0, ahead: 0, half: 0, transform: 'none' };
  const c = Math.cos(tilt);
  const s = Math.sin(tilt);
  const below = h - pivotY;
  // The box's top and bottom edges met on the plane, ahead of and behind the pivot.
  const towardsTop = p * c - pivotY * s;
  const ahead = towardsTop > 0 ? (pivotY * p) / towardsTop : FLAT.planeAheadMaxH * h;
  const behind = (below * p) / (p * c + below * s);
  const far = p / (p + ahead * s);
  const aheadPx = Math.min(ahead * FLAT.planeMargin, FLAT.planeAheadMaxH * h);
  const behindPx = Math.min(behind * FLAT.planeMargin, (FLAT.planeBehindMaxShare * p) / s);
  const half = (Math.max(pivotX, w - pivotX) / far) * FLAT.planeMargin;
  return {
    left: pivotX - half,
    top: pivotY - aheadPx,
    width: 2 * half,
    height: aheadPx + behindPx,
    ahead: aheadPx,
    half,
    transform: `perspective(${p}px) rotateX(${FLAT.tiltDeg}deg)`,
  };
}

// The ground's CSS transform on the plane for a pose (origin at the pivot): the rider to the origin,
// scaled and turned heading-up; the plane then tilts it and puts it in perspective at the pivot.
export function groundTransform(view, pose) {
  return `rotate(${-pose.heading_rad}rad) scale(${view.scale}) translate(${-pose.x}px, ${-pose.z}px)`;
}

// Where a world point lands in the box, as the plane and the ground above place it.
export function project(view, pose, x, z) {
  const dx = x - pose.x;
  const dz = z - pose.z;
  const c = Math.cos(-pose.heading_rad);
  const s = Math.sin(-pose.heading_rad);
  const u = (dx * c - dz * s) * view.scale;
  const v = (dx * s + dz * c) * view.scale;
  const y = v * Math.cos(view.tilt);
  const depth = v * Math.sin(view.tilt);
  const k = view.perspective / (view.perspective - depth);
  return { x: view.pivotX + u * k, y: view.pivotY + y * k };
}

// Whether a dot at p lies more than 8 pixels outside the box.
export const outside = (view, p) => p.x < -FLAT.hideBeyondPx || p.y < -FLAT.hideBeyondPx || p.x > view.w + FLAT.hideBeyondPx || p.y > view.h + FLAT.hideBeyondPx;
