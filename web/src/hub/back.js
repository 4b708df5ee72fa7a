// The rooms' back rule: a room's own closer first, then the room's visible back control.

const BACK_CONTROL = ':scope > .back, [data-room-back]';

function visible(element) {
  return element.getClientRects().length > 0;
}

export function goBack(roomBack, container) {
  const close = roomBack?.close;
  if (typeof close === 'function' && close() === true) return;
  if (!container) return;
  const control = [...container.querySelectorAll(BACK_CONTROL)].find(visible);
  control?.click();
}
