// The application's update: its state as the core reports it, and an update the core requires
// before the page may go on.

export class Update {
  updateState = $state({ state: 'idle' });
  updateRequired = $state(null);
  #navigation;

  constructor({ navigation }) {
    this.#navigation = navigation;
  }

  requireUpdate(message) {
    this.updateRequired = { message };
    this.#navigation.screen = 'update';
  }

  applyUpdateState(state) {
    if (state !== null && typeof state === 'object' && typeof state.state === 'string') this.updateState = state;
  }
}
