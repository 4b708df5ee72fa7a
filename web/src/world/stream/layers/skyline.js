// The skyline group: one delivery for the whole world, asked once.

import { fallbackWarnings } from '../../build/client.js';

export class SkylineLayer {
  name = 'skyline';
  types = ['skyline'];
  drawn = new Map();
  budget = 'none';
  needsWhole = false;

  constructor(streamer) {
    this.s = streamer;
    this.owed = true;
    this.delivery = null;
  }

  active() {
    return this.owed && this.s.hasPack;
  }

  wanted() {
    return [{ key: 'skyline' }];
  }

  has() {
    return !this.owed;
  }

  jobKey() {
    return 'skyline';
  }

  job() {
    return { type: 'skyline', request: { vernacular: this.s.scene.vernacular } };
  }

  failed(_, error) {
    return fallbackWarnings.skyline(error);
  }

  build() {
    const { scene } = this.s;
    this.install(null, this.s.hasPack ? (this.s.local().chunkBuilder(scene.vernacular, 'plain')?.buildSkyline() ?? null) : null);
    return null;
  }

  install(_, delivery) {
    this.owed = false;
    this.delivery = delivery;
    if (delivery) this.s.scene.run('installSkyline', delivery);
  }

  release() {}

  settledNear() {
    return true;
  }
}
