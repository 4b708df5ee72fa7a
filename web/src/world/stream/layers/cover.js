// Ground cover: built once the terrain under it is drawn; one tile built here a pass.

import { fallbackWarnings } from '../../build/client.js';
import { wantedCover } from '../wanted.js';

export class CoverLayer {
  name = 'cover';
  types = ['cover'];
  drawn = new Map();
  waitsFor = 'terrain';
  onePerPass = true;

  constructor(streamer) {
    this.s = streamer;
  }

  get terrain() {
    return this.s.layer('terrain');
  }

  wanted({ at, point }) {
    const { scene, world } = this.s;
    const reach = scene.explicitWindow ? Math.max(scene.explicitWindow.behindM ?? 0, scene.explicitWindow.aheadM ?? 0) : null;
    return wantedCover(world, this.terrain.held.wanted, { at, length: this.s.length, loops: this.s.loops, point, level: scene.groundLevel, reachM: reach });
  }

  jobKey(c) {
    return c.key;
  }

  job(c) {
    return c.job;
  }

  failed(c, error) {
    return fallbackWarnings.cover(c.base, error);
  }

  build(c) {
    return this.s.build('cover', c.job.request) ?? {};
  }

  install(c, delivery) {
    const entry = { key: c.key, base: c.base, delivery };
    this.drawn.set(c.key, entry);
    const drawn = this.terrain.drawnOf(c.base);
    if (delivery.raster && drawn && !drawn.raster) this.terrain.attachRaster(drawn, delivery.raster);
    this.s.scene.run('installCover', entry);
  }

  release(key) {
    const entry = this.drawn.get(key);
    this.drawn.delete(key);
    this.s.scene.run('releaseCover', entry);
  }

  // A tile's way-edge raster goes with the cover that brought it.
  afterStep() {
    const bases = new Set(this.held.wanted.map((c) => c.base));
    for (const drawn of this.terrain.drawn.values()) if (drawn.raster && !bases.has(drawn.base)) this.terrain.attachRaster(drawn, null);
  }

  settledNear() {
    return !this.held.wanted.some((c) => !this.drawn.has(c.key));
  }
}
