// The ride menu's state: it changes only through the events of `nextMenu`, so the screen's keys,
// buttons and pointer presses all agree on what Escape or a press outside does.

export const MENU_PANES = Object.freeze(['main', 'devices', 'graphics', 'sound']);

export const MENU_CLOSED = Object.freeze({
  open: false,
  pane: 'main',
  heartRateSearchOpen: false,
  shifterSearchOpen: false,
  endConfirming: false,
});

const OPENED = Object.freeze({ ...MENU_CLOSED, open: true });

const onPane = (state, pane) => ({ ...state, pane, heartRateSearchOpen: false, shifterSearchOpen: false, endConfirming: false });

function escape(state, { loading = false, repeat = false, modifier = false }) {
  if (loading || repeat || modifier) return state;
  if (state.heartRateSearchOpen) return { ...state, heartRateSearchOpen: false };
  if (state.shifterSearchOpen) return { ...state, shifterSearchOpen: false };
  if (state.endConfirming) return { ...state, endConfirming: false };
  if (state.open && state.pane !== 'main') return { ...state, pane: 'main' };
  return state.open ? MENU_CLOSED : OPENED;
}

// event: { type, pane } for choose_pane; { type: 'escape', loading, repeat, modifier }.
export function nextMenu(state, event) {
  switch (event?.type) {
    case 'escape':
      return escape(state, event);
    case 'toggle_button':
      return state.open ? MENU_CLOSED : OPENED;
    case 'choose_pane':
      return MENU_PANES.includes(event.pane) ? onPane(state, event.pane) : state;
    case 'back':
      return onPane(state, 'main');
    case 'open_heart_rate_search':
      return { ...state, heartRateSearchOpen: true, shifterSearchOpen: false };
    case 'close_heart_rate_search':
      return { ...state, heartRateSearchOpen: false };
    case 'open_shifter_search':
      return { ...state, shifterSearchOpen: true, heartRateSearchOpen: false };
    case 'close_shifter_search':
      return { ...state, shifterSearchOpen: false };
    case 'request_end':
      return { ...state, endConfirming: true };
    case 'keep_riding':
      return { ...state, endConfirming: false };
    case 'outside_press':
      return state.open ? MENU_CLOSED : state;
    default:
      return state;
  }
}
