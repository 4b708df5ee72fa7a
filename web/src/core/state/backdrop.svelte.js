// The still scenery behind the hub and the rooms: the road it shows (a hovered one while the pointer
// stays), its light, whether it is painted, and the hub's and the summary's readiness for it.

import { stillScenery } from '../gate.js';

export class Backdrop {
  stillRouteId = $state(null);
  stillHoverRouteId = $state(null);
  stillLight = $state(null);
  stillPainted = $state(false);
  boardSettled = $state(false);
  summaryScenery = $state(null);
  summaryStillShort = $state(false);
  #account;

  constructor({ account }) {
    this.#account = account;
  }

  get stillScenery() {
    return stillScenery({ stillHoverRouteId: this.stillHoverRouteId, stillRouteId: this.stillRouteId, liveRoadIds: this.#account.liveRoadIds });
  }

  // A hovered road shows in the background for as long as the pointer stays; null ends it.
  steerStill(id) {
    this.stillHoverRouteId = id ?? null;
  }
}
