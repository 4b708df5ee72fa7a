// The GPU memory account: bytes held in buffers, textures (by texture and mip level, 3D and
// compressed ones included) and renderbuffers (× samples), kept by wrapping the context's
// allocation and deletion calls; and the peak of buffers and textures.

// WebGL enums the account reads.
const GL = Object.freeze({
  ARRAY_BUFFER: 0x8892,
  ELEMENT_ARRAY_BUFFER: 0x8893,
  ARRAY_BUFFER_BINDING: 0x8894,
  ELEMENT_ARRAY_BUFFER_BINDING: 0x8895,
  TEXTURE_2D: 0x0de1,
  TEXTURE_3D: 0x806f,
  TEXTURE_2D_ARRAY: 0x8c1a,
  TEXTURE_CUBE_MAP: 0x8513,
  TEXTURE_CUBE_MAP_POSITIVE_X: 0x8515,
  TEXTURE0: 0x84c0,
  UNSIGNED_BYTE: 0x1401,
  UNSIGNED_SHORT: 0x1403,
  UNSIGNED_INT: 0x1405,
  FLOAT: 0x1406,
  HALF_FLOAT: 0x140b,
  HALF_FLOAT_OES: 0x8d61,
  UNSIGNED_INT_24_8: 0x84fa,
  FLOAT_32_UNSIGNED_INT_24_8_REV: 0x8dad,
});

// Bytes per texel of the sized internal formats.
const SIZED = new Map([
  [0x8058, 4], // RGBA8
  [0x8c43, 4], // SRGB8_ALPHA8
  [0x8051, 3], // RGB8
  [0x8c41, 3], // SRGB8
  [0x822b, 2], // RG8
  [0x8229, 1], // R8
  [0x881a, 8], // RGBA16F
  [0x8814, 16], // RGBA32F
  [0x881b, 6], // RGB16F
  [0x8815, 12], // RGB32F
  [0x822f, 4], // RG16F
  [0x8230, 8], // RG32F
  [0x822d, 2], // R16F
  [0x822e, 4], // R32F
  [0x8d62, 2], // RGB565
  [0x8056, 2], // RGBA4
  [0x8057, 2], // RGB5_A1
  [0x8059, 4], // RGB10_A2
  [0x8c3a, 4], // R11F_G11F_B10F
  [0x8c3d, 4], // RGB9_E5
  [0x8232, 1], // R8UI
  [0x8234, 2], // R16UI
  [0x8236, 4], // R32UI
  [0x8d7c, 4], // RGBA8UI
  [0x8d70, 16], // RGBA32UI
  [0x81a5, 2], // DEPTH_COMPONENT16
  [0x81a6, 4], // DEPTH_COMPONENT24
  [0x8cac, 4], // DEPTH_COMPONENT32F
  [0x88f0, 4], // DEPTH24_STENCIL8
  [0x8cad, 8], // DEPTH32F_STENCIL8
  [0x8d48, 1], // STENCIL_INDEX8
]);

// Channels of the unsized formats.
const CHANNELS = new Map([
  [0x1908, 4], // RGBA
  [0x1907, 3], // RGB
  [0x190a, 2], // LUMINANCE_ALPHA
  [0x1909, 1], // LUMINANCE
  [0x1906, 1], // ALPHA
  [0x1903, 1], // RED
  [0x8227, 2], // RG
  [0x1902, 1], // DEPTH_COMPONENT
  [0x84f9, 1], // DEPTH_STENCIL
]);

const TYPE_BYTES = new Map([
  [GL.UNSIGNED_BYTE, 1],
  [0x1400, 1], // BYTE
  [GL.UNSIGNED_SHORT, 2],
  [0x1402, 2], // SHORT
  [GL.UNSIGNED_INT, 4],
  [0x1404, 4], // INT
  [GL.FLOAT, 4],
  [GL.HALF_FLOAT, 2],
  [GL.HALF_FLOAT_OES, 2],
]);
// Types that pack a whole texel.
const PACKED = new Map([
  [0x8033, 2], // UNSIGNED_SHORT_4_4_4_4
  [0x8034, 2], // UNSIGNED_SHORT_5_5_5_1
  [0x8363, 2], // UNSIGNED_SHORT_5_6_5
  [GL.UNSIGNED_INT_24_8, 4],
  [GL.FLOAT_32_UNSIGNED_INT_24_8_REV, 8],
  [0x8368, 4], // UNSIGNED_INT_2_10_10_10_REV
  [0x8c3b, 4], // UNSIGNED_INT_10F_11F_11F_REV
  [0x8c3e, 4], // UNSIGNED_INT_5_9_9_9_REV
]);

export function texelBytes(internalFormat, format, type) {
  if (SIZED.has(internalFormat)) return SIZED.get(internalFormat);
  if (PACKED.has(type)) return PACKED.get(type);
  const channels = CHANNELS.get(format ?? internalFormat) ?? CHANNELS.get(internalFormat) ?? 4;
  return channels * (TYPE_BYTES.get(type) ?? 1);
}

const MB = 1024 * 1024;
const isCubeFace = (target) => target >= GL.TEXTURE_CUBE_MAP_POSITIVE_X && target < GL.TEXTURE_CUBE_MAP_POSITIVE_X + 6;
const bindingTarget = (target) => (isCubeFace(target) ? GL.TEXTURE_CUBE_MAP : target);

// The size of a pixel source (image, canvas, video, bitmap, image data).
function sourceSize(source) {
  const width = source?.videoWidth || source?.naturalWidth || source?.displayWidth || source?.width || 0;
  const height = source?.videoHeight || source?.naturalHeight || source?.displayHeight || source?.height || 0;
  return [width, height];
}

function bufferBytes(data, srcOffset, length) {
  if (typeof data === 'number') return data;
  if (data === null || data === undefined) return 0;
  const per = data.BYTES_PER_ELEMENT ?? 1;
  if (Number.isFinite(length) && length > 0) return length * per;
  return Math.max(0, (data.byteLength ?? 0) - (Number.isFinite(srcOffset) ? srcOffset * per : 0));
}

export class GpuMemoryAccount {
  constructor() {
    this.buffers = new Map();
    this.textures = new Map();
    this.renderbuffers = new Map();
    this.bufferBytes = 0;
    this.textureBytes = 0;
    this.renderbufferBytes = 0;
    this.peakBytes = 0;
  }

  // Geometry and textures, as the peak counts them; renderbuffers are kept apart.
  get totalBytes() {
    return this.bufferBytes + this.textureBytes;
  }

  keepPeak() {
    this.peakBytes = Math.max(this.peakBytes, this.bufferBytes + this.textureBytes);
  }

  setBuffer(buffer, bytes) {
    if (!buffer) return;
    this.bufferBytes += bytes - (this.buffers.get(buffer) ?? 0);
    this.buffers.set(buffer, bytes);
    this.keepPeak();
  }

  dropBuffer(buffer) {
    this.bufferBytes -= this.buffers.get(buffer) ?? 0;
    this.buffers.delete(buffer);
  }

  // One image of a texture: a level of a face (or of the whole texture).
  setTextureLevel(texture, key, bytes) {
    if (!texture) return;
    let levels = this.textures.get(texture);
    if (!levels) this.textures.set(texture, (levels = new Map()));
    this.textureBytes += bytes - (levels.get(key) ?? 0);
    levels.set(key, bytes);
    this.keepPeak();
  }

  textureLevels(texture) {
    return this.textures.get(texture) ?? new Map();
  }

  dropTexture(texture) {
    for (const bytes of this.textureLevels(texture).values()) this.textureBytes -= bytes;
    this.textures.delete(texture);
  }

  setRenderbuffer(renderbuffer, bytes) {
    if (!renderbuffer) return;
    this.renderbufferBytes += bytes - (this.renderbuffers.get(renderbuffer) ?? 0);
    this.renderbuffers.set(renderbuffer, bytes);
  }

  dropRenderbuffer(renderbuffer) {
    this.renderbufferBytes -= this.renderbuffers.get(renderbuffer) ?? 0;
    this.renderbuffers.delete(renderbuffer);
  }

  // In MB: { total, geometry, textures, renderbuffers, peak }.
  megabytes() {
    return { total: this.totalBytes / MB, geometry: this.bufferBytes / MB, textures: this.textureBytes / MB, renderbuffers: this.renderbufferBytes / MB, peak: this.peakBytes / MB };
  }
}

// Wraps the context's allocation and deletion calls so that `account` follows them; answers the
// account. The calls themselves are passed on unchanged.
export function trackGpuMemory(gl, account = new GpuMemoryAccount()) {
  const boundBuffers = new Map();
  const units = new Map();
  let unit = GL.TEXTURE0;
  let renderbuffer = null;
  let elementKnown = true;
  // The images made with texImage or texStorage, by texture: { width, height, depth, texel, faces, layered }.
  const bases = new WeakMap();

  const boundTexture = (target) => units.get(unit)?.get(bindingTarget(target)) ?? null;
  const boundBuffer = (target) => {
    if (target === GL.ELEMENT_ARRAY_BUFFER && !elementKnown) return gl.getParameter(GL.ELEMENT_ARRAY_BUFFER_BINDING);
    return boundBuffers.get(target) ?? null;
  };
  const faceKey = (target, level) => `${isCubeFace(target) ? target - GL.TEXTURE_CUBE_MAP_POSITIVE_X : 0}:${level}`;
  const wrap = (name, after) => {
    const original = gl[name];
    if (typeof original !== 'function') return;
    gl[name] = function wrapped(...args) {
      const result = original.apply(gl, args);
      after(args, result);
      return result;
    };
  };

  wrap('bindBuffer', ([target, buffer]) => {
    boundBuffers.set(target, buffer);
    if (target === GL.ELEMENT_ARRAY_BUFFER) elementKnown = true;
  });
  // A vertex array brings its own index buffer binding.
  wrap('bindVertexArray', () => (elementKnown = false));
  wrap('bufferData', ([target, data, , srcOffset, length]) => account.setBuffer(boundBuffer(target), bufferBytes(data, srcOffset, length)));
  wrap('deleteBuffer', ([buffer]) => {
    account.dropBuffer(buffer);
    for (const [target, bound] of boundBuffers) if (bound === buffer) boundBuffers.delete(target);
  });

  wrap('activeTexture', ([which]) => (unit = which));
  wrap('bindTexture', ([target, texture]) => {
    if (!units.has(unit)) units.set(unit, new Map());
    units.get(unit).set(target, texture);
  });
  wrap('texImage2D', (args) => {
    const [target, level, internalFormat] = args;
    let width;
    let height;
    let format;
    let type;
    if (args.length >= 8) [, , , width, height, , format, type] = args;
    else {
      [, , , format, type] = args;
      [width, height] = sourceSize(args[5]);
    }
    const texture = boundTexture(target);
    const texel = texelBytes(internalFormat, format, type);
    if (level === 0 && texture) bases.set(texture, { width, height, depth: 1, texel, faces: isCubeFace(target) ? 6 : 1, layered: false });
    account.setTextureLevel(texture, faceKey(target, level), width * height * texel);
  });
  wrap('texImage3D', ([target, level, internalFormat, width, height, depth, , format, type]) => {
    const texture = boundTexture(target);
    const texel = texelBytes(internalFormat, format, type);
    if (level === 0 && texture) bases.set(texture, { width, height, depth, texel, faces: 1, layered: target === GL.TEXTURE_2D_ARRAY });
    account.setTextureLevel(texture, `0:${level}`, width * height * depth * texel);
  });
  const storage = (target, levels, internalFormat, width, height, depth, layered) => {
    const texture = boundTexture(target);
    if (!texture) return;
    const texel = texelBytes(internalFormat);
    const faces = target === GL.TEXTURE_CUBE_MAP ? 6 : 1;
    bases.set(texture, { width, height, depth, texel, faces, layered });
    for (let level = 0; level < levels; level += 1) {
      const w = Math.max(1, width >> level);
      const h = Math.max(1, height >> level);
      const d = layered ? depth : Math.max(1, depth >> level);
      for (let face = 0; face < faces; face += 1) account.setTextureLevel(texture, `${face}:${level}`, w * h * d * texel);
    }
  };
  wrap('texStorage2D', ([target, levels, internalFormat, width, height]) => storage(target, levels, internalFormat, width, height, 1, false));
  wrap('texStorage3D', ([target, levels, internalFormat, width, height, depth]) => storage(target, levels, internalFormat, width, height, depth, target === GL.TEXTURE_2D_ARRAY));
  const compressedBytes = (data, imageSizeOrOffset, dataLength) => {
    if (typeof data === 'number') return imageSizeOrOffset;
    return bufferBytes(data, imageSizeOrOffset, dataLength);
  };
  wrap('compressedTexImage2D', ([target, level, , , , , data, offset, length]) => {
    account.setTextureLevel(boundTexture(target), faceKey(target, level), compressedBytes(data, offset, length));
  });
  wrap('compressedTexImage3D', ([target, level, , , , , , data, offset, length]) => {
    account.setTextureLevel(boundTexture(target), `0:${level}`, compressedBytes(data, offset, length));
  });
  // Mipmaps made from level 0 fill the whole chain.
  wrap('generateMipmap', ([target]) => {
    const texture = boundTexture(target);
    const base = texture ? bases.get(texture) : null;
    if (!base) return;
    const top = Math.max(base.width, base.height, base.layered ? 1 : base.depth);
    const levels = Math.floor(Math.log2(Math.max(1, top))) + 1;
    for (let level = 1; level < levels; level += 1) {
      const w = Math.max(1, base.width >> level);
      const h = Math.max(1, base.height >> level);
      const d = base.layered ? base.depth : Math.max(1, base.depth >> level);
      for (let face = 0; face < base.faces; face += 1) account.setTextureLevel(texture, `${face}:${level}`, w * h * d * base.texel);
    }
  });
  wrap('deleteTexture', ([texture]) => {
    account.dropTexture(texture);
    for (const bound of units.values()) for (const [target, t] of bound) if (t === texture) bound.delete(target);
  });

  wrap('bindRenderbuffer', ([, which]) => (renderbuffer = which));
  wrap('renderbufferStorage', ([, internalFormat, width, height]) => account.setRenderbuffer(renderbuffer, width * height * texelBytes(internalFormat)));
  wrap('renderbufferStorageMultisample', ([, samples, internalFormat, width, height]) => account.setRenderbuffer(renderbuffer, width * height * texelBytes(internalFormat) * Math.max(1, samples)));
  wrap('deleteRenderbuffer', ([which]) => {
    account.dropRenderbuffer(which);
    if (renderbuffer === which) renderbuffer = null;
  });
  return account;
}
