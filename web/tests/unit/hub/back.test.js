import { describe, expect, it, vi } from 'vitest';
import { goBack } from '../../../src/hub/back.js';

// A room container whose back controls are fake elements: visible or not, clicked or not.
function room(controls) {
  const elements = controls.map(([name, visible]) => ({ name, getClientRects: () => (visible ? [{}] : []), click: vi.fn() }));
  return { elements, container: { querySelectorAll: () => elements } };
}

describe('goBack', () => {
  it('lets a closer that handles the request keep the room', () => {
    const { elements, container } = room([['chip', true]]);
    goBack({ close: () => true }, container);
    expect(elements[0].click).not.toHaveBeenCalled();
  });

  it('a closer answering false still goes back, through the first visible control', () => {
    const { elements, container } = room([['hidden', false], ['chip', true], ['later', true]]);
    const close = vi.fn(() => false);
    goBack({ close }, container);
    expect(close).toHaveBeenCalledTimes(1);
    expect(elements.map((e) => e.click.mock.calls.length)).toEqual([0, 1, 0]);
  });

  it('does nothing without a visible control or a container', () => {
    const { elements, container } = room([['hidden', false]]);
    goBack({ close: null }, container);
    goBack({ close: null }, null);
    expect(elements[0].click).not.toHaveBeenCalled();
  });
});
