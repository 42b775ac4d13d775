// What the setup card's steps share with the rest of the page: the card's error line, the
// GitHub connection's phase and generation, and whether the card is open to add a project or to
// connect the shown one again. The connection, repository, usage and entry steps and the status
// read change them, each through the one setter here.

import { ownedSignal } from './ownedSignal';

export type ConnectionPhase =
  | 'idle'
  | 'checking_storage'
  | 'opening_github'
  | 'waiting_github'
  | 'cancelling';

export function createSetupCardState() {
  const [setupErrorText, setSetupErrorText] = ownedSignal('');
  const [connectionPhase, setConnectionPhase] = ownedSignal<ConnectionPhase>('idle');
  const [connectionGeneration, setConnectionGeneration] = ownedSignal(0);
  const [addingProject, setAddingProject] = ownedSignal(false);
  const [reconnectingProject, setReconnectingProject] = ownedSignal(false);
  return {
    setupErrorText,
    connectionPhase,
    connectionGeneration,
    addingProject,
    reconnectingProject,
    setSetupErrorText,
    setConnectionPhase,
    /** A new generation: every connection step of an older one stops, changing nothing. */
    takeConnectionGeneration(): number {
      setConnectionGeneration(connectionGeneration.value + 1);
      return connectionGeneration.value;
    },
    setAddingProject,
    setReconnectingProject,
  };
}
