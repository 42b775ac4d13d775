// GitHub's device authorisation for the setup card: the connection phases and generations,
// the device-login page, the poll, the held authorisation that may be stored again within
// its window, and taking the connected account with its repositories.

import { containsAny, failedWith, failureText, fragmentsOf, type PageFailureCode } from '../../lib/errorText';
import { deviceLoginDisplayAddress, isDeviceLoginAddress, repositoryWebAddress } from '../../lib/github';
import {
  connectFailureText,
  heldAuthorizationExpiredText,
  installationsLeftOutText,
  reconnectMismatchText,
  retryStorageFailureText,
  storageChangedText,
} from '../../lib/setupText';
import { sleep } from '../../lib/text';
import type {
  DeviceFlowPoll,
  GitHubAccount,
  GitHubRepository,
  SetupStatusView,
} from '../../types';
import type { Environment } from '../environment';
import type { AppState, RailState } from '../state';
import { clearAccount, clearFolders, clearRepositoryAids, type SetupState } from './state';

export const heldAuthorizationWindow = 600_000;

export function createConnectionActions({
  state,
  setup,
  rail,
  env,
}: {
  state: AppState;
  setup: SetupState;
  rail: RailState;
  env: Environment;
}) {
  const invoke = env.invoke;
  let heldAuthorizationTimer: ReturnType<typeof setTimeout> | undefined;

  // Generations: every action that starts or abandons a connection takes a new number and
  // stops, changing nothing, once a later action has taken another.
  function takeGeneration(): number {
    return state.takeConnectionGeneration();
  }

  function isCurrent(generation: number): boolean {
    return generation === state.connectionGeneration.value;
  }

  async function cancelConnectionQuietly() {
    try {
      await invoke('cancel_github_connection');
    } catch {
      // Nothing to undo: the backend drops what it held either way.
    }
  }

  function clearHeldAuthorization() {
    if (heldAuthorizationTimer !== undefined) clearTimeout(heldAuthorizationTimer);
    heldAuthorizationTimer = undefined;
    setup.storageRetryDeadline.value = undefined;
    setup.storageRetryPending.value = false;
  }

  function startHeldAuthorizationWindow() {
    setup.storageRetryPending.value = true;
    if (setup.storageRetryDeadline.value === undefined) {
      setup.storageRetryDeadline.value = Date.now() + heldAuthorizationWindow;
    }
    if (heldAuthorizationTimer !== undefined) clearTimeout(heldAuthorizationTimer);
    const delay = Math.max(0, setup.storageRetryDeadline.value - Date.now());
    heldAuthorizationTimer = setTimeout(() => {
      heldAuthorizationTimer = undefined;
      if (setup.storageRetryPending.value) void expireHeldAuthorization();
    }, delay);
  }

  async function expireHeldAuthorization() {
    const generation = takeGeneration();
    clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.storageReady.value = false;
    state.setConnectionPhase('cancelling');
    state.setSetupErrorText(heldAuthorizationExpiredText);
    await cancelConnectionQuietly();
    if (isCurrent(generation)) state.setConnectionPhase('idle');
  }

  function matchesConfiguredProject(choice: GitHubRepository, status: SetupStatusView | undefined) {
    return (
      status?.configured === true &&
      choice.id === status.repositoryId &&
      choice.installationId === status.installationId &&
      choice.fullName === status.repositoryFullName
    );
  }

  /** Takes a connected answer of poll, resume or store-again; returns whether it did. */
  function applyConnectedAccount(answer: DeviceFlowPoll | undefined | null): boolean {
    if (!answer || answer.status !== 'connected') return false;
    const account = answer.account as GitHubAccount;
    const repositories = (Array.isArray(answer.repositories) ? answer.repositories : []) as GitHubRepository[];
    setup.connectedAccount.value = account;
    rail.setSignedOutHere(false);
    rail.setAccountMenuOpen(false);
    rail.setAccountErrorText('');

    const owners = new Set<string>([account.login]);
    for (const repository of repositories) owners.add(repository.fullName.split('/')[0]);
    setup.repositoryOwners.value = [...owners].sort((a, b) => a.localeCompare(b));
    if (!setup.repositoryOwners.value.includes(setup.newRepositoryOwner.value)) {
      setup.newRepositoryOwner.value = account.login;
    }

    const status = state.setupStatus.value;
    const excludeProjects = state.addingProject.value && !state.reconnectingProject.value;
    const projectRepositories = new Set((status?.projects ?? []).map((p) => p.repositoryFullName));
    const choices = excludeProjects
      ? repositories.filter((repository) => !projectRepositories.has(repository.fullName))
      : repositories;
    setup.repositoryChoices.value = choices;
    setup.repositorySearch.value = '';

    const configuredChoice = choices.find((choice) => matchesConfiguredProject(choice, status));
    const preselected = configuredChoice ?? (choices.length === 1 ? choices[0] : undefined);
    setup.selectedRepositoryId.value = preselected?.id;
    setup.repositoryUrlInput.value = preselected
      ? repositoryWebAddress(env.web, preselected.fullName)
      : '';

    setup.devicePrompt.value = undefined;
    setup.storageReady.value = true;
    clearHeldAuthorization();
    state.setConnectionPhase('idle');

    if (state.reconnectingProject.value) {
      if (configuredChoice && status) {
        state.accountConnectedAgain(account.login);
        state.setAddingProject(false);
        state.setReconnectingProject(false);
        state.setSetupErrorText('');
      } else {
        state.setReconnectingProject(false);
        clearFolders(setup);
        state.setSetupErrorText(reconnectMismatchText);
      }
    } else {
      state.setSetupErrorText(installationsLeftOutText(account.installationsLeftOut));
    }
    return true;
  }

  async function openDeviceLoginPage(address: string) {
    if (!isDeviceLoginAddress(env.web, address)) throw new Error('unsafe_github_confirmation_url' satisfies PageFailureCode);
    await invoke('plugin:opener|open_url', { url: address });
  }

  async function connectGitHub(): Promise<void> {
    const generation = takeGeneration();
    state.setConnectionPhase('checking_storage');
    setup.storageReady.value = false;
    clearHeldAuthorization();
    state.setSetupErrorText('');
    try {
      const prompt = await invoke('begin_github_connection');
      if (!isCurrent(generation)) return;
      setup.devicePrompt.value = prompt;
      setup.storageReady.value = true;
      state.setConnectionPhase('opening_github');
      try {
        await openDeviceLoginPage(prompt.verificationUri);
      } catch {
        if (!isCurrent(generation)) return;
        state.setSetupErrorText('GitHub 页面没有自动打开。你可以点击“重新打开 GitHub”，验证码仍然有效。');
      }
      if (!isCurrent(generation)) return;
      state.setConnectionPhase('waiting_github');
      let waitSeconds = prompt.pollIntervalSeconds;
      for (;;) {
        await sleep(waitSeconds * 1000);
        if (!isCurrent(generation)) return;
        const answer = await invoke('poll_github_connection');
        if (!isCurrent(generation)) return;
        if (answer?.status === 'pending') {
          const retryAfter = Number(answer.retry_after_seconds);
          if (Number.isFinite(retryAfter) && retryAfter > 0) waitSeconds = retryAfter;
        } else if (answer?.status === 'connected') {
          applyConnectedAccount(answer);
          return;
        }
      }
    } catch (failure) {
      if (!isCurrent(generation)) return;
      setup.devicePrompt.value = undefined;
      const text = failureText(failure);
      if (failedWith(failure, 'poll_github_connection', 'credential_storage_retry_available')) {
        setup.storageReady.value = false;
        startHeldAuthorizationWindow();
        state.setSetupErrorText(storageChangedText);
      } else {
        state.setSetupErrorText(connectFailureText(text));
      }
      state.setConnectionPhase('idle');
    }
  }

  async function reopenDeviceLoginPage() {
    const prompt = setup.devicePrompt.value;
    if (!prompt) return;
    const generation = state.connectionGeneration.value;
    state.setSetupErrorText('');
    try {
      await openDeviceLoginPage(prompt.verificationUri);
    } catch {
      if (!isCurrent(generation)) return;
      state.setSetupErrorText(`仍无法打开 GitHub。请在浏览器访问 ${deviceLoginDisplayAddress(env.web)} 并输入上方验证码。`);
    }
  }

  async function retryCredentialStorage() {
    const generation = takeGeneration();
    state.setConnectionPhase('checking_storage');
    state.setSetupErrorText('');
    try {
      const answer = await invoke('retry_github_credential_storage');
      if (!isCurrent(generation)) return;
      if (!applyConnectedAccount(answer)) throw 'credential_storage_retry_failed' satisfies PageFailureCode;
    } catch (failure) {
      if (!isCurrent(generation)) return;
      const text = failureText(failure);
      const deadline = setup.storageRetryDeadline.value;
      if (
        containsAny(
          text,
          fragmentsOf(['retry_github_credential_storage'], 'credential_storage_retry_expired', 'credential_storage_retry_missing'),
        ) ||
        (deadline !== undefined && Date.now() >= deadline)
      ) {
        await expireHeldAuthorization();
        return;
      }
      state.setSetupErrorText(retryStorageFailureText(text));
      setup.storageRetryPending.value = true;
      state.setConnectionPhase('idle');
    }
  }

  async function abandonGitHubConnection() {
    const generation = takeGeneration();
    clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.storageReady.value = false;
    state.setConnectionPhase('cancelling');
    state.setSetupErrorText('');
    await cancelConnectionQuietly();
    if (!isCurrent(generation)) return;
    clearAccount(setup);
    clearRepositoryAids(setup);
    setup.verifyingPublicRepository.value = false;
    state.setConnectionPhase('idle');
  }

  return {
    takeGeneration,
    isCurrent,
    cancelConnectionQuietly,
    clearHeldAuthorization,
    applyConnectedAccount,
    connectGitHub,
    reopenDeviceLoginPage,
    retryCredentialStorage,
    abandonGitHubConnection,
  };
}

export type ConnectionActions = ReturnType<typeof createConnectionActions>;
