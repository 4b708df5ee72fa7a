// The flat style's view: the ground of tiles turned heading-up, tilted by 52° and seen in
// perspective from above the rider, who sits at (0.5 w, 0.75 h) of the box.

import { TILE_M, TILE_PX } from './tiles.js';
import { RIBBON } from './finish.js';

export const FLAT = Object.freeze({ widthM: 420, pivotX: 0.5, pivotY: 0.75, tiltDeg: 52, perspectiveH: 2, dotMinPx: 11, rimMinPx: 3, rimShare: 0.24, hideBeyondPx: 8 });

// The view of a host box w × h: metres to pixels, pivot, tilt and perspective distance.
export function flatView(w, h) {
  const scale = w / FLAT.widthM;
  const casing = RIBBON.casingPx * (TILE_M / TILE_PX) * scale;
  const dot = Math.max(FLAT.dotMinPx, Math.ceil(casing * 1.5));
  return { w, h, scale, pivotX: FLAT.pivotX * w, pivotY: FLAT.pivotY * h, tilt: (FLAT.tiltDeg * Math.PI) / 180, perspective: FLAT.perspectiveH * h, dot, rim: Math.max(FLAT.rimMinPx, Math.round(dot * FLAT.rimShare)) };
}

// The ground's CSS transform for a pose (transform origin at the ground's 0, 0).
export function groundTransform(view, pose) {
  return `translate(${view.pivotX}px, ${view.pivotY}px) perspective(${view.perspective}px) rotateX(${FLAT.tiltDeg}deg) rotate(${-pose.heading_rad}rad) scale(${view.scale}) translate(${-pose.x}px, ${-pose.z}px)`;
}

// Where a world point lands in the box, as the transform above places it.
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
