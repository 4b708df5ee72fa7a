// The six pairing actions: the one place the page pairs and unpairs devices. Each changes the devices
// slice only once its command succeeded; a failure passes to the caller as it came.

import { invokeCommand } from '../core/bridge.js';

const textOrNull = (value) => (typeof value === 'string' ? value : null);

// A pairing answer must name its device; anything else is refused before it reaches the state.
function pairedRecord(command, answer) {
  if (answer !== null && typeof answer === 'object' && typeof answer.id === 'string' && typeof answer.name === 'string') {
    return answer;
  }
  throw new Error(`${command} answered without a device`);
}

export function pairingActions(devices, invoke = invokeCommand) {
  const actions = {
    async pairTrainer(id) {
      const answer = pairedRecord('connect_trainer', await invoke('connect_trainer', { id }));
      devices.connectTrainer(answer);
      devices.notRemembered = textOrNull(answer.not_remembered);
      return answer;
    },
    async unpairTrainer() {
      const answer = await invoke('unpair_trainer');
      devices.notRemembered = textOrNull(answer);
      devices.disconnectTrainer();
    },
    async pairHeartRateMonitor(id) {
      const answer = pairedRecord('pair_heart_rate_monitor', await invoke('pair_heart_rate_monitor', { id }));
      devices.pairHeartRateMonitor(answer);
      devices.notRemembered = textOrNull(answer.not_remembered);
      return answer;
    },
    async unpairHeartRateMonitor() {
      const answer = await invoke('unpair_heart_rate_monitor');
      devices.notRemembered = textOrNull(answer);
      devices.unpairHeartRateMonitor();
    },
    // The shifter itself arrives with the held_shifter event that follows.
    async pairShifter(id) {
      devices.choosingShifter(id);
      let answer;
      try {
        answer = await invoke('pair_shifter', { id });
      } catch (failure) {
        devices.shifterNotChosen();
        throw failure;
      }
      devices.notRemembered = textOrNull(answer?.not_remembered);
      return answer;
    },
    async unpairShifter() {
      const answer = await invoke('unpair_shifter');
      devices.notRemembered = textOrNull(answer);
      devices.applyHeldShifter(null);
    },
    pair(kind, id) {
      if (kind === 'trainer') return actions.pairTrainer(id);
      if (kind === 'heart_rate') return actions.pairHeartRateMonitor(id);
      return actions.pairShifter(id);
    },
    unpair(kind) {
      if (kind === 'trainer') return actions.unpairTrainer();
      if (kind === 'heart_rate') return actions.unpairHeartRateMonitor();
      return actions.unpairShifter();
    },
  };
  return actions;
}

// Unpairs the trainer, the monitor and the shifter that are there, in that order; stops at the first
// refusal and passes it on, leaving the rest paired.
export async function forgetAll(devices, actions) {
  if (devices.connectedTrainer !== null) await actions.unpairTrainer();
  if (devices.pairedHeartRateMonitor !== null) await actions.unpairHeartRateMonitor();
  if (devices.pairedShifter !== null) await actions.unpairShifter();
}
