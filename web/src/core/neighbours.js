// The screens, rooms and overlays a room shows but does not own, by name. The frame fills the
// table before anything mounts (frame/neighbours.js), so a room reaches another room's screen
// without importing that room or the frame.

export const neighbours = {};

export function provideNeighbours(table) {
  Object.assign(neighbours, table);
  return neighbours;
}
