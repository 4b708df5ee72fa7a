// The minimap's tile grid: 768 m squares drawn at 512 pixels, north up. Which tiles the rider
// wants, which are let go, and the one request at a time that fills them.

export const TILE_M = 768;
export const TILE_PX = 512;
export const M_PER_PX = TILE_M / TILE_PX;
export const REEVALUATE_M = 20;
export const REEVALUATE_RAD = 0.15;
export const AHEAD_M = 150;
export const WANTED_WITHIN_M = 520;
export const KEPT_WITHIN_M = 670;

export const tileKey = (ix, iz) => `${ix},${iz}`;
export const tileOf = (x, z) => ({ ix: Math.floor(x / TILE_M), iz: Math.floor(z / TILE_M) });

// The point 150 m ahead of the rider along the heading.
export const aheadOf = (pose) => ({ x: pose.x + Math.sin(pose.heading_rad) * AHEAD_M, z: pose.z - Math.cos(pose.heading_rad) * AHEAD_M });

// Metres from a point to the nearest point of a tile's square (0 inside it).
export function squareDistance(ix, iz, x, z) {
  const dx = Math.max(ix * TILE_M - x, 0, x - (ix + 1) * TILE_M);
  const dz = Math.max(iz * TILE_M - z, 0, z - (iz + 1) * TILE_M);
  return Math.hypot(dx, dz);
}

// The wanted tiles of a pose: the rider's own first, then every tile within 520 m of the point
// ahead, nearest first (ties by the distance to the tile's middle, then by key).
export function wantedTiles(pose) {
  const own = tileOf(pose.x, pose.z);
  const ahead = aheadOf(pose);
  const reach = Math.ceil(WANTED_WITHIN_M / TILE_M);
  const centre = tileOf(ahead.x, ahead.z);
  const near = [];
  for (let iz = centre.iz - reach; iz <= centre.iz + reach; iz++) {
    for (let ix = centre.ix - reach; ix <= centre.ix + reach; ix++) {
      if (ix === own.ix && iz === own.iz) continue;
      const d = squareDistance(ix, iz, ahead.x, ahead.z);
      if (d <= WANTED_WITHIN_M) near.push({ ix, iz, d, mid: Math.hypot((ix + 0.5) * TILE_M - ahead.x, (iz + 0.5) * TILE_M - ahead.z) });
    }
  }
  near.sort((a, b) => a.d - b.d || a.mid - b.mid || a.iz - b.iz || a.ix - b.ix);
  return [{ ix: own.ix, iz: own.iz }, ...near.map(({ ix, iz }) => ({ ix, iz }))];
}

const turned = (a, b) => Math.abs(Math.atan2(Math.sin(a - b), Math.cos(a - b)));

// parts: make(ix, iz, signal) → a promise of a tile or null (none to show); show(ix, iz, tile);
// letGo(ix, iz, tile); log(line).
export function createTileGrid({ make, show = () => {}, letGo = () => {}, log = (line) => console.warn(line) }) {
  const shown = new Map();
  const empty = new Set();
  let wanted = [];
  let last = null;
  let flight = null;
  let gone = false;

  function pump() {
    if (flight || gone) return;
    const next = wanted.find(({ ix, iz }) => !shown.has(tileKey(ix, iz)) && !empty.has(tileKey(ix, iz)));
    if (!next) return;
    const key = tileKey(next.ix, next.iz);
    const controller = new AbortController();
    const mine = { key, controller };
    flight = mine;
    const settle = (tile, failed) => {
      if (flight !== mine) return;
      flight = null;
      if (failed) log(`minimap: map tile ${next.ix},${next.iz} could not be made`);
      if (tile === null || tile === undefined) empty.add(key);
      else {
        shown.set(key, { ix: next.ix, iz: next.iz, tile });
        show(next.ix, next.iz, tile);
      }
      pump();
    };
    let answer;
    try {
      answer = Promise.resolve(make(next.ix, next.iz, controller.signal));
    } catch (err) {
      answer = Promise.reject(err);
    }
    answer.then(
      (tile) => settle(tile, false),
      () => settle(null, !controller.signal.aborted),
    );
  }

  const grid = {
    // A new pose: re-evaluates after 20 m or 0.15 rad, lets far tiles go and requests the next.
    pose(pose) {
      if (gone || !Number.isFinite(pose?.x) || !Number.isFinite(pose?.z)) return false;
      const heading = Number.isFinite(pose.heading_rad) ? pose.heading_rad : 0;
      if (last && Math.hypot(pose.x - last.x, pose.z - last.z) <= REEVALUATE_M && turned(heading, last.heading) <= REEVALUATE_RAD) return false;
      last = { x: pose.x, z: pose.z, heading };
      const at = { x: pose.x, z: pose.z, heading_rad: heading };
      wanted = wantedTiles(at);
      const ahead = aheadOf(at);
      const wantedKeys = new Set(wanted.map(({ ix, iz }) => tileKey(ix, iz)));
      const kept = (ix, iz) => wantedKeys.has(tileKey(ix, iz)) || squareDistance(ix, iz, ahead.x, ahead.z) <= KEPT_WITHIN_M;
      for (const [key, entry] of [...shown]) {
        if (kept(entry.ix, entry.iz)) continue;
        shown.delete(key);
        letGo(entry.ix, entry.iz, entry.tile);
      }
      if (flight) {
        const [ix, iz] = flight.key.split(',').map(Number);
        if (!kept(ix, iz)) {
          flight.controller.abort();
          flight = null;
        }
      }
      pump();
      return true;
    },
    get wanted() {
      return wanted;
    },
    get inFlight() {
      return flight?.key ?? null;
    },
    shown: () => [...shown.values()],
    isEmpty: (ix, iz) => empty.has(tileKey(ix, iz)),
    // Lets every tile go and aborts the request; the grid is of no further use.
    dispose() {
      gone = true;
      flight?.controller.abort();
      flight = null;
      for (const entry of shown.values()) letGo(entry.ix, entry.iz, entry.tile);
      shown.clear();
    },
  };
  return grid;
}
