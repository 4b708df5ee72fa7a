import { describe, expect, it } from 'vitest';
import { acceptVideo, hashRoute, openRoute, routeName } from '../../../src/route-editor/openRoute.js';

const UNHASHED = [{ file_name: 'GX010123.MP4', sha256: '' }, { file_name: 'GX020123.MP4', sha256: '' }];
const HASHED = [{ file_name: 'GX010123.MP4', sha256: 'a'.repeat(64) }, { file_name: 'GX020123.MP4', sha256: 'b'.repeat(64) }];
const recipeWith = (parts, extra = {}) => ({ version: 10, footage: { source: 'GX010123.MP4', parts }, keep: [{ from_s: 0, to_s: 900 }], ...extra });
const PATH = '/data/routes/gx/gx.recipe.json';
const FOOTAGE = { path: '/videos/GX010123.MP4', url: 'asset://localhost/%2Fvideos%2FGX010123.MP4' };
const SECOND = { path: '/videos/GX020123.MP4', url: 'asset://localhost/%2Fvideos%2FGX020123.MP4' };

function eventSource() {
  const handlers = new Set();
  return {
    subscribe(handler) {
      handlers.add(handler);
      return () => handlers.delete(handler);
    },
    emit: (payload) => [...handlers].forEach((h) => h(payload)),
    count: () => handlers.size,
  };
}

// Replies by command name: a value, a function of the arguments, or an Error to reject with.
// A reply of `gate()` stays open until its release.
function fakeCore(replies) {
  const calls = [];
  const events = { newRouteProgress: eventSource(), footageUploadProgress: eventSource() };
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const answer = typeof replies[name] === 'function' ? await replies[name](args) : replies[name];
    if (answer instanceof Error || typeof answer === 'string') throw answer instanceof Error ? answer.message : answer;
    if (answer === undefined) throw `fake core: no reply for ${name}`;
    return structuredClone(answer);
  };
  return { invoke, events, calls, of: (name) => calls.filter((c) => c.name === name) };
}

function gate(value) {
  let release;
  const open = new Promise((r) => (release = r));
  const reply = () => open.then(() => value);
  reply.release = () => release();
  return reply;
}

const project = (extra = {}) => ({ path: PATH, recipe: recipeWith(UNHASHED), footage: FOOTAGE, video: { duration_s: 900 }, hashing: false, route_id: null, ...extra });
const UPLOADED = { done_bytes: 10, total_bytes: 10, uploaded: true, route_id: 'r-7' };

describe('an open route', () => {
  it('fills the hashed parts into every recipe of both stacks, so undo brings none back unhashed', async () => {
    const hashing = gate(recipeWith(HASHED));
    const core = fakeCore({
      load_recipe: project({ hashing: true }),
      video_parts: [FOOTAGE, SECOND],
      hash_route: hashing,
      edit_recipe: ({ recipe, edit }) => ({ ...recipe, thumbnail: edit.at_s }),
      upload_route_footage: UPLOADED,
      save_recipe: ({ recipe }) => recipe,
    });
    const route = await openRoute(PATH, core);
    await route.document.edit({ edit: 'thumbnail', at_s: 1 });
    await route.document.edit({ edit: 'thumbnail', at_s: 2 });
    await route.document.undo();
    core.events.newRouteProgress.emit({ done_bytes: 64, total_bytes: 128 });
    expect(route.hashing).toEqual({ done_bytes: 64, total_bytes: 128 });
    expect([route.hashed, route.uploading]).toEqual([false, false]);
    hashing.release();
    expect(await route.made).toBe(true);
    expect([route.hashed, route.uploading]).toEqual([true, true]);
    const seen = [route.document.recipe];
    await route.document.redo();
    seen.push(route.document.recipe);
    await route.document.undo();
    await route.document.undo();
    seen.push(route.document.recipe);
    expect(seen.map((r) => r.footage.parts)).toEqual([HASHED, HASHED, HASHED]);
    expect(await route.uploaded).toBe(true);
    expect(route.uploading).toBe(false);
    expect(route.routeId).toBe('r-7');
    expect(core.calls.map((c) => c.name).filter((n) => n === 'hash_route' || n === 'upload_route_footage')).toEqual(['hash_route', 'upload_route_footage']);
    expect(core.events.newRouteProgress.count()).toBe(0);
    await route.flush();
    expect(core.of('save_recipe').at(-1).args.recipe.footage.parts).toEqual(HASHED);
  });

  it('shares one hash_route between two callers of the same path', async () => {
    const hashing = gate(recipeWith(HASHED));
    const core = fakeCore({ hash_route: hashing });
    const first = hashRoute(core.invoke, PATH);
    const second = hashRoute(core.invoke, PATH);
    await Promise.resolve();
    hashing.release();
    expect(await first).toEqual(await second);
    expect(core.of('hash_route')).toHaveLength(1);
    await hashRoute(core.invoke, PATH);
    expect(core.of('hash_route')).toHaveLength(2);
  });

  it.each([
    ['an unfinished upload resumes', { done_bytes: 4, total_bytes: 10, uploaded: false, route_id: 'r-7' }, 1, true],
    ['a finished upload does not', UPLOADED, 0, true],
    ['no upload yet starts none', null, 0, false],
  ])('opened without its hashing flag: %s', async (_, progress, uploads, uploaded) => {
    const core = fakeCore({ load_recipe: project(), video_parts: [FOOTAGE], footage_upload_progress: progress, upload_route_footage: UPLOADED });
    const route = await openRoute(PATH, core);
    expect(await route.made).toBe(true);
    expect(await route.uploaded).toBe(uploaded);
    expect(core.of('hash_route')).toHaveLength(0);
    expect(core.of('footage_upload_progress')).toEqual([{ name: 'footage_upload_progress', args: { path: PATH } }]);
    expect(core.of('upload_route_footage')).toHaveLength(uploads);
    expect(route.routeId).toBe(progress === null ? null : 'r-7');
  });

  it.each([
    ['local_build', null, false],
    ['unreachable', 'unreachable', true],
    ['Uploading is unavailable right now. It carries on later.', 'Uploading is unavailable right now. It carries on later.', true],
  ])('an upload failing with %s keeps the error %s', async (failure, error, onServer) => {
    const core = fakeCore({ load_recipe: project({ hashing: true }), video_parts: [FOOTAGE], hash_route: recipeWith(HASHED), upload_route_footage: failure });
    const route = await openRoute(PATH, core);
    expect(await route.uploaded).toBe(false);
    expect(route.uploadError).toBe(error);
    expect(route.onServer).toBe(onServer);
    expect(core.events.footageUploadProgress.count()).toBe(0);
  });

  it('keeps the footage link as the only part when the parts cannot be listed, and none without footage', async () => {
    const listed = await openRoute(PATH, fakeCore({ load_recipe: project(), video_parts: 'reading /videos: Permission denied', footage_upload_progress: null }));
    expect(listed.parts).toEqual([FOOTAGE]);
    const missing = fakeCore({ load_recipe: project({ footage: null, video: null }), footage_upload_progress: null });
    const moved = await openRoute(PATH, missing);
    expect([moved.parts, moved.video]).toEqual([[], null]);
    expect(missing.of('video_parts')).toHaveLength(0);
  });

  it('a hashing failure keeps its text and uploads nothing', async () => {
    const core = fakeCore({ load_recipe: project({ hashing: true }), video_parts: [FOOTAGE], hash_route: 'opening /videos/GX010123.MP4: No such file or directory' });
    const route = await openRoute(PATH, core);
    expect(await route.made).toBe(false);
    expect(route.hashingError).toBe('opening /videos/GX010123.MP4: No such file or directory');
    expect(core.of('upload_route_footage')).toHaveLength(0);
  });
});

describe('a new route from a video', () => {
  it('drafts at once, takes the answered path, saves the edits made meanwhile and hashes', async () => {
    const creating = gate({ path: PATH, route: 'gx010123-2026-12-14', recipe: recipeWith(UNHASHED) });
    const core = fakeCore({
      draft_recipe: recipeWith(UNHASHED),
      new_route: creating,
      hash_route: recipeWith(HASHED),
      upload_route_footage: 'local_build',
      save_recipe: ({ recipe }) => recipe,
    });
    const route = await acceptVideo({ path: FOOTAGE.path, reading: { duration_s: 900 }, parts: [FOOTAGE, SECOND] }, core);
    expect(route.path).toBeNull();
    expect(route.name).toBe('GX010123');
    await route.document.setField('name', '  Lake loop ');
    expect(route.name).toBe('Lake loop');
    creating.release();
    expect(await route.flush()).toBe(true);
    expect(await route.made).toBe(true);
    expect(route.path).toBe(PATH);
    expect(core.of('new_route')[0].args).toEqual({ path: FOOTAGE.path });
    const saves = core.of('save_recipe');
    expect(saves.at(-1).args).toMatchObject({ path: PATH, recipe: { name: '  Lake loop ' } });
    expect(core.of('hash_route')[0].args).toEqual({ path: PATH });
  });

  it('a failing new_route is the hashing error, and the save says why it cannot write', async () => {
    const core = fakeCore({ draft_recipe: recipeWith(UNHASHED), new_route: 'creating /data/routes/gx: Permission denied' });
    const route = await acceptVideo({ path: FOOTAGE.path, reading: {}, parts: [FOOTAGE] }, core);
    expect(await route.made).toBe(false);
    expect(route.hashingError).toBe('creating /data/routes/gx: Permission denied');
    await route.document.setField('name', 'x');
    expect(await route.flush()).toBe(false);
    expect(route.document.reason).toBe('creating /data/routes/gx: Permission denied');
  });
});

describe('the route name', () => {
  it.each([
    [{ name: ' Col ' }, [FOOTAGE], 'Col'],
    [{ name: '   ' }, [{ path: '/v/Ride 1 (Alps).mov' }], 'Ride 1 (Alps)'],
    [{}, [{ path: '/v/.hidden' }], '.hidden'],
    [{}, [], ''],
  ])('%j with %j is "%s"', (recipe, parts, name) => {
    expect(routeName(recipe, parts)).toBe(name);
  });
});
