// Where the rider is in the page: the screen, the rooms' own choices kept across visits, what the
// page runs in (the desktop shell, the core's bridge) and the usage tracker that counts the visits.

export class Navigation {
  #screen = $state('hub');
  #leaving = [];
  progressFrom = $state('rides');
  openRideId = $state(null);
  openRideUid = $state(null);
  rideSheetOpen = $state(false);
  settingsCategoryOpened = $state(false);
  hubKind = $state('free');
  hubChoice = $state({ free: null, workout: null, group: null });
  workoutChoice = $state(null);
  kitFocus = $state(null);
  ridesPeriod = $state('all');
  routeEditorAvailable = $state(false);
  afterSetup = $state(null);
  // A road chosen in a room counts only in the room it was chosen in.
  roadChosen = $state(false);
  usage = null;
  bridge;
  desktop;

  constructor({ bridge = false, desktop = false } = {}) {
    this.bridge = bridge;
    this.desktop = desktop;
  }

  get screen() {
    return this.#screen;
  }

  set screen(next) {
    if (next !== this.#screen) {
      this.roadChosen = false;
      for (const leave of this.#leaving) leave();
    }
    this.#screen = next;
  }

  // What belongs to the screen being left (a sheet opened in it) is let go by these.
  onLeave(leave) {
    this.#leaving.push(leave);
  }

  chooseRoad() {
    this.roadChosen = true;
  }

  openProgress(from = 'rides') {
    this.progressFrom = from;
    this.screen = 'progress';
  }

  closeProgress() {
    this.screen = this.progressFrom;
  }
}
