// The footage's playback engine: the web view's own HLS, the hls.js library, or a plain file.
// An engine: { name, currentHeight(), renew(url), destroy() }.

import { chooseLevel } from './quality.js';
import { UrlResigner } from './urlResigner.js';

export const NO_ENGINE = 'this webview can play neither native HLS nor Media Source Extensions';
const HLS_TYPE = 'application/vnd.apple.mpegurl';

const absolute = (url) => {
  try {
    return new URL(url, globalThis.location?.href).href;
  } catch {
    return String(url);
  }
};

export function isHlsUrl(url) {
  try {
    return new URL(url, globalThis.location?.href ?? 'http://localhost/').pathname.endsWith('.m3u8');
  } catch {
    return String(url).split(/[?#]/)[0].endsWith('.m3u8');
  }
}

export const isAppleWebKit = (agent) => typeof agent === 'string' && agent.includes('AppleWebKit') && !['Chrome', 'Chromium', 'Edg', 'Android'].some((word) => agent.includes(word));

export const isLocalUrl = (url) => {
  const href = absolute(url);
  return href.startsWith('asset:') || href.startsWith('http://asset.localhost/');
};

// facts: { nativeHls, hlsJs, appleWebKit, local }; answers 'native', 'hls.js' or null.
export function chooseEngine({ nativeHls, hlsJs, appleWebKit, local }) {
  if (nativeHls && appleWebKit && !(local && hlsJs)) return 'native';
  if (hlsJs) return 'hls.js';
  if (nativeHls) return 'native';
  return null;
}

// Switches the element's source and keeps its position.
function switchSource(video, url) {
  const at = video.currentTime;
  const playing = !video.paused;
  video.addEventListener(
    'loadedmetadata',
    () => {
      if (at > 0) video.currentTime = at;
      if (playing) video.play()?.catch?.(() => {});
    },
    { once: true },
  );
  video.src = url;
}

function seekAfterMetadata(video, startTime) {
  if (!(startTime > 0)) return;
  video.addEventListener('loadedmetadata', () => (video.currentTime = startTime), { once: true });
}

export function plainEngine({ video, url, startTime }) {
  seekAfterMetadata(video, startTime);
  video.src = url;
  return { name: 'plain', currentHeight: () => null, renew: (fresh) => switchSource(video, fresh), destroy() {} };
}

// The variants of a master playlist: [{ height, url }].
export function readVariants(text, masterUrl) {
  const lines = String(text).split(/\r?\n/).map((line) => line.trim());
  const variants = [];
  for (let i = 0; i < lines.length; i += 1) {
    if (!lines[i].startsWith('#EXT-X-STREAM-INF:')) continue;
    const size = lines[i].match(/RESOLUTION=(\d+)x(\d+)/);
    if (!size) continue;
    const next = lines.slice(i + 1).find((line) => line !== '' && !line.startsWith('#'));
    if (next === undefined) continue;
    variants.push({ height: Number(size[2]), url: new URL(next, absolute(masterUrl)).href });
  }
  return variants;
}

export function nativeEngine({ video, url, quality, startTime, resigner, report, fetch = globalThis.fetch }) {
  let height = null;
  let gone = false;
  seekAfterMetadata(video, startTime);
  const onError = () => report.error(true, `native HLS: media error ${video.error?.code ?? 0}`);
  video.addEventListener('error', onError);
  if (quality === 'auto') video.src = url;
  else {
    (async () => {
      const answer = await fetch(url);
      if (gone) return;
      if (!answer.ok) return report.error(true, `the playlist answered ${answer.status}`);
      const variants = readVariants(await answer.text(), url);
      if (gone) return;
      const chosen = chooseLevel(variants.map((v) => v.height), quality);
      if (chosen === null) video.src = url;
      else {
        height = variants[chosen].height;
        video.src = variants[chosen].url;
      }
    })().catch((error) => !gone && report.error(true, `the playlist could not be read: ${error?.message ?? error}`));
  }
  return {
    name: 'native',
    currentHeight: () => height,
    renew(fresh) {
      const source = video.currentSrc || video.src;
      const before = resigner.current;
      resigner.renew(fresh);
      switchSource(video, source === before || source === absolute(before) ? fresh : resigner.sign(source));
    },
    destroy() {
      gone = true;
      video.removeEventListener('error', onError);
    },
  };
}

export function hlsJsEngine({ Hls, video, url, quality, startTime, resigner, report, setTimer = setTimeout, clearTimer = clearTimeout }) {
  const Base = Hls.DefaultConfig.loader;
  class ResigningLoader extends Base {
    load(context, config, callbacks) {
      context.url = resigner.sign(context.url);
      super.load(context, config, callbacks);
    }
  }
  const hls = new Hls({
    ...(startTime > 0 ? { startPosition: startTime } : {}),
    capLevelToPlayerSize: false,
    loader: ResigningLoader,
  });
  let retry = null;
  hls.on(Hls.Events.MANIFEST_PARSED, (_event, data) => {
    const levels = data?.levels ?? hls.levels ?? [];
    const chosen = chooseLevel(levels.map((level) => level.height), quality);
    if (chosen !== null) hls.currentLevel = chosen;
  });
  hls.on(Hls.Events.ERROR, (_event, data) => {
    const code = data?.response?.code;
    const detail = `${data?.type}: ${data?.details}${code ? ` (HTTP ${code})` : ''}`;
    report.error(data?.fatal === true, detail);
    if (!data?.fatal) return;
    if (data.type === Hls.ErrorTypes.MEDIA_ERROR) hls.recoverMediaError();
    else if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
      if (retry !== null) clearTimer(retry);
      retry = setTimer(() => {
        retry = null;
        hls.startLoad(video.currentTime);
      }, 3000);
    }
  });
  hls.loadSource(url);
  hls.attachMedia(video);
  return {
    name: 'hls.js',
    hls,
    currentHeight: () => hls.levels?.[hls.currentLevel]?.height ?? null,
    renew: (fresh) => resigner.renew(fresh),
    destroy() {
      if (retry !== null) clearTimer(retry);
      hls.destroy();
    },
  };
}

// Starts the engine for the element; loadHls() gives the hls.js class. Answers the engine, or null
// after reporting the fatal failure.
export async function startEngine({ video, url, quality = 'auto', startTime = 0, report, loadHls, agent = globalThis.navigator?.userAgent ?? '', fetch = globalThis.fetch }) {
  const resigner = new UrlResigner(url);
  if (!isHlsUrl(url)) return plainEngine({ video, url, startTime });
  const Hls = await loadHls();
  const facts = {
    nativeHls: video.canPlayType(HLS_TYPE) !== '',
    hlsJs: Hls?.isSupported?.() === true,
    appleWebKit: isAppleWebKit(agent),
    local: isLocalUrl(url),
  };
  const name = chooseEngine(facts);
  if (name === null) {
    report.error(true, NO_ENGINE);
    return null;
  }
  if (name === 'native') return nativeEngine({ video, url, quality, startTime, resigner, report, fetch });
  return hlsJsEngine({ Hls, video, url, quality, startTime, resigner, report });
}
