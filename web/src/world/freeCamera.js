// The administrators' free camera: drags on the canvas turn and pan it, the wheel zooms, W A S D
// drive it, and each flying frame answers its eye, its target and the route distance to stream at.

import { clampRig, flyingWindow, freeEye, freeKeys, freePan, freeStart, freeTurn, freeZoom, nearestRoutePoint, routeIndex } from './follow.js';

const KEYS = { w: 'forward', s: 'back', a: 'left', d: 'right' };

function terrainBox(world) {
  const tiles = world?.terrain ?? [];
  if (tiles.length === 0) return null;
  const box = { minX: Infinity, minZ: Infinity, maxX: -Infinity, maxZ: -Infinity };
  for (const t of tiles) {
    const size = t.cells * t.spacing_m;
    box.minX = Math.min(box.minX, t.tile_x * size);
    box.minZ = Math.min(box.minZ, t.tile_z * size);
    box.maxX = Math.max(box.maxX, (t.tile_x + 1) * size);
    box.maxZ = Math.max(box.maxZ, (t.tile_z + 1) * size);
  }
  return box;
}

// The height of the finest terrain tile under (x, z), or null off the terrain.
function terrainHeight(world, x, z) {
  let best = null;
  for (const t of world?.terrain ?? []) {
    const size = t.cells * t.spacing_m;
    const x0 = t.tile_x * size;
    const z0 = t.tile_z * size;
    if (x < x0 || z < z0 || x > x0 + size || z > z0 + size) continue;
    if (best !== null && best.spacing_m <= t.spacing_m) continue;
    best = t;
  }
  if (best === null) return null;
  const g = best.cells + 1;
  const k = Math.min(best.cells, Math.round((x - best.tile_x * best.cells * best.spacing_m) / best.spacing_m));
  const r = Math.min(best.cells, Math.round((z - best.tile_z * best.cells * best.spacing_m) / best.spacing_m));
  return best.heights[r * g + k];
}

function routePoints(world) {
  const path = world?.ridden_path;
  const points = [];
  if (!path?.distance_m) return points;
  for (let i = 0; i < path.distance_m.length; i++) points.push({ x: path.x[i], z: path.z[i], distance_m: path.distance_m[i] });
  return points;
}

export class FreeCamera {
  // canvas: where drags and the wheel are read; win: where keys are read.
  constructor(canvas, world, win = globalThis) {
    this.world = world;
    this.rig = null;
    this.keys = { forward: false, back: false, left: false, right: false };
    this.box = terrainBox(world);
    this.index = routeIndex(routePoints(world));
    this.ground = 0;
    let drag = null;
    const down = (e) => (drag = { x: e.clientX, y: e.clientY, button: e.button });
    const move = (e) => {
      if (!drag || !this.rig) return;
      const dx = e.clientX - drag.x;
      const dy = e.clientY - drag.y;
      drag.x = e.clientX;
      drag.y = e.clientY;
      this.rig = drag.button === 2 ? freeTurn(this.rig, dx, dy) : freePan(this.rig, dx, dy);
    };
    const up = () => (drag = null);
    const wheel = (e) => {
      if (!this.rig) return;
      e.preventDefault();
      this.rig = freeZoom(this.rig, e.deltaY);
    };
    const menu = (e) => e.preventDefault();
    const typing = () => {
      const el = win.document?.activeElement;
      return el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
    };
    const key = (on) => (e) => {
      const name = KEYS[e.key?.toLowerCase?.()];
      if (!name || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey || (on && typing())) return;
      this.keys[name] = on;
    };
    const keydown = key(true);
    const keyup = key(false);
    const listeners = [[canvas, 'pointerdown', down], [canvas, 'pointermove', move], [win, 'pointerup', up], [canvas, 'wheel', wheel], [canvas, 'contextmenu', menu], [win, 'keydown', keydown], [win, 'keyup', keyup]];
    for (const [target, name, fn] of listeners) target?.addEventListener?.(name, fn, name === 'wheel' ? { passive: false } : undefined);
    this.unbind = () => {
      for (const [target, name, fn] of listeners) target?.removeEventListener?.(name, fn);
    };
  }

  // A flying frame: { eye, target, streamDistance }; the first starts from the chase camera.
  frame(scene, dt) {
    if (this.rig === null) {
      const direction = scene.camera.getWorldDirection(scene.camera.position.clone());
      this.rig = freeStart(scene.camera.position, direction);
      scene.drawUnseen = true;
    }
    this.rig = clampRig(freeKeys(this.rig, this.keys, dt), this.box);
    this.ground = terrainHeight(this.world, this.rig.x, this.rig.z) ?? this.ground;
    const near = this.index.points.length > 0 ? nearestRoutePoint(this.index, this.rig.x, this.rig.z) : null;
    const window = flyingWindow(scene.view, this.rig.dist);
    scene.streamWindow = window;
    return { ...freeEye(this.rig, this.ground), streamDistance: near?.distance_m ?? 0, window };
  }

  // Flying stopped: the explicit window goes, and unseen buildings are no longer drawn.
  land(scene) {
    if (this.rig === null) return;
    this.rig = null;
    scene.streamWindow = null;
    scene.drawUnseen = false;
  }

  dispose() {
    this.unbind();
  }
}
