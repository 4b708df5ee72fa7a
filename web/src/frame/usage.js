// The page's usage client: tells the core which view is shown and which settings and rides the
// rider changed and ran, as "report_footfall" reports; the core decides whether anything is sent.

import { fireAndForget, invokeCommand } from '../core/bridge.js';

export const SETTING_QUIET_MS = 1000;
const TITLE = 'Dovozudi';

export function footfallSender(invoke = invokeCommand) {
  return (report) => fireAndForget(() => invoke('report_footfall', { report }));
}

// clock: ms now; visibility: { hidden(), onChange(listener) → stop }; send(report); riding(): a ride runs
// (read by nothing yet: the reports of what happens during a ride come with the ride view).
export function createUsageTracker({ clock = () => Date.now(), visibility, send, riding = () => false, timers = globalThis }) {
  void riding;
  let started = false;
  let screenPath = null;
  let reported = null;
  let unreported = false;
  let lastInputAt = null;
  const surfaces = [];
  const pending = new Map();
  const stops = [];

  const currentUrl = () => surfaces.at(-1)?.name ?? screenPath ?? '/';

  function report(entry) {
    if (!started) return;
    try {
      send({ url: currentUrl(), title: TITLE, ...entry });
    } catch {
      // Usage reports never fail the page.
    }
  }

  function reportView() {
    const url = surfaces.at(-1)?.name ?? screenPath;
    if (!started || url === null || url === reported) return;
    if (visibility?.hidden?.()) {
      unreported = true;
      return;
    }
    reported = url;
    unreported = false;
    report({});
  }

  function flush(setting) {
    const burst = pending.get(setting);
    if (!burst) return;
    pending.delete(setting);
    timers.clearTimeout(burst.timer);
    if (burst.now === burst.was) return;
    const data = { setting };
    if (burst.value !== undefined) data.value = burst.value;
    report({ name: 'setting-changed', data });
  }

  const tracker = {
    start() {
      if (started) return;
      started = true;
      const stop = visibility?.onChange?.(() => {
        if (!visibility.hidden() && unreported) reportView();
      });
      if (typeof stop === 'function') stops.push(stop);
      reportView();
    },
    stop() {
      started = false;
      for (const burst of pending.values()) timers.clearTimeout(burst.timer);
      pending.clear();
      for (const stop of stops.splice(0)) stop();
    },
    // The moment of the last key or pointer press; the reports carry nothing of what was typed.
    listenToInput(doc) {
      const note = () => (lastInputAt = clock());
      doc.addEventListener('keydown', note, true);
      stops.push(() => doc.removeEventListener('keydown', note, true));
    },
    listenToClicks(doc) {
      const note = () => (lastInputAt = clock());
      doc.addEventListener('pointerdown', note, true);
      stops.push(() => doc.removeEventListener('pointerdown', note, true));
    },
    lastInputAt: () => lastInputAt,
    show(path) {
      screenPath = path;
      reportView();
    },
    // A view that names itself while shown; answers { rename(name), remove() }.
    surface(name) {
      const entry = { name };
      surfaces.push(entry);
      reportView();
      return {
        rename(next) {
          entry.name = next;
          reportView();
        },
        remove() {
          const at = surfaces.indexOf(entry);
          if (at !== -1) surfaces.splice(at, 1);
          reported = null;
          reportView();
        },
      };
    },
    quitting() {
      for (const setting of [...pending.keys()]) flush(setting);
    },
    rideStarted({ road, kind, ftpTest, trainer, gears }) {
      report({ name: 'ride-started', data: { road, kind, ftp_test: ftpTest === true, trainer, gears } });
    },
    rideEnded(how, minutes) {
      const data = { how };
      if (typeof minutes === 'number' && Number.isFinite(minutes)) data.minutes = minutes;
      report({ name: 'ride-ended', data });
    },
    settingsChanged(changes) {
      for (const change of Array.isArray(changes) ? changes : []) {
        if (typeof change?.setting !== 'string') continue;
        const burst = pending.get(change.setting) ?? { was: change.was };
        timers.clearTimeout(burst.timer);
        burst.now = change.now;
        burst.value = change.value;
        burst.timer = timers.setTimeout(() => flush(change.setting), SETTING_QUIET_MS);
        pending.set(change.setting, burst);
      }
    },
  };
  return tracker;
}

export function documentVisibility(doc = globalThis.document) {
  return {
    hidden: () => doc.visibilityState === 'hidden',
    onChange(listener) {
      doc.addEventListener('visibilitychange', listener);
      return () => doc.removeEventListener('visibilitychange', listener);
    },
  };
}
