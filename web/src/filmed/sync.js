// Keeping the footage on the rider's distance: at each live snapshot, what the video should do.

export const SYNC = Object.freeze({
  seekBeyondS: 1,
  pauseBelowMs: 0.1,
  lowestFilmerMs: 0.5,
  lagGain: 0.25,
  lagLimit: 0.2,
  lowestRate: 0.0625,
  highestRate: 4,
  rateStep: 0.005,
});

const clamp = (v, low, high) => Math.min(high, Math.max(low, v));

// snapshot: { self_id, riders }; timeline: a camera timeline; video: { shown, rate, paused, ended, hasMetadata }.
// Answers null (nothing to do) or { seekTo (a time or null), pause, rate (a rate to set or null), play }.
export function syncStep(snapshot, timeline, video) {
  const riders = Array.isArray(snapshot?.riders) ? snapshot.riders : [];
  const self = riders.find((rider) => rider?.id === snapshot?.self_id);
  if (!self || !video?.hasMetadata) return null;
  const target = timeline.targetTime(Number(self.distance_m) || 0);
  const off = target - video.shown;
  const seekTo = Math.abs(off) > SYNC.seekBeyondS ? target : null;
  const speed = Number(self.speed_ms) || 0;
  if (speed < SYNC.pauseBelowMs) return { seekTo, pause: true, rate: null, play: false };
  let rate = speed / Math.max(timeline.filmerSpeedAt(target), SYNC.lowestFilmerMs);
  if (seekTo === null) rate *= 1 + clamp(SYNC.lagGain * off, -SYNC.lagLimit, SYNC.lagLimit);
  rate = clamp(rate, SYNC.lowestRate, SYNC.highestRate);
  return {
    seekTo,
    pause: false,
    rate: Math.abs(rate - video.rate) > SYNC.rateStep ? rate : null,
    play: video.paused === true && video.ended !== true,
  };
}
