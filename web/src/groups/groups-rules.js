// The groups room's figures of a group_board line: its key, the watts for the rider's mass and
// how far round its lap the group is.

// The key the roads room hands over ("pacer@road"); a bare pacer id is taken too.
export const groupKey = (line) => `${line.pacer_id}@${line.route_id}`;

export function findGroup(lines, key) {
  if (typeof key !== 'string' || key === '') return null;
  return lines.find((line) => groupKey(line) === key) ?? lines.find((line) => line.pacer_id === key) ?? null;
}

export function wattsFor(line, riderMassKg) {
  const w = Number(line?.w_per_kg) * Number(riderMassKg);
  return Number.isFinite(w) ? Math.round(w) : 0;
}

// (distance now modulo the lap, taken non-negative) / the lap; 0 for a lap that is not above 0.
export function lapFraction(line) {
  const total = Number(line?.route_total_m);
  const now = Number(line?.distance_now_m);
  if (!(total > 0) || !Number.isFinite(now)) return 0;
  return (((now % total) + total) % total) / total;
}

// Lines of a group_board answer that can be drawn.
export function boardLines(answer) {
  if (!Array.isArray(answer)) return [];
  return answer.filter((line) => line && typeof line.pacer_id === 'string' && typeof line.route_id === 'string');
}
