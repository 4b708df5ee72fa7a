import { describe, expect, it } from 'vitest';
import { trackGpuMemory } from '../../../../src/world/diagnostics/gpuMemory.js';

// The calls of a WebGL 2 context the account wraps, as no-ops over plain handles.
function fakeContext() {
  const gl = { calls: 0 };
  const names = ['bindBuffer', 'bindVertexArray', 'bufferData', 'deleteBuffer', 'activeTexture', 'bindTexture', 'texImage2D', 'texImage3D', 'texStorage2D', 'texStorage3D', 'compressedTexImage2D', 'compressedTexImage3D', 'generateMipmap', 'deleteTexture', 'bindRenderbuffer', 'renderbufferStorage', 'renderbufferStorageMultisample', 'deleteRenderbuffer'];
  for (const name of names) gl[name] = () => (gl.calls += 1);
  gl.getParameter = () => gl.element ?? null;
  return gl;
}

const GL = { ARRAY_BUFFER: 0x8892, ELEMENT_ARRAY_BUFFER: 0x8893, TEXTURE_2D: 0x0de1, TEXTURE_2D_ARRAY: 0x8c1a, TEXTURE_CUBE_MAP: 0x8513, RENDERBUFFER: 0x8d41, RGBA8: 0x8058, RGBA: 0x1908, UNSIGNED_BYTE: 0x1401, HALF_FLOAT: 0x140b, RGBA16F: 0x881a, DEPTH24_STENCIL8: 0x88f0, STATIC_DRAW: 0x88e4 };
const MIB = 1024 * 1024;

describe('the GPU memory account', () => {
  it('counts a buffer, a mipmapped texture and a multisampled renderbuffer, and takes each back on deletion; the peak stays', () => {
    const gl = fakeContext();
    const account = trackGpuMemory(gl);
    const buffer = { name: 'buffer' };
    gl.bindBuffer(GL.ARRAY_BUFFER, buffer);
    gl.bufferData(GL.ARRAY_BUFFER, new Uint8Array(MIB), GL.STATIC_DRAW);
    expect(account.bufferBytes).toBe(1_048_576);

    const texture = { name: 'texture' };
    gl.bindTexture(GL.TEXTURE_2D, texture);
    gl.texStorage2D(GL.TEXTURE_2D, 9, GL.RGBA8, 256, 256);
    expect(account.textureBytes).toBe(349_524);

    const samples = { name: 'renderbuffer' };
    gl.bindRenderbuffer(GL.RENDERBUFFER, samples);
    gl.renderbufferStorageMultisample(GL.RENDERBUFFER, 4, GL.RGBA8, 480, 270);
    expect(account.renderbufferBytes).toBe(2_073_600);
    expect(account.totalBytes).toBe(1_048_576 + 349_524);
    expect(account.peakBytes).toBe(1_048_576 + 349_524);

    gl.deleteBuffer(buffer);
    gl.deleteTexture(texture);
    gl.deleteRenderbuffer(samples);
    expect([account.bufferBytes, account.textureBytes, account.renderbufferBytes]).toEqual([0, 0, 0]);
    expect(account.peakBytes).toBe(1_048_576 + 349_524);
    // Every call still reached the context.
    expect(gl.calls).toBe(9);
  });

  it('follows texImage2D with generateMipmap, a re-upload, cube faces and a 2D array', () => {
    const gl = fakeContext();
    const account = trackGpuMemory(gl);
    const texture = {};
    gl.activeTexture(0x84c1);
    gl.bindTexture(GL.TEXTURE_2D, texture);
    gl.texImage2D(GL.TEXTURE_2D, 0, GL.RGBA, 256, 256, 0, GL.RGBA, GL.UNSIGNED_BYTE, null);
    gl.generateMipmap(GL.TEXTURE_2D);
    expect(account.textureBytes).toBe(349_524);
    // The same level again replaces its bytes; a picture source gives its own size.
    gl.texImage2D(GL.TEXTURE_2D, 0, GL.RGBA16F, GL.RGBA, GL.HALF_FLOAT, { width: 256, height: 256 });
    expect(account.textureBytes).toBe(349_524 + 256 * 256 * 4);
    // Another unit's binding is its own.
    gl.activeTexture(0x84c0);
    const cube = {};
    gl.bindTexture(GL.TEXTURE_CUBE_MAP, cube);
    gl.texStorage2D(GL.TEXTURE_CUBE_MAP, 1, GL.RGBA8, 64, 64);
    expect(account.textureLevels(cube).size).toBe(6);
    const layers = {};
    gl.bindTexture(GL.TEXTURE_2D_ARRAY, layers);
    gl.texStorage3D(GL.TEXTURE_2D_ARRAY, 2, GL.RGBA8, 16, 16, 4);
    // The layers stay four at every level.
    expect([...account.textureLevels(layers).values()]).toEqual([16 * 16 * 4 * 4, 8 * 8 * 4 * 4]);
    const compressed = {};
    gl.bindTexture(GL.TEXTURE_2D, compressed);
    gl.compressedTexImage2D(GL.TEXTURE_2D, 0, 0x83f1, 64, 64, 0, new Uint8Array(2048));
    expect(account.textureLevels(compressed).get('0:0')).toBe(2048);
  });

  it('sizes buffers given by length or with an offset, and finds the index buffer a vertex array brought', () => {
    const gl = fakeContext();
    const account = trackGpuMemory(gl);
    const a = {};
    const b = {};
    gl.bindBuffer(GL.ARRAY_BUFFER, a);
    gl.bufferData(GL.ARRAY_BUFFER, 4096, GL.STATIC_DRAW);
    gl.bufferData(GL.ARRAY_BUFFER, new Float32Array(100), GL.STATIC_DRAW, 10, 20);
    expect(account.buffers.get(a)).toBe(80);
    gl.bindVertexArray({});
    gl.element = b;
    gl.bufferData(GL.ELEMENT_ARRAY_BUFFER, new Uint16Array(50), GL.STATIC_DRAW);
    expect(account.buffers.get(b)).toBe(100);
    expect(account.bufferBytes).toBe(180);
  });
});
