// The page's start before the root component: the display controller, the context-menu rule,
// the first-launch graphics seed from the machine's signals, and the launch itself.

import { fallbackPick, pickOf } from './graphics.js';

export const INTERFACE_SCALE = Object.freeze({ small: 0.6, medium: 0.72, large: 0.85 });

let pageDisplay = null;

// The page's one display controller, for the settings screen's interface size.
export function currentDisplay() {
  return pageDisplay;
}

export function setCurrentDisplay(display) {
  pageDisplay = display;
}

// The interface size in use and how much larger than the CSS pixel grid the page is drawn.
export function createDisplayController({ size, root, matchMedia, target }) {
  let current = Object.hasOwn(INTERFACE_SCALE, size) ? size : 'medium';
  const apply = () => root.style.setProperty('--interface-size', String(INTERFACE_SCALE[current]));
  apply();
  const portrait = matchMedia?.('(orientation: portrait)');
  portrait?.addEventListener?.('change', apply);
  return {
    get size() {
      return current;
    },
    drawnLarger: () => 1,
    resize(next) {
      if (!Object.hasOwn(INTERFACE_SCALE, next)) return;
      current = next;
      apply();
      target.dispatchEvent(new Event('dovozudi:insets'));
    },
  };
}

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);

export function isTextField(element) {
  if (element === null || typeof element !== 'object') return false;
  const tag = typeof element.tagName === 'string' ? element.tagName.toLowerCase() : '';
  if (tag === 'textarea') return true;
  if (tag === 'input') return TEXT_INPUT_TYPES.has(String(element.type).toLowerCase());
  return element.isContentEditable === true;
}

// The web view's own menu appears only where text can be edited.
export function installContextMenuGuard(win) {
  const guard = (event) => {
    if (!isTextField(event.target)) event.preventDefault();
  };
  win.addEventListener('contextmenu', guard);
  return () => win.removeEventListener('contextmenu', guard);
}

// Normalised renderer names, tried in this order; the first match gives the machine's tier.
export const GPU_TIERS = Object.freeze([
  [/\bapple m\d+ (pro|max|ultra)\b/, 'strong'],
  [/\brtx\b/, 'strong'],
  [/\brx (6[6-9]\d\d|[7-9]\d{3})\b/, 'strong'],
  [/\barc a[5-9]\d\d\b/, 'strong'],
  [/\bapple m\d+\b/, 'mid'],
  [/\biris xe\b/, 'mid'],
  [/\barc a3\d\d\b/, 'mid'],
  [/\badreno x\d/, 'mid'],
  [/\bradeon\b.*\bvega\b|\bvega \d+\b/, 'mid'],
  [/\bradeon \d{3}m\b/, 'mid'],
  [/\bradeon graphics\b/, 'mid'],
  [/\bgtx (9\d\d|1[0-6]\d\d)\b/, 'mid'],
  [/\bmx ?\d{3}\b/, 'mid'],
  [/\bu?hd graphics\b/, 'weak'],
  [/\biris\b/, 'weak'],
  [/\badreno\b/, 'weak'],
  [/\bmali\b/, 'weak'],
  [/\bpowervr\b/, 'weak'],
  [/\bswiftshader\b/, 'weak'],
  [/\bllvmpipe\b/, 'weak'],
  [/\bmicrosoft basic render driver\b/, 'weak'],
]);

export function normaliseGpuName(name) {
  return name
    .toLowerCase()
    .replace(/\((r|tm)\)/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
}

export function gpuTier(name) {
  const normalised = normaliseGpuName(name);
  return GPU_TIERS.find(([pattern]) => pattern.test(normalised))?.[1] ?? 'unknown';
}

const known = (n) => typeof n === 'number' && Number.isFinite(n) && n > 0;

// cpuPainting: the core's word that nothing but the processor draws (the web view masks the
// renderer's name, so a software renderer is not seen by name there).
export function machineTier({ gpu, cores, memoryGb, mobile, cpuPainting }) {
  if (mobile || cpuPainting === true || (known(cores) && cores <= 4) || (known(memoryGb) && memoryGb <= 4)) return 'weak';
  if (typeof gpu !== 'string') return 'unknown';
  return gpuTier(gpu);
}

const TIER_PICKS = Object.freeze({
  weak: ['light', '75'],
  mid: ['balanced', '100'],
  unknown: ['balanced', '100'],
  strong: ['best', '100'],
});

export function seedForTier(tier, mobile = false) {
  const [preset, resolution] = TIER_PICKS[tier] ?? TIER_PICKS.unknown;
  return pickOf(preset, resolution, mobile);
}

// The WebGL renderer's name, or null where the page has no WebGL.
export function rendererName(canvas) {
  const gl = canvas.getContext('webgl2') ?? canvas.getContext('webgl');
  if (!gl) return null;
  try {
    const info = gl.getExtension('WEBGL_debug_renderer_info');
    const name = info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER);
    return typeof name === 'string' && name.trim() !== '' ? name : null;
  } finally {
    gl.getExtension('WEBGL_lose_context')?.loseContext();
  }
}

// What the page can tell about its machine by itself.
export function readPageSignals({ doc = globalThis.document, nav = globalThis.navigator, mobile = false } = {}) {
  return {
    gpu: rendererName(doc.createElement('canvas')),
    cores: nav?.hardwareConcurrency ?? null,
    memoryGb: nav?.deviceMemory ?? null,
    mobile,
  };
}

function askWithin(askApp, timeoutMs) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve(null), timeoutMs);
  });
  const asked = new Promise((resolve) => resolve(askApp())).catch(() => null);
  return Promise.race([asked, late]).finally(() => clearTimeout(timer));
}

// The graphics a first launch starts with; never fails.
export async function firstLaunchGraphics({
  askApp,
  deviceMobile = false,
  timeoutMs = 1000,
  pageSignals = () => readPageSignals({ mobile: deviceMobile }),
}) {
  try {
    const signals = { ...pageSignals() };
    const reply = await askWithin(askApp, timeoutMs);
    if (reply !== null && typeof reply === 'object') {
      if (typeof reply.gpu === 'string' && reply.gpu.trim() !== '') signals.gpu = reply.gpu;
      if (known(reply.memory_gb)) signals.memoryGb = reply.memory_gb;
      if (reply.cpu_painting === true) signals.cpuPainting = true;
    }
    return seedForTier(machineTier(signals), deviceMobile || signals.mobile === true);
  } catch {
    return fallbackPick(deviceMobile);
  }
}

// Mounts the page, with a graphics seed only when nothing usable is stored yet.
export async function launch({ hasStoredSettings, firstLaunch, mount }) {
  if (hasStoredSettings()) return mount(undefined);
  let seed;
  try {
    seed = await firstLaunch();
  } catch {
    seed = undefined;
  }
  return mount(seed);
}
