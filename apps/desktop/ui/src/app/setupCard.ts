// What the setup card's steps share with the rest of the page: the card's error line, the
// GitHub connection's phase and generation, and whether the card is open to add a project or to
// connect the shown one again. The connection, repository, usage and entry steps and the status
// read change them, each through the one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';

export type ConnectionPhase =
  | 'idle'
  | 'checking_storage'
  | 'opening_github'
  | 'waiting_github'
  | 'cancelling';

export function createSetupCardState() {
  const setupErrorText = signal('');
  const connectionPhase = signal<ConnectionPhase>('idle');
  const connectionGeneration = signal(0);
  const addingProject = signal(false);
  const reconnectingProject = signal(false);
  return {
    setupErrorText: setupErrorText as ReadonlySignal<string>,
    connectionPhase: connectionPhase as ReadonlySignal<ConnectionPhase>,
    connectionGeneration: connectionGeneration as ReadonlySignal<number>,
    addingProject: addingProject as ReadonlySignal<boolean>,
    reconnectingProject: reconnectingProject as ReadonlySignal<boolean>,
    setSetupErrorText(text: string) {
      setupErrorText.value = text;
    },
    setConnectionPhase(phase: ConnectionPhase) {
      connectionPhase.value = phase;
    },
    /** A new generation: every connection step of an older one stops, changing nothing. */
    takeConnectionGeneration(): number {
      connectionGeneration.value += 1;
      return connectionGeneration.value;
    },
    setAddingProject(adding: boolean) {
      addingProject.value = adding;
    },
    setReconnectingProject(reconnecting: boolean) {
      reconnectingProject.value = reconnecting;
    },
  };
}
