// The ways into and out of the setup card, from the rail, the dashboard and the card itself:
// adding a project, cancelling it, connecting GitHub again for the shown project; and the
// account actions the card's account line shares with the rail's account menu, switching
// the account and signing out.

import { failureText, fallbackText } from '../../lib/errorText';
import { addProjectFailureText, signedOutText } from '../../lib/setupText';
import type { Environment } from '../environment';
import type { AppState, RailState } from '../state';
import type { ConnectionActions } from './connection';
import {
  clearAccount,
  clearConfirmations,
  clearCreationForm,
  clearFolders,
  clearRepositoryAids,
  clearSelection,
  noNotice,
  type SetupState,
} from './state';

export function createSetupActions({
  state,
  setup,
  rail,
  env,
  connectionActions,
}: {
  state: AppState;
  setup: SetupState;
  rail: RailState;
  env: Environment;
  connectionActions: Pick<
    ConnectionActions,
    | 'takeGeneration'
    | 'isCurrent'
    | 'cancelConnectionQuietly'
    | 'clearHeldAuthorization'
    | 'applyConnectedAccount'
    | 'connectGitHub'
  >;
}) {
  const invoke = env.invoke;

  async function beginAddProject() {
    if (state.addingProject.value || rail.switchingProjectId.value || state.readmeEditing.value) {
      return;
    }
    const generation = connectionActions.takeGeneration();
    connectionActions.clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    clearAccount(setup);
    clearRepositoryAids(setup);
    clearFolders(setup);
    clearConfirmations(setup);
    setup.localDirectorySync.value = false;
    setup.joinMode.value = 'join';
    state.setSetupErrorText('');
    state.setDestinationErrorText('');
    setup.storageReady.value = false;
    state.setReconnectingProject(false);
    state.setAddingProject(true);
    state.setConnectionPhase('checking_storage');
    await connectionActions.cancelConnectionQuietly();
    if (!connectionActions.isCurrent(generation)) return;
    try {
      const answer = await invoke('resume_github_connection');
      if (!connectionActions.isCurrent(generation)) return;
      if (!connectionActions.applyConnectedAccount(answer)) throw 'github_connection_failed';
    } catch (failure) {
      if (!connectionActions.isCurrent(generation)) return;
      state.setConnectionPhase('idle');
      setup.storageReady.value = false;
      state.setSetupErrorText(addProjectFailureText(failureText(failure)));
    }
  }

  function cancelAddProject() {
    const generation = connectionActions.takeGeneration();
    state.setAddingProject(false);
    state.setSetupErrorText('');
    setup.devicePrompt.value = undefined;
    clearSelection(setup);
    clearCreationForm(setup, { keepOwner: true });
    clearRepositoryAids(setup);
    clearFolders(setup);
    setup.localDirectorySync.value = false;
    state.setDestinationErrorText('');
    connectionActions.clearHeldAuthorization();
    state.setReconnectingProject(false);
    setup.storageReady.value = false;
    state.setConnectionPhase('idle');
    void connectionActions.cancelConnectionQuietly().then(() => {
      if (connectionActions.isCurrent(generation)) state.setConnectionPhase('idle');
    });
  }

  async function reconnectGitHub() {
    if (!state.configured.value || state.connectionPhase.value !== 'idle') return;
    const generation = connectionActions.takeGeneration();
    connectionActions.clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.connectedAccount.value = undefined;
    setup.repositoryChoices.value = [];
    clearSelection(setup);
    setup.storageReady.value = false;
    state.reconnectionBegun();
    // The interface's view only; the stored preference is read again at the next load.
    state.setAutomaticSyncEnabled(false);
    state.setSetupErrorText('');
    state.setAttentionText('');
    state.setAddingProject(true);
    state.setReconnectingProject(true);
    state.setConnectionPhase('cancelling');
    await connectionActions.cancelConnectionQuietly();
    if (!connectionActions.isCurrent(generation)) return;
    state.setConnectionPhase('idle');
    await connectionActions.connectGitHub();
  }

  // The account actions the card's account line shares with the rail's account menu.

  /** What the account actions reset so that the card returns to its connect section. */
  function resetAccountState() {
    setup.devicePrompt.value = undefined;
    clearAccount(setup);
    setup.authorizationPanelOpen.value = false;
    setup.awaitingAppGrants.value = false;
    setup.authorizationNotice.value = noNotice;
    setup.verifyingPublicRepository.value = false;
    setup.publicNotice.value = noNotice;
    setup.storageReady.value = false;
    connectionActions.clearHeldAuthorization();
  }

  async function turnAutomaticSyncOffQuietly() {
    if (!state.automaticSyncEnabled.value) return;
    try {
      await invoke('disable_automatic_sync');
    } catch {
      // The sign-out goes on; the stored preference is read again at the next load.
    }
    state.setAutomaticSyncEnabled(false);
  }

  /** What both account actions share: the confirmation, the disconnection, the reset of
   *  the card's account state and automatic sync turned off, then `andThen`. A failed
   *  disconnection changes nothing but the error line. */
  async function runAccountAction(question: string, andThen: () => Promise<void> | void) {
    if (rail.accountBusy.value || state.connectionPhase.value !== 'idle') return;
    if (!env.confirm(question)) return;
    rail.setAccountBusy(true);
    rail.setAccountErrorText('');
    try {
      try {
        await invoke('disconnect_github_account');
      } catch {
        rail.setAccountErrorText(fallbackText.accountAction);
        return;
      }
      rail.setSignedOutHere(true);
      resetAccountState();
      await turnAutomaticSyncOffQuietly();
      await andThen();
    } finally {
      rail.setAccountBusy(false);
    }
  }

  async function switchGitHubAccount() {
    // Whether the card is opened to re-bind the shown project is decided before anything
    // changes.
    const rebind = state.configured.value && !state.addingProject.value;
    await runAccountAction(
      '切换 GitHub 账号会清除本机当前凭证并暂停同步。已添加项目、GitHub 仓库和本地文件都不会删除。继续吗？',
      async () => {
        state.authorizationLost();
        rail.setAccountMenuOpen(false);
        if (rebind) {
          state.setAddingProject(true);
          state.setReconnectingProject(true);
        }
        await connectionActions.connectGitHub();
      },
    );
  }

  async function signOutGitHub() {
    await runAccountAction(
      '退出只会清除这台 Mac 上 Kestravon 保存的 GitHub 凭证，并暂停自动同步；不会删除项目、仓库或本地文件。确认退出吗？',
      () => {
        state.signedOut();
        rail.setAccountMenuOpen(false);
        if (state.addingProject.value || !state.configured.value) {
          state.setSetupErrorText(signedOutText);
        }
      },
    );
  }

  return {
    beginAddProject,
    cancelAddProject,
    reconnectGitHub,
    switchGitHubAccount,
    signOutGitHub,
  };
}

export type SetupActions = ReturnType<typeof createSetupActions>;
