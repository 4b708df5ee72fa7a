// What the ride screen's tour says, what it points at, and how long each part stays.

export const TIMINGS = Object.freeze({
  settle_ms: 4000,
  title_ms: 3800,
  titleOut_ms: 800,
  dwell_ms: 5600,
  last_ms: 10000,
});

export const STEPS = Object.freeze([
  { kicker: 'shell.deviceCluster.power', title: 'tour.game.your_watts', body: 'tour.game.how_hard_you_pedal_push', target: 'power', side: 'below' },
  { kicker: 'shell.hub.pace', title: 'tour.game.speed_distance_time', body: 'tour.game.how_fast_how_far_how', target: 'pace', side: 'below' },
  { kicker: 'shell.leaderboards.road', title: 'tour.game.the_gradient', body: 'tour.game.the_slope_ahead_uphill_your', target: 'road', side: 'left' },
  { kicker: 'tour.game.route', title: 'tour.game.where_you_are', body: 'tour.game.your_road_drawn_as_its', target: 'route', side: 'left' },
  { kicker: 'tour.game.company', title: 'tour.game.ride_together', body: 'tour.game.everyone_near_you_tuck_into', target: 'company', side: 'left' },
  { kicker: 'common.menu', title: 'tour.game.devices_picture_sound', body: 'tour.game.devices_graphics_and_sound_without', target: 'menu', side: 'left' },
  { kicker: 'tour.game.your_turn', title: 'tour.game.enjoy_the_ride', body: 'tour.game.that_is_the_whole_screen', target: 'none', side: 'center' },
].map(Object.freeze));

export const TARGET_SELECTORS = Object.freeze({
  power: '[data-tour="power"]',
  pace: '[data-tour="pace"]',
  road: '[data-tour="road"]',
  route: '[data-testid="hud-route-strip"], [data-testid="route-timeline"]',
  company: '[data-testid="hud-riders"]',
  menu: '[data-testid="ride-menu-button"]',
});

const WORLD_NAMES = Object.freeze({
  'berlin-landmarks': 'shell.hub.berlin',
  'paris-seine': 'shell.hub.paris',
  'munich-landmarks': 'shell.hub.munich',
  stallwies: 'tour.game.stallwies',
  arena: 'tour.game.neon_arena',
  'havel-loop': 'tour.game.havel',
  loisach: 'tour.game.loisach',
});

// The name the title card gives the world of a route.
export function worldName(route, t) {
  const key = Object.hasOwn(WORLD_NAMES, route?.id ?? '') ? WORLD_NAMES[route.id] : null;
  if (key !== null) return t(key);
  const name = typeof route?.name === 'string' ? route.name.trim() : '';
  return name === '' ? t('tour.game.the_ride') : name;
}

// Phones and tablets by their user agent; an iPad that calls itself a Macintosh has touch points.
export function touchDevice(nav = globalThis.navigator) {
  const agent = String(nav?.userAgent ?? '');
  if (/iPhone|iPad|iPod|Android/.test(agent)) return true;
  return /Macintosh/.test(agent) && Number(nav?.maxTouchPoints ?? 0) > 1;
}

// "03 / 07"
export function stepLabel(index, count) {
  const two = (n) => String(n).padStart(2, '0');
  return `${two(index + 1)} / ${two(count)}`;
}
