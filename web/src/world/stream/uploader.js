// The chunk uploader: moves delivered arrays to the GPU a few megabytes a frame, so that a large
// chunk never stalls a frame. Every buffer is allocated at its full size first, so a partly sent
// chunk never reallocates; the geometries are then made on those buffers directly.

import * as THREE from 'three';

export const FRAME_BYTES = 4 * 1024 * 1024;
export const CALL_BYTES = 1024 * 1024;

const GL = { ARRAY_BUFFER: 0x8892, ELEMENT_ARRAY_BUFFER: 0x8893, STATIC_DRAW: 0x88e4, BYTE: 0x1400, UNSIGNED_BYTE: 0x1401, SHORT: 0x1402, UNSIGNED_SHORT: 0x1403, UNSIGNED_INT: 0x1405, FLOAT: 0x1406 };

// name, source array, components, GL type, normalised.
export const ATTRIBUTES = Object.freeze([
  ['position', 'positions', 3, GL.FLOAT, false],
  ['color', 'colors', 3, GL.UNSIGNED_BYTE, true],
  ['uv', 'uvs', 2, GL.FLOAT, false],
  ['normal', 'normals', 3, GL.SHORT, true],
  ['windowKey', 'windowKeys', 3, GL.UNSIGNED_BYTE, false],
  ['paneSize', 'paneSizes', 2, GL.UNSIGNED_BYTE, false],
  ['laid', 'laid', 2, GL.UNSIGNED_BYTE, false],
]);

const indexType = (indices) => (indices instanceof Uint32Array ? GL.UNSIGNED_INT : GL.UNSIGNED_SHORT);

function part(array, target, attribute = null) {
  return { array, target, attribute, buffer: null, sent: 0 };
}

export class ChunkUploader {
  // gl: the renderer's WebGL2 context; reset: forgets the renderer's cached GL state.
  constructor(gl, reset = () => {}) {
    this.gl = gl;
    this.reset = reset;
    this.queue = [];
    this.bytesThisStep = 0;
  }

  // Meshes ({ positions, colors, uvs, normals, indices, … }) with their spheres [x, y, z, r].
  enqueue(meshes, spheres = []) {
    const parts = [];
    const layout = meshes.map((mesh) => {
      const attributes = [];
      for (const [name, source, size, type, normalized] of ATTRIBUTES) {
        if (!mesh[source]) continue;
        const p = part(mesh[source], GL.ARRAY_BUFFER, { name, size, type, normalized });
        attributes.push(p);
        parts.push(p);
      }
      const index = mesh.indices ? part(mesh.indices, GL.ELEMENT_ARRAY_BUFFER, { type: indexType(mesh.indices) }) : null;
      if (index) parts.push(index);
      return { attributes, index };
    });
    const ticket = { kind: 'meshes', parts, layout, spheres, done: false, geometries: null, cancelled: false };
    this.queue.push(ticket);
    return ticket;
  }

  // Bare arrays, each to a buffer of its own; the ticket keeps the buffers.
  enqueueBuffers(arrays) {
    const ticket = { kind: 'buffers', parts: arrays.map((a) => part(a, GL.ARRAY_BUFFER)), done: false, buffers: null, cancelled: false };
    this.queue.push(ticket);
    return ticket;
  }

  get waiting() {
    return this.queue.length;
  }

  // Sends up to `budget` bytes, in calls of at most 1 MiB and whole elements.
  step(budget = FRAME_BYTES) {
    const { gl } = this;
    let left = budget;
    let sent = 0;
    let touched = false;
    // An index buffer bound under the renderer's vertex array would become that array's.
    if (this.queue.length > 0 && left > 0) gl.bindVertexArray?.(null);
    while (this.queue.length > 0 && left > 0) {
      const ticket = this.queue[0];
      if (ticket.parts.some((p) => p.buffer === null)) {
        for (const p of ticket.parts) {
          p.buffer = gl.createBuffer();
          gl.bindBuffer(p.target, p.buffer);
          gl.bufferData(p.target, p.array.byteLength, GL.STATIC_DRAW);
        }
        touched = true;
      }
      for (const p of ticket.parts) {
        const unit = p.array.BYTES_PER_ELEMENT;
        while (p.sent < p.array.byteLength) {
          let bytes = Math.min(CALL_BYTES, left, p.array.byteLength - p.sent);
          bytes -= bytes % unit;
          if (bytes < unit) {
            // At least one element a step, but never past the budget once something was sent.
            if (sent > 0) break;
            bytes = unit;
          }
          gl.bindBuffer(p.target, p.buffer);
          gl.bufferSubData(p.target, p.sent, p.array, p.sent / unit, bytes / unit);
          p.sent += bytes;
          sent += bytes;
          left -= bytes;
          touched = true;
        }
        if (p.sent < p.array.byteLength) break;
      }
      if (ticket.parts.some((p) => p.sent < p.array.byteLength)) break;
      this.queue.shift();
      this.finish(ticket);
    }
    if (touched) this.unbind();
    this.bytesThisStep = sent;
    return sent;
  }

  finish(ticket) {
    ticket.done = true;
    if (ticket.kind === 'buffers') {
      ticket.buffers = ticket.parts.map((p) => p.buffer);
    } else {
      ticket.geometries = ticket.layout.map(({ attributes, index }, i) => {
        const geometry = new THREE.BufferGeometry();
        for (const p of attributes) {
          const { name, size, type, normalized } = p.attribute;
          const unit = p.array.BYTES_PER_ELEMENT;
          geometry.setAttribute(name, new THREE.GLBufferAttribute(p.buffer, type, size, unit, p.array.length / size, normalized));
        }
        if (index) geometry.setIndex(new THREE.GLBufferAttribute(index.buffer, index.attribute.type, 1, index.array.BYTES_PER_ELEMENT, index.array.length));
        const s = ticket.spheres?.[i];
        if (s) geometry.boundingSphere = new THREE.Sphere(new THREE.Vector3(s[0], s[1], s[2]), s[3]);
        geometry.userData.glBuffers = [...attributes, ...(index ? [index] : [])].map((p) => p.buffer);
        return geometry;
      });
    }
    // The source arrays go: only the GPU holds them now.
    for (const p of ticket.parts) p.array = null;
    ticket.parts = [];
    ticket.layout = null;
  }

  unbind() {
    const { gl } = this;
    gl.bindVertexArray?.(null);
    gl.bindBuffer(GL.ARRAY_BUFFER, null);
    gl.bindBuffer(GL.ELEMENT_ARRAY_BUFFER, null);
    this.reset();
  }

  // Takes a ticket out of the queue and deletes what it has on the GPU.
  cancel(ticket) {
    if (!ticket || ticket.cancelled) return;
    ticket.cancelled = true;
    this.queue = this.queue.filter((t) => t !== ticket);
    for (const p of ticket.parts) if (p.buffer) this.gl.deleteBuffer(p.buffer);
    for (const geometry of ticket.geometries ?? []) this.release(geometry);
    for (const buffer of ticket.buffers ?? []) this.gl.deleteBuffer(buffer);
    ticket.parts = [];
  }

  cancelBuffers(ticket) {
    this.cancel(ticket);
  }

  // Deletes an installed geometry's GPU buffers.
  release(geometry) {
    for (const buffer of geometry?.userData?.glBuffers ?? []) this.gl.deleteBuffer(buffer);
    if (geometry?.userData) geometry.userData.glBuffers = [];
    geometry?.dispose();
  }

  cancelAll() {
    for (const ticket of [...this.queue]) this.cancel(ticket);
  }
}
