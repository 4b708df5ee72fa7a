import { beforeEach, describe, expect, it, vi } from 'vitest';
import { isSoftwareRenderer } from '../../../src/core/painting.js';

describe('painting on the CPU', () => {
  it.each([
    ['llvmpipe (LLVM 15.0.6, 256 bits)', true],
    ['softpipe', true],
    ['Google SwiftShader', true],
    ['ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)', true],
    ['Microsoft Basic Render Driver', true],
    ['Mesa Intel(R) UHD Graphics 620 (KBL GT2)', false],
    ['AMD Radeon Graphics (renoir, LLVM 15.0.6)', false],
    ['NVIDIA GeForce RTX 3060/PCIe/SSE2', false],
    [null, true],
    ['', true],
    ['   ', true],
  ])('the renderer %j paints on the CPU: %s', (name, cpu) => {
    expect(isSoftwareRenderer(name)).toBe(cpu);
  });
});

describe('the core tells whether the page paints on the CPU', () => {
  let painting;
  beforeEach(async () => {
    vi.resetModules();
    painting = await import('../../../src/core/painting.js');
  });

  // The web view names its renderer "WebKit WebGL" whatever draws underneath.
  const masked = () => 'WebKit WebGL';

  it.each([
    [{ gpu: null, memory_gb: 16, cpu_painting: true }, true],
    [{ gpu: null, memory_gb: 16, cpu_painting: false }, false],
  ])('the answer %j wins over the renderer name', (reply, cpu) => {
    painting.noteMachineSignals(reply);
    expect(painting.paintsOnCpu(masked)).toBe(cpu);
    expect(painting.paintsOnCpu(() => 'llvmpipe (LLVM 15.0.6, 256 bits)')).toBe(cpu);
  });

  it.each([[null], [undefined], ['yes'], [{ gpu: null, memory_gb: 16 }], [{ cpu_painting: 'true' }], [{ cpu_painting: 1 }]])(
    'no yes or no in %j leaves the renderer name to decide',
    (reply) => {
      painting.noteMachineSignals(reply);
      expect(painting.paintsOnCpu(() => 'llvmpipe (LLVM 15.0.6, 256 bits)')).toBe(true);
    },
  );

  it('an answer arriving after the renderer was asked still counts', () => {
    expect(painting.paintsOnCpu(masked)).toBe(false);
    painting.noteMachineSignals({ cpu_painting: true });
    expect(painting.paintsOnCpu(masked)).toBe(true);
  });

  it('a probe that throws means the CPU until the core says otherwise', () => {
    const broken = () => {
      throw new Error('no WebGL');
    };
    expect(painting.paintsOnCpu(broken)).toBe(true);
    painting.noteMachineSignals({ cpu_painting: false });
    expect(painting.paintsOnCpu(broken)).toBe(false);
  });

  it('tells its targets once the core says the processor paints, and nobody when it says no or the asker is gone', async () => {
    const told = (name, into) => ({ setPaintsOnCpu: (on) => into.push([name, on]) });
    const cases = [
      [true, true, [['scene', true], ['avatars', true]]],
      [true, false, []],
      [false, true, []],
    ];
    for (const [cpu, alive, expected] of cases) {
      vi.resetModules();
      const fresh = await import('../../../src/core/painting.js');
      const into = [];
      // A target without the method (a test's bundle) is passed over.
      await fresh.tellWhenPaintsOnCpu([told('scene', into), {}, told('avatars', into)], { alive: () => alive, ask: async () => ({ cpu_painting: cpu }) });
      expect(into, `cpu ${cpu}, alive ${alive}`).toEqual(expected);
    }
  });

  it('asks the core once a page, and a missing or failed answer is no word', async () => {
    const ask = vi.fn(async () => ({ gpu: null, memory_gb: 8, cpu_painting: true }));
    expect(await painting.corePaintsOnCpu(ask)).toBe(true);
    expect(await painting.corePaintsOnCpu(ask)).toBe(true);
    expect(ask).toHaveBeenCalledTimes(1);
    vi.resetModules();
    const again = await import('../../../src/core/painting.js');
    expect(await again.corePaintsOnCpu(async () => null)).toBe(null);
    vi.resetModules();
    const failing = await import('../../../src/core/painting.js');
    expect(
      await failing.corePaintsOnCpu(() => {
        throw new Error('Command machine_signals not found');
      }),
    ).toBe(null);
  });
});
