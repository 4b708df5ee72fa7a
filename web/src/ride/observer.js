// The observer's list: every rider of the newest snapshot, the own rider first, named as the HUD names them.

const same = (a, b) => a !== null && a !== undefined && String(a) === String(b);

export function observerRiders(snapshot, { roster = [], pacerId = null, t }) {
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const names = snapshot?.names ?? {};
  const rows = riders.map((rider) => {
    const listed = roster.find((entry) => same(entry?.id, rider.id));
    const base =
      typeof listed?.name === 'string' ? listed.name : typeof names[String(rider.id)] === 'string' ? names[String(rider.id)] : t('hud.build.rider', { id: String(rider.id) });
    const self = same(snapshot.self_id, rider.id);
    const suffix = self ? ' (you)' : same(pacerId, rider.id) ? ' (pacer)' : '';
    return { id: rider.id, name: base + suffix, self };
  });
  return [...rows.filter((row) => row.self), ...rows.filter((row) => !row.self)];
}

// A followed rider that left the ride is dropped.
export function keptFollow(followId, rows) {
  return followId !== null && rows.some((row) => same(row.id, followId)) ? followId : null;
}
