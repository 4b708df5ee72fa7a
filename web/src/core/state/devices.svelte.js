// The rider's devices as the core holds them: the trainer, the heart-rate monitor and the shifter,
// each with its held state, and the shifter's help sheet.

export class Devices {
  connectedTrainer = $state(null);
  trainerHeldState = $state(null);
  pairedHeartRateMonitor = $state(null);
  heartRateHeldState = $state(null);
  pairedShifter = $state(null);
  shifterHelpOpen = $state(false);
  notRemembered = $state(null);
  // Every change counts, so that an older held_devices answer can be told apart.
  deviceChanges = 0;
  shifterChosen = null;
  // Called when a trainer arrives, for a ride that waits for one.
  onTrainer = () => {};
  #store;

  constructor({ store, navigation = null }) {
    this.#store = store;
    // The shifter help belongs to the room it was opened in.
    navigation?.onLeave(() => (this.shifterHelpOpen = false));
  }

  get rideTrainerId() {
    return this.connectedTrainer?.id ?? 'simulated';
  }

  connectTrainer(trainer) {
    this.deviceChanges += 1;
    this.connectedTrainer = trainer;
    this.onTrainer();
  }

  disconnectTrainer() {
    this.deviceChanges += 1;
    this.connectedTrainer = null;
    this.trainerHeldState = null;
  }

  applyHeldTrainer(view) {
    this.deviceChanges += 1;
    if (view === null || typeof view !== 'object') {
      this.connectedTrainer = null;
      this.trainerHeldState = null;
      return;
    }
    const kept = this.connectedTrainer?.id === view.id ? this.connectedTrainer : {};
    this.connectedTrainer = { ...kept, id: view.id, name: view.name, capabilities: view.capabilities };
    this.trainerHeldState = view.state ?? null;
    this.onTrainer();
  }

  pairHeartRateMonitor(monitor) {
    this.deviceChanges += 1;
    this.pairedHeartRateMonitor = monitor;
  }

  unpairHeartRateMonitor() {
    this.deviceChanges += 1;
    this.pairedHeartRateMonitor = null;
    this.heartRateHeldState = null;
  }

  applyHeldHeartRateMonitor(view) {
    this.deviceChanges += 1;
    if (view === null || typeof view !== 'object') {
      this.pairedHeartRateMonitor = null;
      this.heartRateHeldState = null;
      return;
    }
    const kept = this.pairedHeartRateMonitor?.id === view.id ? this.pairedHeartRateMonitor : {};
    this.pairedHeartRateMonitor = { ...kept, id: view.id, name: view.name };
    this.heartRateHeldState = view.state ?? null;
  }

  applyHeldShifter(view) {
    this.deviceChanges += 1;
    this.pairedShifter = view ?? null;
    if (view && view.id === this.shifterChosen && view.state === 'connected') {
      this.shifterChosen = null;
      if (!this.#store.settings.shifterHelpSeen) {
        this.shifterHelpOpen = true;
        this.#store.markShifterHelpSeen();
      }
    }
  }

  choosingShifter(id) {
    this.shifterChosen = id;
  }

  shifterNotChosen() {
    this.shifterChosen = null;
  }

  openShifterHelp() {
    this.shifterHelpOpen = true;
  }

  closeShifterHelp() {
    this.shifterHelpOpen = false;
  }

  heldDevicesAsked() {
    return this.deviceChanges;
  }

  applyHeldDevices(reply, asked) {
    if (asked !== undefined && asked !== this.deviceChanges) return;
    this.applyHeldTrainer(reply?.trainer ?? null);
    this.applyHeldHeartRateMonitor(reply?.heart_rate_monitor ?? null);
    this.applyHeldShifter(reply?.shifter ?? null);
  }
}
