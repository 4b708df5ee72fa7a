import { describe, expect, it } from 'vitest';
import { CALL_BYTES, ChunkUploader, FRAME_BYTES } from '../../../../src/world/stream/uploader.js';

// A WebGL context that records what is done to its buffers.
function recordingGl() {
  let next = 1;
  const gl = {
    calls: [],
    bound: { 0x8892: null, 0x8893: null },
    vao: 'three',
    live: new Set(),
    createBuffer() {
      const buffer = { id: next++ };
      gl.live.add(buffer);
      return buffer;
    },
    deleteBuffer(buffer) {
      gl.live.delete(buffer);
      gl.calls.push({ op: 'delete', buffer: buffer.id });
    },
    bindBuffer(target, buffer) {
      // Under a vertex array an index buffer binding would change that array.
      if (gl.vao !== null && buffer !== null) gl.calls.push({ op: 'bound under a vertex array', target });
      gl.bound[target] = buffer;
    },
    bindVertexArray(vao) {
      gl.vao = vao;
    },
    bufferData(target, size) {
      gl.calls.push({ op: 'data', buffer: gl.bound[target].id, size });
    },
    bufferSubData(target, offset, array, from, count) {
      gl.calls.push({ op: 'sub', buffer: gl.bound[target].id, offset, bytes: count * array.BYTES_PER_ELEMENT, from, unit: array.BYTES_PER_ELEMENT });
    },
  };
  return gl;
}

function mesh(vertices, { big = false, glass = false } = {}) {
  const m = {
    positions: new Float32Array(3 * vertices),
    colors: new Uint8Array(3 * vertices),
    uvs: new Float32Array(2 * vertices),
    normals: new Int16Array(3 * vertices),
    indices: big ? new Uint32Array(3 * vertices) : new Uint16Array(3 * vertices),
  };
  if (glass) Object.assign(m, { windowKeys: new Uint8Array(3 * vertices), paneSizes: new Uint8Array(2 * vertices) });
  return m;
}

function run(uploader, limit = 100) {
  const steps = [];
  while (uploader.waiting > 0 && limit-- > 0) {
    // The renderer draws between steps and leaves its own vertex array bound.
    uploader.gl.vao = 'three';
    steps.push(uploader.step());
  }
  return steps;
}

describe('ChunkUploader', () => {
  it('allocates every buffer whole before sending, in calls of at most 1 MiB, at most 4 MiB a step', () => {
    const gl = recordingGl();
    let resets = 0;
    const uploader = new ChunkUploader(gl, () => (resets += 1));
    // 300,000 vertices: 3.6 MB of positions alone, and 32-bit indices.
    const ticket = uploader.enqueue([mesh(300000, { big: true }), mesh(7)], [[1, 2, 3, 4], [0, 0, 0, 1]]);
    const steps = run(uploader);
    expect(ticket.done).toBe(true);
    expect(steps.length).toBeGreaterThan(2);
    for (const bytes of steps) expect(bytes).toBeLessThanOrEqual(FRAME_BYTES);
    const allocated = new Map();
    for (const call of gl.calls) {
      if (call.op === 'data') allocated.set(call.buffer, call.size);
      else if (call.op === 'sub') {
        expect(allocated.has(call.buffer)).toBe(true);
        expect(call.bytes).toBeLessThanOrEqual(CALL_BYTES);
        expect(call.bytes % call.unit).toBe(0);
        expect(call.bytes).toBeGreaterThanOrEqual(call.unit);
        expect(call.offset).toBe(call.from * call.unit);
      }
    }
    // Each buffer got exactly its size, in order.
    const sent = new Map();
    for (const call of gl.calls.filter((c) => c.op === 'sub')) {
      expect(call.offset).toBe(sent.get(call.buffer) ?? 0);
      sent.set(call.buffer, call.offset + call.bytes);
    }
    expect(sent).toEqual(allocated);
    expect(gl.bound).toEqual({ 0x8892: null, 0x8893: null });
    expect(gl.vao).toBeNull();
    expect(gl.calls.filter((c) => c.op === 'bound under a vertex array')).toEqual([]);
    expect(resets).toBe(steps.length);
  });

  it('makes geometries of the attribute table on the GPU buffers, with the delivery spheres', () => {
    const uploader = new ChunkUploader(recordingGl());
    const ticket = uploader.enqueue([mesh(4, { glass: true }), mesh(70000, { big: true })], [[1, 2, 3, 4], [5, 6, 7, 8]]);
    run(uploader);
    const [small, big] = ticket.geometries;
    const format = (g, name) => {
      const a = name === 'index' ? g.index : g.getAttribute(name);
      return [a.type, a.itemSize, a.elementSize, a.count, a.normalized];
    };
    expect(format(small, 'position')).toEqual([0x1406, 3, 4, 4, false]);
    expect(format(small, 'color')).toEqual([0x1401, 3, 1, 4, true]);
    expect(format(small, 'uv')).toEqual([0x1406, 2, 4, 4, false]);
    expect(format(small, 'normal')).toEqual([0x1402, 3, 2, 4, true]);
    expect(format(small, 'windowKey')).toEqual([0x1401, 3, 1, 4, false]);
    expect(format(small, 'paneSize')).toEqual([0x1401, 2, 1, 4, false]);
    expect(format(small, 'index')).toEqual([0x1403, 1, 2, 12, false]);
    expect(format(big, 'index')).toEqual([0x1405, 1, 4, 210000, false]);
    expect(big.getAttribute('windowKey')).toBeUndefined();
    expect([...small.boundingSphere.center.toArray(), small.boundingSphere.radius]).toEqual([1, 2, 3, 4]);
    expect(small.userData.glBuffers).toHaveLength(7);
  });

  it('sends one element when the budget is smaller, and bare arrays into buffers the ticket keeps', () => {
    const gl = recordingGl();
    const uploader = new ChunkUploader(gl);
    const ticket = uploader.enqueueBuffers([new Float32Array(3), new Uint8Array(2)]);
    expect(uploader.step(1)).toBe(4);
    expect(uploader.step(1)).toBe(4);
    run(uploader);
    expect(ticket.done).toBe(true);
    expect(ticket.buffers).toHaveLength(2);
    expect(gl.live.size).toBe(2);
  });

  it('deletes the buffers of a cancelled ticket and of a released geometry', () => {
    const gl = recordingGl();
    const uploader = new ChunkUploader(gl);
    const half = uploader.enqueue([mesh(200000)]);
    const whole = uploader.enqueue([mesh(3)]);
    uploader.step();
    expect(gl.live.size).toBe(5);
    uploader.cancel(half);
    expect(gl.live.size).toBe(0);
    run(uploader);
    expect(whole.done).toBe(true);
    expect(gl.live.size).toBe(5);
    uploader.release(whole.geometries[0]);
    expect(gl.live.size).toBe(0);
  });
});
