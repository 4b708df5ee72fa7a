// The tour as the ride screen holds it: its chunk is fetched at the first lifted or show, and a
// chunk that fails to load leaves no tour and no error.

export function lazyTour(display, store, touch, load = () => import('./index.js')) {
  let mounted = null;
  let loading = null;
  let destroyed = false;

  function ready() {
    loading ??= load().then(
      (module) => {
        if (destroyed) return null;
        mounted = module.mountGameTour(display, store, touch);
        return mounted;
      },
      () => null,
    );
    return loading;
  }

  return Object.freeze({
    lifted(route) {
      return ready().then((tour) => tour?.lifted(route));
    },
    show(route) {
      return ready().then((tour) => tour?.show(route));
    },
    destroy() {
      destroyed = true;
      mounted?.destroy();
      mounted = null;
    },
    get mounted() {
      return mounted;
    },
  });
}
