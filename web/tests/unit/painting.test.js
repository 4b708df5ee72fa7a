import { describe, expect, it } from 'vitest';
import { isSoftwareRenderer } from '../../src/core/painting.js';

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
