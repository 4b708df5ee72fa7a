// The MP4 demultiplexer of the layers video over mp4box.js, loaded only when a view needs it.

export async function createMp4Demuxer() {
  const { createFile, DataStream, Endianness, MP4BoxBuffer } = await import('mp4box');
  const file = createFile();
  const state = { ready: false, failed: false };
  file.onReady = () => (state.ready = true);
  file.onError = () => (state.failed = true);
  return {
    append(bytes, at) {
      try {
        file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes, at));
      } catch {
        state.failed = true;
      }
    },
    get ready() {
      return state.ready;
    },
    get failed() {
      return state.failed;
    },
    movie() {
      const track = file.getInfo()?.videoTracks?.[0];
      if (!track) return null;
      const trak = file.getTrackById(track.id);
      const entry = trak?.mdia?.minf?.stbl?.stsd?.entries?.[0];
      const box = entry?.avcC ?? entry?.hvcC;
      if (!entry || !box) return null;
      const stream = new DataStream(undefined, 0, Endianness.BIG_ENDIAN);
      box.write(stream);
      return {
        codec: track.codec,
        codedWidth: entry.width,
        codedHeight: entry.height,
        description: new Uint8Array(stream.buffer, 8),
        samples: trak.samples ?? [],
      };
    },
  };
}
