import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecipeDocument, editLabel, readPlace, trimPlace } from '../../../src/route-editor/recipeDocument.js';

const RECIPE = { version: 10, footage: { parts: [{ file_name: 'GX010123.MP4', sha256: '' }] }, keep: [{ from_s: 0, to_s: 600 }] };

// A core that answers edit_recipe by applying the edit's "mark" and records every call; each
// command can be held open or made to fail.
function fakeCore({ refuse = () => null, saveFails = () => null } = {}) {
  const calls = [];
  const running = {};
  const mostAtOnce = {};
  const held = {};
  const invoke = async (name, args) => {
    calls.push({ name, args: structuredClone(args) });
    running[name] = (running[name] ?? 0) + 1;
    mostAtOnce[name] = Math.max(mostAtOnce[name] ?? 0, running[name]);
    try {
      if (held[name]) await held[name].promise;
      await Promise.resolve();
      if (name === 'edit_recipe') {
        const refusal = refuse(args.edit);
        if (refusal) throw refusal;
        return { ...args.recipe, marks: [...(args.recipe.marks ?? []), args.edit.mark] };
      }
      if (name === 'save_recipe') {
        const failure = saveFails(args);
        if (failure) throw failure;
        return args.recipe;
      }
      throw new Error(`unexpected ${name}`);
    } finally {
      running[name] -= 1;
    }
  };
  return {
    invoke,
    calls,
    of: (name) => calls.filter((c) => c.name === name),
    mostAtOnce: (name) => mostAtOnce[name] ?? 0,
    hold(name) {
      let release;
      held[name] = { promise: new Promise((r) => (release = r)) };
      return () => {
        delete held[name];
        release();
      };
    },
  };
}

const edit = (mark) => ({ edit: 'thumbnail', at_s: mark, mark });
const marks = (doc) => doc.recipe.marks ?? [];

describe('the recipe document', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves five quick edits once, with the last recipe, after 400 ms', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/r/a/a.recipe.json', recipe: RECIPE });
    for (let i = 1; i <= 5; i += 1) {
      doc.edit(edit(i));
      await vi.advanceTimersByTimeAsync(50);
    }
    expect(doc.state).toBe('pending');
    expect(core.of('save_recipe')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(399);
    expect(core.of('save_recipe')).toHaveLength(1);
    expect(core.of('save_recipe')[0].args).toEqual({ path: '/r/a/a.recipe.json', recipe: { ...RECIPE, marks: [1, 2, 3, 4, 5] } });
    expect(doc.state).toBe('saved');
    expect(core.mostAtOnce('edit_recipe')).toBe(1);
  });

  it('runs edits one at a time, each on the recipe the one before produced', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    const release = core.hold('edit_recipe');
    const taken = [doc.edit(edit('a')), doc.edit(edit('b')), doc.edit(edit('c'))];
    await vi.advanceTimersByTimeAsync(0);
    expect(core.of('edit_recipe')).toHaveLength(1);
    release();
    expect(await Promise.all(taken)).toEqual([true, true, true]);
    expect(core.of('edit_recipe').map((c) => c.args.recipe.marks ?? [])).toEqual([[], ['a'], ['a', 'b']]);
    expect(marks(doc)).toEqual(['a', 'b', 'c']);
  });

  it('keeps undo, redo and the recipe through a refused edit, and shows the refusal until the next taken one', async () => {
    const core = fakeCore({ refuse: (e) => (e.mark === 'bad' ? 'the finish is not after the start' : null) });
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    await doc.edit(edit('a'), 'first');
    await doc.edit(edit('b'), 'second');
    await doc.undo();
    const before = { recipe: doc.recipe, history: doc.history };
    expect(await doc.edit(edit('bad'))).toBe(false);
    expect({ recipe: doc.recipe, history: doc.history }).toEqual(before);
    expect(doc.refusal).toBe('the finish is not after the start');
    expect(await doc.redo()).toEqual({ label: 'second', place: null });
    expect(doc.refusal).toBe('the finish is not after the start');
    await doc.edit(edit('c'));
    expect(doc.refusal).toBeNull();
  });

  it('undoes and redoes with the edit label and place, and a new edit after undo empties redo', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    await doc.edit(edit('a'), 'cut 0:10–0:20', trimPlace(10));
    await doc.edit(edit('b'), 'segment Climb', 'segments');
    expect([doc.undoEdit?.label, doc.redoEdit]).toEqual(['segment Climb', null]);
    expect(await doc.undo()).toEqual({ label: 'segment Climb', place: 'segments' });
    expect([doc.undoEdit?.label, doc.redoEdit?.label]).toEqual(['cut 0:10–0:20', 'segment Climb']);
    expect(await doc.undo()).toEqual({ label: 'cut 0:10–0:20', place: 'trim@10.000' });
    expect([doc.undoEdit, doc.redoEdit?.label]).toEqual([null, 'cut 0:10–0:20']);
    expect(await doc.undo()).toBeNull();
    expect(doc.recipe).toEqual(RECIPE);
    expect(await doc.redo()).toEqual({ label: 'cut 0:10–0:20', place: 'trim@10.000' });
    expect(doc.canRedo).toBe(true);
    await doc.edit(edit('c'), 'thumbnail');
    expect(doc.canRedo).toBe(false);
    expect(await doc.redo()).toBeNull();
    expect(marks(doc)).toEqual(['a', 'c']);
    // Processing starts from the recipe as it stands: nothing to step back or forward to.
    await doc.undo();
    await doc.clearHistory();
    expect([doc.canUndo, doc.canRedo, marks(doc)]).toEqual([false, false, ['a']]);
  });

  it.each([
    ['the same name', { ...RECIPE, name: 'Col' }, 'Col', false],
    ['an empty name where there is none', RECIPE, '', false],
    ['an empty description where there is none', RECIPE, '', false, 'description'],
    ['a new name', { ...RECIPE, name: 'Col' }, 'Col du Lac', true],
  ])('setField with %s', async (_, recipe, value, adds, key = 'name') => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe });
    expect(await doc.setField(key, value)).toBe(adds);
    expect(doc.canUndo).toBe(adds);
    expect(doc.state).toBe(adds ? 'pending' : 'saved');
    if (adds) expect(doc.history.past).toHaveLength(1);
    expect(doc.recipe[key] ?? '').toBe(adds ? value : (recipe[key] ?? ''));
    expect(core.of('edit_recipe')).toHaveLength(0);
  });

  it('holds edits made before the route has a path and saves them once it has one', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: null, recipe: RECIPE });
    await doc.edit(edit('a'));
    await doc.setField('name', 'Lakeside');
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.of('save_recipe')).toHaveLength(0);
    const flushed = doc.flush();
    doc.setPath('/routes/gx/gx.recipe.json');
    expect(await flushed).toBe(true);
    expect(core.of('save_recipe').map((c) => [c.args.path, c.args.recipe.name, c.args.recipe.marks])).toEqual([
      ['/routes/gx/gx.recipe.json', 'Lakeside', ['a']],
    ]);
  });

  it('a failed save reads failed with its reason, flush answers false, and retry saves the kept recipe', async () => {
    let fail = true;
    const core = fakeCore({ saveFails: () => (fail ? 'writing /p.recipe.json: No space left on device' : null) });
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    await doc.edit(edit('a'));
    expect(await doc.flush()).toBe(false);
    expect([doc.state, doc.reason]).toEqual(['failed', 'writing /p.recipe.json: No space left on device']);
    fail = false;
    expect(await doc.retry()).toBe(true);
    expect(doc.state).toBe('saved');
    const saves = core.of('save_recipe');
    expect(saves).toHaveLength(2);
    expect(saves[1].args.recipe.marks).toEqual(['a']);
  });

  it('writes one after another and ends saved only when no newer recipe waits', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    const release = core.hold('save_recipe');
    await doc.edit(edit('a'));
    await vi.advanceTimersByTimeAsync(400);
    expect(doc.state).toBe('saving');
    await doc.edit(edit('b'));
    await vi.advanceTimersByTimeAsync(400);
    expect(core.of('save_recipe')).toHaveLength(1);
    release();
    expect(await doc.flush()).toBe(true);
    expect(core.of('save_recipe').map((c) => c.args.recipe.marks)).toEqual([['a'], ['a', 'b']]);
    expect(core.mostAtOnce('save_recipe')).toBe(1);
  });

  it('a route that never gets a path fails its save with the reason', async () => {
    const doc = new RecipeDocument({ invoke: fakeCore().invoke, path: null, recipe: RECIPE });
    await doc.setField('name', 'x');
    doc.pathFailed('creating /routes/x: Permission denied');
    expect(await doc.flush()).toBe(false);
    expect(doc.reason).toBe('creating /routes/x: Permission denied');
  });

  it('map changes every recipe in both stacks', async () => {
    const core = fakeCore();
    const doc = new RecipeDocument({ invoke: core.invoke, path: '/p.recipe.json', recipe: RECIPE });
    await doc.edit(edit('a'));
    await doc.edit(edit('b'));
    await doc.undo();
    await doc.map((r) => ({ ...r, hashed: true }));
    expect(doc.recipe.hashed).toBe(true);
    await doc.redo();
    expect(doc.recipe.hashed).toBe(true);
    await doc.undo();
    await doc.undo();
    expect(doc.recipe).toEqual({ ...RECIPE, hashed: true });
  });
});

describe('edit labels and places', () => {
  it.each([
    [{ edit: 'start', at_s: 65.4 }, 'start at 1:05'],
    [{ edit: 'trim', from_s: 10, to_s: 125 }, 'cut 0:10–2:05'],
    [{ edit: 'lane', key: { at_s: 0, centre_offset_m: 0, width_m: 3.5 } }, 'lane 3.5 m'],
    [{ edit: 'camera_height', height_m: 1.2 }, 'camera height 1.2 m'],
    [{ edit: 'draw_range', key: {} }, 'rider visibility'],
    [{ edit: 'add_profile_edit', profile_edit: { op: 'smooth' } }, 'smooth'],
    [{ edit: 'add_profile_edit', profile_edit: { op: 'straighten' } }, 'straighten'],
    [{ edit: 'remove_boundary', index: 1 }, 'Removed segment Climb', { segments: [{ name: 'Start' }, { name: 'Climb' }] }],
    [{ edit: 'keep_side', side: 'right' }, 'edit'],
  ])('%j reads "%s"', (edit, label, recipe = null) => {
    expect(editLabel(edit, recipe)).toBe(label);
  });

  it('writes trim places with three decimals and reads them back', () => {
    expect(trimPlace(12.3456)).toBe('trim@12.346');
    expect(readPlace('trim@12.346')).toEqual({ page: 'trim', seconds: 12.346 });
    expect(readPlace('segments')).toEqual({ page: 'finish', section: 'segments' });
    expect(readPlace('trim@x')).toBeNull();
  });
});
