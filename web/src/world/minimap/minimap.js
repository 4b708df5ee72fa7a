// The minimap: the tile grid filled by the provider, each tile finished and shown in the chosen
// style ("flat", tiles as page canvases; "3d", a mini scene drawn into the world canvas).

import { mount, unmount } from 'svelte';
import FlatMinimap from './FlatMinimap.svelte';
import { createFinisher, finishTile, ribbonRuns, shadingOf } from './finish.js';
import { boxInCanvas, MiniScene } from './miniScene.js';
import { createProvider } from './provider.js';
import { createTileGrid, TILE_PX, tileKey } from './tiles.js';

export const MINIMAP_STYLES = Object.freeze(['3d', 'flat']);

function pageCanvas() {
  const canvas = document.createElement('canvas');
  canvas.width = TILE_PX;
  canvas.height = TILE_PX;
  return canvas;
}

// host: the element the map fills; style: "3d" or "flat"; options: log, win, decode, now,
// makeCanvas (for tests).
export function createMinimap(host, style, options = {}) {
  if (!MINIMAP_STYLES.includes(style)) throw new Error(`the minimap style is 3d or flat, not ${JSON.stringify(style)}`);
  const log = options.log ?? ((line) => console.warn(line));
  const makeCanvas = options.makeCanvas ?? pageCanvas;
  const now = options.now ?? (() => performance.now());
  let world = null;
  let pictures = null;
  let look = null;
  let weather = null;
  let provider = null;
  let grid = null;
  let mini = null;
  let lastPose = null;
  let destroyed = false;
  let groundDirty = false;

  const flat = style === 'flat' ? mount(FlatMinimap, { target: host }) : null;
  const finisher = createFinisher((tile, shading) => {
    finishTile(tile.canvas.getContext('2d'), tile.unshaded, { source: tile.source, shading, runs: tile.runs });
    groundDirty = true;
  });

  function show(ix, iz, made) {
    const key = tileKey(ix, iz);
    const tile = { key, ix, iz, unshaded: made.canvas, source: made.source, bands: made.bands ?? 0, canvas: makeCanvas(), runs: ribbonRuns(world?.centreline, ix, iz) };
    if (tile.canvas.dataset) tile.canvas.dataset.source = made.source;
    finisher.add(key, tile);
    flat?.addTile(key, ix, iz, tile.canvas);
  }

  function letGo(ix, iz) {
    const key = tileKey(ix, iz);
    finisher.remove(key);
    flat?.removeTile(key);
    groundDirty = true;
  }

  function rebuild() {
    grid?.dispose();
    grid = null;
    provider = null;
    if (destroyed || !world) return;
    provider = createProvider({ world, pictures, look, win: options.win, decode: options.decode, makeCanvas, now: options.now });
    grid = createTileGrid({ make: (ix, iz, signal) => provider.tile(ix, iz, signal), show, letGo, log });
    if (lastPose) grid.pose(lastPose);
  }

  function redrawPictures() {
    for (const tile of finisher.tiles()) {
      if (tile.source !== 'picture') continue;
      const asked = provider;
      provider.redraw(tile.ix, tile.iz).then((made) => {
        if (made && asked === provider && !destroyed) finisher.replace(tile.key, { ...tile, unshaded: made.canvas });
      });
    }
  }

  function reshade() {
    finisher.setShading(shadingOf(look, weather ?? undefined));
  }

  const minimap = {
    style,
    setWorld(next) {
      world = next ?? null;
      mini?.dispose();
      mini = null;
      rebuild();
    },
    setPictures(next) {
      pictures = next ?? null;
      rebuild();
    },
    setLook(next) {
      look = next ?? null;
      if (provider?.setLook(look)) redrawPictures();
      reshade();
      mini?.setLook(look);
    },
    setWeather(next) {
      weather = next ?? null;
      reshade();
    },
    frame(pose) {
      if (destroyed || !pose) return;
      lastPose = pose;
      if (pose.look && pose.look !== look) minimap.setLook(pose.look);
      grid?.pose(pose);
      flat?.setPose(pose);
      if (style === '3d' && world) {
        if (!mini) {
          mini = new MiniScene(world, world.vernacular_default ?? null);
          mini.setLook(look);
          groundDirty = true;
        }
        const built = mini.builds;
        mini.pose(pose);
        if (groundDirty || mini.builds !== built) {
          groundDirty = false;
          mini.composeGround(finisher.tiles());
        }
      }
    },
    draw(renderer) {
      if (destroyed || !mini) return;
      const canvas = renderer.domElement;
      const box = boxInCanvas(host.getBoundingClientRect(), canvas.getBoundingClientRect(), canvas.width, canvas.height);
      mini.draw(renderer, box, now());
    },
    // For checks: what the minimap holds now.
    state() {
      return {
        style,
        tiles: finisher.tiles().map((t) => ({ key: t.key, source: t.source, bands: t.bands })),
        flatTiles: flat?.tileCount() ?? 0,
        mini: mini ? { builds: mini.builds, redraws: mini.redraws, copies: mini.copies, centre: mini.centre } : null,
        wanted: grid?.wanted ?? [],
        inFlight: grid?.inFlight ?? null,
      };
    },
    get miniScene() {
      return mini;
    },
    tileCanvas(key) {
      return finisher.tiles().find((t) => t.key === key) ?? null;
    },
    destroy() {
      if (destroyed) return;
      destroyed = true;
      grid?.dispose();
      grid = null;
      finisher.clear();
      mini?.dispose();
      mini = null;
      if (flat) unmount(flat);
    },
  };
  return minimap;
}
