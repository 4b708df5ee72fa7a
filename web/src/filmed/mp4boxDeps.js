// Over mp4box.js, loaded only when a view needs it: the MP4 demultiplexer of the layers video and
// the fragmenter of the route editor's parts.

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

// A fragmenter of a plain (non-fragmented) MP4's video track for Media Source Extensions: reads the
// movie header from appended pieces of the file, then writes the initialisation segment holding
// the video track alone and, from the samples' bytes, media segments of moof and mdat.
export async function createMp4Fragmenter() {
  const { createFile, MP4BoxBuffer } = await import('mp4box');
  const file = createFile();
  const state = { ready: false, failed: false };
  file.onReady = () => (state.ready = true);
  file.onError = () => (state.failed = true);
  let trak = null;
  return {
    // Answers the file offset the header reading wants next.
    append(bytes, at) {
      try {
        return file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes, at));
      } catch {
        state.failed = true;
        return undefined;
      }
    },
    get ready() {
      return state.ready;
    },
    get failed() {
      return state.failed;
    },
    // { codec, duration_s, samples: [{ offset, size, cts, duration, timescale, is_sync }] } or null.
    video() {
      const track = file.getInfo()?.videoTracks?.[0];
      trak = track ? file.getTrackById(track.id) : null;
      if (!trak?.samples?.length) return null;
      const samples = trak.samples.map((s) => ({ offset: s.offset, size: s.size, cts: s.cts, duration: s.duration, timescale: s.timescale, is_sync: s.is_sync === true }));
      return { codec: track.codec, duration_s: track.duration / track.timescale, samples };
    },
    init() {
      file.setSegmentOptions(trak.tkhd.track_id, null, { nbSamples: trak.samples.length });
      return file.initializeSegmentation().buffer;
    },
    // The samples first … last as one fragment; bytes(index) gives a sample's own ArrayBuffer.
    fragment(first, last, bytes) {
      for (let i = first; i <= last; i += 1) {
        const sample = trak.samples[i];
        sample.data = new Uint8Array(bytes(i));
        sample.alreadyRead = sample.size;
      }
      try {
        return file.createFragment(trak.tkhd.track_id, first, last).buffer;
      } finally {
        for (let i = first; i <= last; i += 1) file.releaseSample(trak, i);
      }
    },
  };
}
