// The arrow keys of the composite widgets: a radio group and a tab list are one Tab stop,
// and the arrows move within them, choosing what they reach.

const forward = new Set(['ArrowRight', 'ArrowDown']);
const backward = new Set(['ArrowLeft', 'ArrowUp']);

/** For the keydown of a group whose members match `selector`: moves the focus to the next,
 *  previous, first or last member that is enabled (wrapping around) and presses it. */
export function moveWithinGroup(event: KeyboardEvent, selector: string): void {
  const key = event.key;
  if (!forward.has(key) && !backward.has(key) && key !== 'Home' && key !== 'End') return;
  const group = event.currentTarget as HTMLElement;
  const members = [...group.querySelectorAll<HTMLButtonElement>(selector)].filter((member) => !member.disabled);
  if (members.length === 0) return;
  const current = members.indexOf(document.activeElement as HTMLButtonElement);
  let next: number;
  if (key === 'Home') next = 0;
  else if (key === 'End') next = members.length - 1;
  else if (current < 0) next = 0;
  else next = (current + (forward.has(key) ? 1 : -1) + members.length) % members.length;
  event.preventDefault();
  members[next].focus();
  if (next !== current) members[next].click();
}
