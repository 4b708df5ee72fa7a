import { describe, expect, it, vi } from 'vitest';

describe("the route editor's chunk", () => {
  it('is fetched once, and fetched again only after a failure', async () => {
    vi.resetModules();
    const { loadRouteEditor } = await import('../../../src/frame/routeEditorChunk.js');
    const failing = vi.fn(() => Promise.reject(new Error('Failed to fetch dynamically imported module')));
    expect(await loadRouteEditor(failing)).toBeNull();
    const module = { RouteEditor: 'editor' };
    const load = vi.fn(() => Promise.resolve(module));
    const [a, b] = await Promise.all([loadRouteEditor(load), loadRouteEditor(load)]);
    expect([a, b, await loadRouteEditor(load)]).toEqual([module, module, module]);
    expect([failing.mock.calls.length, load.mock.calls.length]).toEqual([1, 1]);
  });
});
