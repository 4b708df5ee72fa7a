// Terrain tiles: a finer tile of a base replaces the coarser one only once it is drawn.

import * as THREE from 'three';
import { fallbackWarnings } from '../../build/client.js';
import { geometryOf } from '../geometry.js';
import { rangesBox, wantedTerrain } from '../wanted.js';

// Without the ground shading (a scene with its own content table), terrain draws in one plain material.
function plainTerrainMaterial() {
  return new THREE.MeshLambertMaterial({ color: 0x7d8a5c, name: 'terrain-plain' });
}

export class TerrainLayer {
  name = 'terrain';
  types = ['terrain'];
  drawn = new Map();

  constructor(streamer) {
    this.s = streamer;
    this.byBase = new Map();
  }

  wanted({ ranges, point }) {
    const { scene, world } = this.s;
    const explicit = scene.explicitWindow !== null && scene.explicitWindow !== undefined;
    const tiles = wantedTerrain(world.terrain, rangesBox(world, ranges, this.s.loops), { explicit, point });
    this.byBase = new Map(tiles.map((w) => [w.base, w]));
    return tiles;
  }

  has(w) {
    return this.drawn.has(w.identity);
  }

  drawnKey(w) {
    return w.identity;
  }

  jobKey(w) {
    return w.key;
  }

  job(w) {
    return w.job;
  }

  failed(w, error) {
    return fallbackWarnings.terrain(w.identity, error);
  }

  // A drawn tile no longer wanted stays while the one replacing it is still to come.
  keeps(identity) {
    const w = this.byBase.get(this.drawn.get(identity).base);
    return w !== undefined && !this.drawn.has(w.identity);
  }

  build(w) {
    const delivery = this.s.build('terrain', w.job.request);
    if (!delivery) this.s.log(fallbackWarnings.terrain(w.identity, undefined));
    return delivery ?? null;
  }

  material(tile) {
    const { scene, materials } = this.s;
    if (scene.ground) return scene.ground.tileMaterial(tile);
    if (!materials.has('terrain')) materials.set('terrain', plainTerrainMaterial());
    return materials.get('terrain');
  }

  install(w, delivery) {
    // A tile of the same base with other finer tiles gives way to this one.
    for (const [identity, drawn] of this.drawn) if (drawn.base === w.base) this.release(identity);
    const mesh = new THREE.Mesh(geometryOf(delivery, delivery.sphere), this.material(w.tile));
    mesh.name = `terrain-${w.base}`;
    mesh.receiveShadow = true;
    mesh.userData.identity = w.identity;
    this.s.scene.add('terrain', mesh);
    this.s.installs += 1;
    this.drawn.set(w.identity, { base: w.base, mesh, raster: null });
  }

  release(identity) {
    const drawn = this.drawn.get(identity);
    if (!drawn) return;
    drawn.mesh.removeFromParent();
    drawn.mesh.geometry.dispose();
    if (drawn.mesh.material.userData.ground) drawn.mesh.material.dispose();
    drawn.mesh.userData.wayEdgeRaster = null;
    this.drawn.delete(identity);
  }

  drawnOf(base) {
    for (const drawn of this.drawn.values()) if (drawn.base === base) return drawn;
    return null;
  }

  attachRaster(drawn, raster) {
    drawn.raster = raster;
    drawn.mesh.userData.wayEdgeRaster = raster;
    drawn.mesh.material.setWayEdge?.(raster);
  }

  // Only the tiles near the rider count; farther ones may still be coming.
  settledNear({ nearRanges }) {
    const { world } = this.s;
    const near = new Set(wantedTerrain(world.terrain, rangesBox(world, nearRanges, this.s.loops)).map((w) => w.base));
    return !this.held.wanted.some((w) => near.has(w.base) && !this.drawn.has(w.identity));
  }

  dispose() {
    for (const identity of [...this.drawn.keys()]) this.release(identity);
  }
}
