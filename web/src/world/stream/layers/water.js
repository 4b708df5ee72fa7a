// The world's water as one piece at its version: built here in slices (the ground map's blocks a
// row at a time, then the meshes and weirs) within the pass's budget, never by the build worker.

import { STILL_BUILDING } from './layer.js';

export class WaterLayer {
  name = 'water';
  types = [];
  drawn = new Map();
  needsWhole = false;
  buildsHere = true;
  budget = 'own';

  constructor(streamer) {
    this.s = streamer;
  }

  get water() {
    return this.s.scene.sceneWater ?? null;
  }

  active() {
    return (this.water?.version ?? 0) > 0;
  }

  wanted() {
    const { version } = this.water;
    return [{ key: `water:${version}`, version }];
  }

  build(item, pass) {
    const delivery = this.water.buildSlice(item.version, pass, this.s.now);
    return delivery === STILL_BUILDING ? STILL_BUILDING : delivery;
  }

  install(item, delivery) {
    this.drawn.set(item.key, this.water.install(delivery));
    this.s.installs += 1;
  }

  release(key) {
    const drawn = this.drawn.get(key);
    this.drawn.delete(key);
    this.water?.release(drawn);
  }

  dispose() {
    for (const key of [...this.drawn.keys()]) this.release(key);
  }
}
