import { describe, expect, it } from 'vitest';
import { clusterLabel, clusterMarks } from '../../../src/core/device-door.js';

describe('the device cluster', () => {
  it.each([
    ['Smart Trainer 5A3F', 'Smart Trainer'],
    ['Wahoo KICKR 1A2B', 'KICKR'],
    ['KICKR CORE', 'KICKR CORE'],
    ['Trainer ABCD', 'Trainer ABCD'],
    ['Tacx 9', 'Tacx 9'],
    ['5A3F', '5A3F'],
  ])('%s shows %s', (name, short) => expect(clusterLabel({ connectedTrainer: { id: 'T', name }, trainerHeldState: 'connected' })[1].name).toBe(short));

  it.each([
    [{ connectedTrainer: null, trainerHeldState: null }, 'shell.deviceCluster.no_trainer'],
    [{ connectedTrainer: { id: 'T' }, trainerHeldState: 'looking' }, 'shell.deviceCluster.looking'],
    [{ connectedTrainer: { id: 'T' }, trainerHeldState: 'reconnecting' }, 'shell.deviceCluster.reconnecting'],
    [{ connectedTrainer: { id: 'simulated', name: 'Simulated Trainer' }, trainerHeldState: null }, 'shell.deviceCluster.trainer_name'],
  ])('labels %j', (state, key) => expect(clusterLabel(state)[0]).toBe(key));

  it('lights the marks by the held states and adds shifting only with a shifter', () => {
    const dark = clusterMarks({ connectedTrainer: { id: 'T' }, trainerHeldState: 'looking', pairedHeartRateMonitor: null, heartRateHeldState: null, pairedShifter: null });
    expect(dark.marks.map((m) => m.lit)).toEqual([false, false, false, false]);
    expect([dark.warning, dark.asking]).toEqual([true, false]);
    const lit = clusterMarks({ connectedTrainer: { id: 'simulated' }, trainerHeldState: null, pairedHeartRateMonitor: { id: 'H' }, heartRateHeldState: 'connected', pairedShifter: { id: 'S', state: 'looking' } });
    expect(lit.marks.map((m) => [m.role, m.lit])).toEqual([['power', true], ['resistance', true], ['cadence', true], ['heart', true], ['shifting', false]]);
    // A simulated monitor just paired lights its mark before its first held event.
    const justPaired = clusterMarks({ connectedTrainer: null, trainerHeldState: null, pairedHeartRateMonitor: { id: 'simulated' }, heartRateHeldState: null, pairedShifter: { id: 'S', state: 'connected' } });
    expect(justPaired.marks.map((m) => m.lit)).toEqual([false, false, false, true, true]);
    expect([justPaired.warning, justPaired.asking]).toEqual([true, true]);
  });
});
