// The safe-area variables every screen keeps its controls inside, read from a host that reports
// its insets; without such a host the stylesheet's env() defaults stand.

const SIDES = Object.freeze(['top', 'right', 'bottom', 'left']);

// The host's reading in CSS pixels, or null when it is unusable.
export function readInsets(host, drawnLarger = () => 1) {
  let reading;
  try {
    reading = JSON.parse(host.read());
  } catch {
    return null;
  }
  if (reading === null || typeof reading !== 'object') return null;
  const { density } = reading;
  if (typeof density !== 'number' || !Number.isFinite(density) || density <= 0) return null;
  if (!SIDES.every((side) => typeof reading[side] === 'number' && Number.isFinite(reading[side]))) return null;
  const factor = drawnLarger();
  return Object.fromEntries(SIDES.map((side) => [side, reading[side] / density / factor]));
}

// Installs the variables and keeps them current; answers the function that removes the listeners.
export function applySafeAreaInsets(win, drawnLarger = () => 1) {
  const host = win.DovozudiInsets;
  if (host === null || typeof host !== 'object' || typeof host.read !== 'function') return () => {};
  const root = win.document.documentElement;
  const apply = () => {
    const insets = readInsets(host, drawnLarger);
    if (insets === null) return;
    for (const side of SIDES) root.style.setProperty(`--safe-${side}`, `${insets[side]}px`);
  };
  apply();
  win.addEventListener('resize', apply);
  win.addEventListener('dovozudi:insets', apply);
  return () => {
    win.removeEventListener('resize', apply);
    win.removeEventListener('dovozudi:insets', apply);
  };
}
