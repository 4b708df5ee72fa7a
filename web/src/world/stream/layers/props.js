// The world's props: one item wherever the rider is, placed here in slices within the pass's
// budget (placing reads the pavement arrays, which the streamer keeps until it is done), then
// handed to the scene once.

import { PropPlacer } from '../../props/place.js';
import { STILL_BUILDING } from './layer.js';

export class PropsLayer {
  name = 'props';
  types = [];
  drawn = new Map();
  budget = 'own';
  // Nothing to ask the worker for: the placing is this thread's.
  buildsHere = true;

  constructor(streamer) {
    this.s = streamer;
    this.placer = null;
    this.placed = null;
  }

  get hasProps() {
    return (this.s.world?.props ?? []).length > 0;
  }

  active() {
    return this.hasProps && this.placed === null;
  }

  wanted() {
    return [{ key: 'props' }];
  }

  has() {
    return this.placed !== null;
  }

  // The pavement arrays stay until every prop is placed.
  holdsConstruction() {
    return this.hasProps && this.placed === null;
  }

  build(_, pass) {
    const groundAt = this.s.scene.props?.groundAt();
    this.placer ??= new PropPlacer(this.s.world, groundAt ? { groundAt } : {});
    const done = this.placer.step(() => this.s.now() - pass.start > pass.budgetMs);
    if (!done) return STILL_BUILDING;
    const { placed } = this.placer;
    this.placer = null;
    return { placed };
  }

  install(_, delivery) {
    this.placed = delivery.placed;
    this.drawn.set('props', true);
    this.s.scene.run('installProps', this.placed);
  }

  // Props stay for the world's life.
  keeps() {
    return true;
  }

  release() {
    this.drawn.delete('props');
    this.placed = null;
    this.s.scene.run('releaseProps');
  }

  settledNear() {
    return !this.holdsConstruction();
  }
}
