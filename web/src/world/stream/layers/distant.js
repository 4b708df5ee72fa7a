// The distant forest: one packed set of silhouettes per far tile, replaced as its mids change.

import { fallbackWarnings } from '../../build/client.js';
import { wantedDistant } from '../wanted.js';

export class DistantLayer {
  name = 'distant';
  types = ['distant-trees'];
  drawn = new Map();

  constructor(streamer) {
    this.s = streamer;
  }

  wanted() {
    return wantedDistant(this.s.world, this.s.layer('terrain').held.wanted, this.s.scene.treeLevel);
  }

  has(d) {
    return this.drawn.get(d.base)?.key === d.key;
  }

  drawnKey(d) {
    return d.base;
  }

  jobKey(d) {
    return d.key;
  }

  job(d) {
    return d.job;
  }

  failed(d, error) {
    return fallbackWarnings.distant(d.key.slice('distant:'.length), error);
  }

  build(d) {
    return this.s.build('distant-trees', d.job.request) ?? { silhouettes: [] };
  }

  install(d, delivery) {
    const old = this.drawn.get(d.base);
    if (old) this.s.scene.run('releaseDistantForest', old);
    const entry = { key: d.key, base: d.base, delivery };
    this.drawn.set(d.base, entry);
    this.s.scene.run('installDistantForest', entry);
  }

  release(base) {
    const entry = this.drawn.get(base);
    this.drawn.delete(base);
    this.s.scene.run('releaseDistantForest', entry);
  }

  settledNear() {
    return true;
  }
}
