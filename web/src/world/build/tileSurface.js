// A terrain tile's frame and its two-triangle surface, shared by the terrain, cover, tree and
// water builders so that they all read the ground alike.

// Grid side, size and origin of a tile. Grid x of column k is (tile_x × cells + k) × spacing, so
// two tiles compute their shared edge to the same bits.
export function tile_frame(tile) {
  const c = tile.cells;
  const s = tile.spacing_m;
  return { c, g: c + 1, s, size: c * s, minX: tile.tile_x * c * s, minZ: tile.tile_z * c * s, col0: tile.tile_x * c, row0: tile.tile_z * c };
}

// The height of a grid square's surface at fractions (fx, fz) of it: the lower-left triangle when
// the fractions sum to at most 1, else the upper-right one.
export function square_height(h00, h10, h01, h11, fx, fz) {
  if (fx + fz <= 1) return h00 + (h10 - h00) * fx + (h01 - h00) * fz;
  return h11 + (h01 - h11) * (1 - fx) + (h10 - h11) * (1 - fz);
}

// The tile's surface height at (x, z) from its own heights, or null outside the tile.
export function tile_surface_height(tile, x, z) {
  const { c, g, s, size, minX, minZ } = tile_frame(tile);
  const u = (x - minX) / s;
  const v = (z - minZ) / s;
  if (!(u >= 0 && v >= 0 && x <= minX + size && z <= minZ + size)) return null;
  const k = Math.min(Math.floor(u), c - 1);
  const r = Math.min(Math.floor(v), c - 1);
  const h = tile.heights;
  const at = r * g + k;
  return square_height(h[at], h[at + 1], h[at + g], h[at + g + 1], u - k, v - r);
}

// The ground height of the finest tile that holds the point, or null where no tile does.
// Tiles of one spacing and size are kept by their place, so that a point looks at the few tiles
// that can hold it (four, on a corner) rather than at every tile of the world.
export function height_lookup(tiles) {
  const finestFirst = [...(tiles ?? [])].sort((a, b) => a.spacing_m - b.spacing_m);
  const groups = [];
  const bySize = new Map();
  for (const tile of finestFirst) {
    const key = `${tile.spacing_m}:${tile.cells}`;
    let group = bySize.get(key);
    if (!group) {
      group = { size: tile.cells * tile.spacing_m, tiles: new Map() };
      bySize.set(key, group);
      groups.push(group);
    }
    const place = `${tile.tile_x}:${tile.tile_z}`;
    if (!group.tiles.has(place)) group.tiles.set(place, tile);
  }
  return (x, z) => {
    for (const { size, tiles: byPlace } of groups) {
      const i = Math.floor(x / size);
      const j = Math.floor(z / size);
      for (const [di, dj] of NEIGHBOURS) {
        const tile = byPlace.get(`${i - di}:${j - dj}`);
        if (!tile) continue;
        const h = tile_surface_height(tile, x, z);
        if (h !== null) return h;
      }
    }
    return null;
  };
}

// A point on a tile's far edge or corner lies in the tiles before it too.
const NEIGHBOURS = [[0, 0], [1, 0], [0, 1], [1, 1]];
