// The ride screen's talks with the core: loading the road's world or film, and finishing the ride.

import { invokeCommand, loadWorld as loadWorldBytes, rideFailureFrom } from '../core/bridge.js';
import { translate } from '../core/locale.svelte.js';

export const FILMED_PREFIX = 'filmed/';

export class RideLoadFailure extends Error {
  constructor(sentence, detail) {
    super(sentence);
    this.sentence = sentence;
    this.detail = detail;
  }
}

const hasFilm = (answer) => answer !== null && answer !== undefined && answer !== '' && !(typeof answer === 'object' && Object.keys(answer).length === 0);

// Answers { world: bytes } or { filmed: description }; throws a RideLoadFailure for an empty answer.
export async function loadRoad(route, { draft = false, invoke = invokeCommand, loadWorld = loadWorldBytes, t = translate } = {}) {
  const id = String(route?.id ?? '');
  if (route?.filmed === true && !draft) {
    const server = id.startsWith(FILMED_PREFIX);
    const filmed = server
      ? await invoke('load_server_filmed_route', { route_id: id.slice(FILMED_PREFIX.length) })
      : await invoke('load_filmed_route', { route_id: id });
    if (!hasFilm(filmed)) throw new RideLoadFailure(t('ride.this_road_s_video_can_t'), `load_filmed_route answered nothing for ${id}`);
    return server ? { filmed, server, renew: filmedRenewal(id, invoke) } : { filmed, server };
  }
  const world = draft ? await draftWorld(invoke, id) : await loadWorld(id);
  if (world === null || world === undefined) throw new RideLoadFailure(t('ride.this_road_s_map_isn'), `load_world answered no world for ${id}`);
  return { world };
}

async function draftWorld(invoke, id) {
  const reply = await invoke('load_draft_world', { route_id: id });
  const bytes = reply instanceof ArrayBuffer ? reply : ArrayBuffer.isView(reply) ? reply.buffer : null;
  return bytes !== null && bytes.byteLength > 0 ? bytes : null;
}

// A server film's fresh addresses: the same command again. Catalogue films have none to renew.
export function filmedRenewal(id, invoke = invokeCommand) {
  if (!String(id).startsWith(FILMED_PREFIX)) return undefined;
  return () => invoke('load_server_filmed_route', { route_id: String(id).slice(FILMED_PREFIX.length) });
}

// A failure of any kind as the popup's { sentence, detail }.
export function loadFailureOf(error) {
  if (error instanceof RideLoadFailure) return { sentence: error.sentence, detail: error.detail };
  return rideFailureFrom(error);
}

// The player's detail of a film that would not play; a server film's addresses are not shown:
// every run of non-blanks holding "://" goes, brackets and quotes round it too.
export function playbackFailure(detail, server, t = translate) {
  let text = typeof detail === 'string' ? detail : detail == null ? null : String(detail);
  if (text !== null && server) text = text.replace(/\S*:\/\/\S*/g, '…');
  return { sentence: t('ride.this_road_s_video_can_t'), detail: text };
}

// One finish at a time. state: { finishing, error } (read and written); ride: the ride slice.
export async function finishTheRide(ride, state, { draft = false, invoke = invokeCommand, text = errorTextOf } = {}) {
  if (state.finishing) return false;
  state.finishing = true;
  state.error = null;
  try {
    const reply = await invoke('finish_ride');
    if (draft) ride.leaveDraftRide();
    else {
      ride.finishRide(
        reply?.summary ?? null,
        Array.isArray(reply?.samples) ? reply.samples : [],
        reply?.ride_id ?? null,
        Array.isArray(reply?.blocks) ? reply.blocks : [],
        reply?.ftp_test ?? null,
        reply?.power_bests ?? null,
        Array.isArray(reply?.segment_times) ? reply.segment_times : [],
      );
    }
    return true;
  } catch (error) {
    state.error = text(error);
    return false;
  } finally {
    state.finishing = false;
  }
}

function errorTextOf(error) {
  const failure = rideFailureFrom(error);
  return failure.detail ? `${failure.sentence} (${failure.detail})` : failure.sentence;
}
