// Where rooms fire the page's celebration (a level-up, a reveal): the frame's celebration canvas
// listens here, so a room asks for one without knowing who draws it.

const listeners = new Set();

// kind: "level-up" or "reveal". Answers whether anyone drew it.
export function celebrate(kind = 'level-up') {
  for (const listener of listeners) listener(kind);
  return listeners.size > 0;
}

// Answers the function that stops listening.
export function onCelebration(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
