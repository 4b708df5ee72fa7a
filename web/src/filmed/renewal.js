// Fresh addresses for a server film before its signed ones expire.

export const RENEWAL_RETRY_MS = 30000;

// renew: () => Promise<ServerRouteVideo>; apply(video) takes the fresh one.
export function startRenewal({ renewInS, renew, apply, setTimer = setTimeout, clearTimer = clearTimeout }) {
  let timer = null;
  let stopped = false;
  const schedule = (ms) => {
    if (!stopped) timer = setTimer(attempt, ms);
  };
  async function attempt() {
    timer = null;
    let fresh;
    try {
      fresh = await renew();
    } catch {
      fresh = null;
    }
    if (stopped) return;
    if (fresh === null || fresh === undefined || typeof fresh !== 'object' || typeof fresh.video_url !== 'string') {
      schedule(RENEWAL_RETRY_MS);
      return;
    }
    apply(fresh);
    if (Number.isFinite(fresh.renew_in_s) && fresh.renew_in_s >= 0) schedule(fresh.renew_in_s * 1000);
  }
  if (typeof renew === 'function' && Number.isFinite(renewInS) && renewInS >= 0) schedule(renewInS * 1000);
  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimer(timer);
      timer = null;
    },
  };
}
