// The devices door's label and marks, as the hub and the browse rooms show it: one mark per role,
// lit while its device works, and the trainer's short name.

import { shortName } from './shortName.js';

// A held device counts as live when connected, or when simulated and no held state is known yet.
const isLive = (device, held) =>
  device !== null && device !== undefined && (held === 'connected' || (device.id === 'simulated' && (held ?? null) === null));

// [key, values] of the door's label; the simulated trainer shows its short name like any other.
export function clusterLabel({ connectedTrainer, trainerHeldState }) {
  if (connectedTrainer === null || connectedTrainer === undefined) return ['shell.deviceCluster.no_trainer', {}];
  if (trainerHeldState === 'looking') return ['shell.deviceCluster.looking', {}];
  if (trainerHeldState === 'reconnecting') return ['shell.deviceCluster.reconnecting', {}];
  return ['shell.deviceCluster.trainer_name', { name: shortName(connectedTrainer.name) }];
}

export function clusterMarks({ connectedTrainer, trainerHeldState, pairedHeartRateMonitor, heartRateHeldState, pairedShifter }) {
  const trainerLit = isLive(connectedTrainer, trainerHeldState);
  const heartLit = isLive(pairedHeartRateMonitor, heartRateHeldState);
  const marks = [
    { role: 'power', glyph: '⚡', key: 'shell.deviceCluster.power', lit: trainerLit },
    { role: 'resistance', glyph: '⛰', key: 'shell.deviceCluster.resistance', lit: trainerLit },
    { role: 'cadence', glyph: '⟳', key: 'shell.deviceCluster.cadence', lit: trainerLit },
    { role: 'heart', glyph: '♥', key: 'common.heart_rate', lit: heartLit },
  ];
  if (pairedShifter) {
    marks.push({ role: 'shifting', glyph: '⚙', key: 'devices.shifterTile.shifting', lit: pairedShifter.state === 'connected' });
  }
  return { marks, warning: !trainerLit, asking: !connectedTrainer };
}
