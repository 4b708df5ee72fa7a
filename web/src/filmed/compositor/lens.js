// The filmed lens: world points into footage pixels through the radial–tangential model, and
// footage pixels back to undistorted rays, as the cut and warp shaders do it.

import { LENS } from './constants.js';

// Rotates v by the unit quaternion q ([x, y, z, w]); its conjugate rotates back.
export function rotate(q, v, inverse = false) {
  const [qx, qy, qz] = inverse ? [-q[0], -q[1], -q[2]] : q;
  const qw = q[3];
  const tx = 2 * (qy * v[2] - qz * v[1]);
  const ty = 2 * (qz * v[0] - qx * v[2]);
  const tz = 2 * (qx * v[1] - qy * v[0]);
  return [v[0] + qw * tx + (qy * tz - qz * ty), v[1] + qw * ty + (qz * tx - qx * tz), v[2] + qw * tz + (qx * ty - qy * tx)];
}

// Normalised image coordinates (y down) through the distortion.
export function distort(lens, x, y) {
  const r2 = x * x + y * y;
  const radial = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
  return [x * radial + 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x), y * radial + lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y];
}

// A camera-space point to { u, v, depth }, or null when it is behind the camera.
export function projectCamera(lens, c) {
  if (c[2] >= LENS.behindZ) return null;
  const [xd, yd] = distort(lens, c[0] / -c[2], -c[1] / -c[2]);
  return { u: lens.cx + lens.fx * xd, v: lens.cy + lens.fy * yd, depth: -c[2] };
}

// A world point seen from pose ({ position, rotation }) to { u, v, depth }, or null.
export function project(lens, pose, p) {
  const rel = [p[0] - pose.position[0], p[1] - pose.position[1], p[2] - pose.position[2]];
  return projectCamera(lens, rotate(pose.rotation, rel, true));
}

export const insidePicture = (lens, q) => q !== null && q.u >= 0 && q.u < lens.width_px && q.v >= 0 && q.v < lens.height_px;

// A footage pixel back to undistorted normalised coordinates [x, y] (y down), by fixed-point
// iteration.
export function undistort(lens, u, v) {
  const xd = (u - lens.cx) / lens.fx;
  const yd = (v - lens.cy) / lens.fy;
  let x = xd;
  let y = yd;
  for (let i = 0; i < LENS.undistortIterations; i += 1) {
    const r2 = x * x + y * y;
    const radial = 1 + lens.k1 * r2 + lens.k2 * r2 * r2;
    const dx = 2 * lens.p1 * x * y + lens.p2 * (r2 + 2 * x * x);
    const dy = lens.p1 * (r2 + 2 * y * y) + 2 * lens.p2 * x * y;
    x = (xd - dx) / radial;
    y = (yd - dy) / radial;
  }
  return [x, y];
}

// The picture box in the view: { left, top, width, height } in CSS pixels.
export function pictureBox(viewWidth, viewHeight, lens, fit) {
  const sx = viewWidth / lens.width_px;
  const sy = viewHeight / lens.height_px;
  const scale = fit === 'fill' ? Math.max(sx, sy) : Math.min(sx, sy);
  const width = lens.width_px * scale;
  const height = lens.height_px * scale;
  return { left: (viewWidth - width) / 2, top: (viewHeight - height) / 2, width, height };
}
