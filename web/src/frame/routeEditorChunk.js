// The route editor's chunk, fetched at most once; a failed fetch may be tried again later.

let loading = null;

export function loadRouteEditor(load = () => import('../route-editor/index.js')) {
  loading ??= load().catch(() => {
    loading = null;
    return null;
  });
  return loading;
}
