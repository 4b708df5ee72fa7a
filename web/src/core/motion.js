// The rider's motion preference and the count-up the page's figures share.

export function prefersReducedMotion() {
  return globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches === true;
}

// Counts 0 → 1 over `ms` once started, or stands at 1 when at rest.
export function countUp(ms, onFraction) {
  const clock = () => globalThis.performance?.now?.() ?? Date.now();
  const from = clock();
  let frame = null;
  const tick = () => {
    const f = Math.min(1, (clock() - from) / ms);
    onFraction(1 - (1 - f) ** 3);
    if (f < 1) frame = requestAnimationFrame(tick);
  };
  frame = requestAnimationFrame(tick);
  return () => frame !== null && cancelAnimationFrame(frame);
}
