// Focus for the control a dialog names as the one to start on.
export function focusOnMount(node) {
  queueMicrotask(() => node.focus());
}
