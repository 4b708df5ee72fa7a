// What the finish page draws over the video: the lane's edges and their handles, and the segments'
// start lines, projected through the route's camera track at the footage time shown.

import { pictureBox, project } from '../../filmed/compositor/lens.js';
import { poseAt } from '../../filmed/compositor/pose.js';
import { centreAt, fieldAt, roadDirection } from '../../filmed/compositor/road.js';
import { LANE } from './lane.js';

export { pictureBox };

// The road's point at distance d, `lateral` metres beside the camera's path (right positive).
export function lanePoint(frames, d, lateral) {
  const p = centreAt(frames, d);
  const [dx, dz] = roadDirection(frames, d);
  return [p[0] - dz * lateral, fieldAt(frames, 'road_height_m', d), p[2] + dx * lateral];
}

// A world point to CSS pixels over the view ({ x, y, depth }), or null behind the camera.
function onScreen(lens, pose, box, point) {
  const q = project(lens, pose, point);
  if (q === null) return null;
  return { x: box.left + (q.u * box.width) / lens.width_px, y: box.top + (q.v * box.height) / lens.height_px, depth: q.depth };
}

// Polylines (lists of points) along the road from fromM to toM ahead; a point behind the camera
// breaks the line.
function along(frames, lens, pose, box, lateral, fromM, toM, stepM = 1) {
  const lines = [];
  let line = [];
  for (let ahead = fromM; ahead <= toM + 1e-9; ahead += stepM) {
    const q = onScreen(lens, pose, box, lanePoint(frames, pose.distance + ahead, lateral(pose.distance + ahead)));
    if (q === null) {
      if (line.length > 1) lines.push(line);
      line = [];
    } else line.push(q);
  }
  if (line.length > 1) lines.push(line);
  return lines;
}

// track: the camera track; time: the footage time shown; box: the picture box; edges: the lane's
// { left, right } or null; boundaries: the segments' start distances.
// Answers { lane: { left, right, handles } | null, segments: [polyline] }, or null without a pose.
export function overlayAt({ track, time, box, edges = null, boundaries = [] }) {
  const frames = track?.frames;
  const lens = track?.lens;
  const pose = Array.isArray(frames) && lens && box ? poseAt(frames, time) : null;
  if (pose === null) return null;
  let lane = null;
  if (edges !== null) {
    const edge = (lateral) => along(frames, lens, pose, box, () => lateral, LANE.edgesFromM, LANE.edgesToM);
    const handle = (lateral) => onScreen(lens, pose, box, lanePoint(frames, pose.distance + LANE.handleAheadM, lateral));
    lane = { left: edge(edges.left), right: edge(edges.right), handles: { left: handle(edges.left), right: handle(edges.right) } };
  }
  const segments = [];
  for (const distance of boundaries) {
    const ahead = distance - pose.distance;
    if (ahead < LANE.segmentsFromM || ahead > LANE.segmentsToM) continue;
    const centre = fieldAt(frames, 'road_centre_offset_m', distance);
    const half = fieldAt(frames, 'road_width_m', distance) / 2;
    const ends = [centre - half, centre + half].map((lateral) => onScreen(lens, pose, box, lanePoint(frames, distance, lateral)));
    if (ends[0] !== null && ends[1] !== null) segments.push(ends);
  }
  return { lane, segments };
}
