// The backend's last setup status and whether GitHub must be connected again. Every screen
// reads them; nothing outside this owner writes them. The answers of the setup and
// configuration commands (each typed as the backend's setup-status view) come here through
// `applySetupAnswer`, and what the page learns about this Mac's GitHub authorisation comes as
// the intents below, each stating the rule by which it raises or clears the reconnection
// request. An answer is applied in the caller's own step after the command, together with what
// the caller changes beside it, so that no redraw shows one without the other.

import { computed, signal, type ReadonlySignal } from '@preact/signals';
import type { SetupStatusView } from '../types';

export function createSetupStatusOwner() {
  const status = signal<SetupStatusView | undefined>(undefined);
  const needed = signal(false);
  const setupStatus: ReadonlySignal<SetupStatusView | undefined> = status;
  const reauthorizationNeeded: ReadonlySignal<boolean> = needed;
  const configured = computed(() => status.value?.configured === true);

  /** Takes the answer of a command that answers the setup status: it replaces the last one. */
  function applySetupAnswer(answer: SetupStatusView) {
    status.value = answer;
  }

  /** The page's load (and every read on focus): the status, and a sign-out the backend
   *  remembers asks a configured project to connect GitHub again, so that a reload does not
   *  bring the account back. */
  function applySetupRead(answer: SetupStatusView) {
    applySetupAnswer(answer);
    if (answer?.githubSignedOut === true && answer.configured) needed.value = true;
  }

  /** Another project is shown: its status, and no request carried over from the one before
   *  (the new project's own failures raise it again). */
  function projectShown(answer: SetupStatusView) {
    applySetupAnswer(answer);
    needed.value = false;
  }

  /** The shown project's account was connected again: the status names the new login, and the
   *  dashboard must not ask for the account once more. */
  function accountConnectedAgain(login: string) {
    const current = status.value;
    if (current) applySetupAnswer({ ...current, githubLogin: login });
    needed.value = false;
  }

  /** The user went to connect GitHub again: the setup card asks for the account now, not the
   *  dashboard. */
  function reconnectionBegun() {
    needed.value = false;
  }

  /** A failure showed that GitHub no longer takes this Mac's authorisation, or the user
   *  switched the account. */
  function authorizationLost() {
    needed.value = true;
  }

  /** GitHub took this Mac's authorisation again: automatic sync was turned on. */
  function authorizationRestored() {
    needed.value = false;
  }

  /** This Mac signed out: a configured project needs the account again; without a project
   *  there is nothing to reconnect. */
  function signedOut() {
    needed.value = configured.value;
  }

  return {
    setupStatus,
    reauthorizationNeeded,
    configured,
    applySetupAnswer,
    applySetupRead,
    projectShown,
    accountConnectedAgain,
    authorizationLost,
    authorizationRestored,
    reconnectionBegun,
    signedOut,
  };
}

export type SetupStatusOwner = ReturnType<typeof createSetupStatusOwner>;
