// The setup card's actions: GitHub's device authorisation with its phases and generations,
// the held authorisation, the repository step, the usage step, saving, and the entries from
// the rail and the dashboard (adding a project, cancelling, re-authorising).

import { computed } from '@preact/signals';
import { containsAny, failureText, fallbackText } from '../lib/errorText';
import {
  appInstallationAddress,
  deviceLoginDisplayAddress,
  isDeviceLoginAddress,
  isValidNewRepositoryName,
  isValidNewRepositoryOwner,
  newRepositoryAddress,
  normalizeRepositoryInput,
  repositoryWebAddress,
} from '../lib/github';
import {
  addProjectFailureText,
  completeSetupFailureText,
  connectFailureText,
  heldAuthorizationExpiredText,
  publicRepositoryFailureText,
  reconnectMismatchText,
  reloadRepositoriesFailureText,
  retryStorageFailureText,
  signedOutText,
  storageChangedText,
} from '../lib/setupText';
import { sleep } from '../lib/text';
import type {
  DeviceFlowPoll,
  DeviceFlowPrompt,
  FolderCandidate,
  GitHubAccount,
  GitHubRepository,
  SetupStatusView,
  StatusView,
} from '../types';
import type { App } from './app';
import { noNotice } from './state';

export const heldAuthorizationWindow = 600_000;

export function createSetupActions(app: App) {
  const { state, setup, rail, env } = app;
  const invoke = env.invoke;
  let heldAuthorizationTimer: ReturnType<typeof setTimeout> | undefined;

  const repositoryReference = computed(() =>
    normalizeRepositoryInput(env.web, setup.repositoryUrlInput.value),
  );
  const selectedRepository = computed(() => {
    const reference = repositoryReference.value?.toLowerCase();
    if (!reference) return undefined;
    return setup.repositoryChoices.value.find(
      (choice) => choice.fullName.toLowerCase() === reference,
    );
  });
  const filteredChoices = computed(() => {
    const search = setup.repositorySearch.value.trim().toLowerCase();
    return setup.repositoryChoices.value.filter((choice) =>
      choice.fullName.toLowerCase().includes(search),
    );
  });
  const bothFoldersChosen = computed(
    () => setup.sharedFolder.value !== undefined && setup.knowledgeFolder.value !== undefined,
  );
  const saveDisabled = computed(() => {
    if (setup.completingSetup.value || !selectedRepository.value) return true;
    if (!setup.localDirectorySync.value) return false;
    const shared = setup.sharedFolder.value;
    const knowledge = setup.knowledgeFolder.value;
    if (!shared || !knowledge) return true;
    if (setup.joinMode.value === 'join') return !shared.empty || !knowledge.empty;
    return (
      (!shared.empty && !setup.allowExistingSharedFiles.value) ||
      (!knowledge.empty && !setup.allowExistingKnowledgeFiles.value)
    );
  });

  // Generations: every action that starts or abandons a connection takes a new number and
  // stops, changing nothing, once a later action has taken another.
  function takeGeneration(): number {
    state.connectionGeneration.value += 1;
    return state.connectionGeneration.value;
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
    state.connectionPhase.value = 'cancelling';
    state.setupErrorText.value = heldAuthorizationExpiredText;
    await cancelConnectionQuietly();
    if (isCurrent(generation)) state.connectionPhase.value = 'idle';
  }

  function knownNamesOfChoices(): string[] {
    return setup.repositoryChoices.value.map((choice) => choice.fullName.toLowerCase());
  }

  function clearCreationForm({ keepOwner }: { keepOwner: boolean }) {
    if (!keepOwner) setup.newRepositoryOwner.value = '';
    setup.newRepositoryName.value = '';
    setup.creatingRepository.value = false;
    setup.awaitingNewRepository.value = false;
    setup.creationNotice.value = noNotice;
  }

  /** Search, explanation, App-grant wait, known names and the notices. */
  function clearRepositoryAids() {
    setup.repositorySearch.value = '';
    setup.authorizationPanelOpen.value = false;
    setup.awaitingAppGrants.value = false;
    setup.knownRepositoryNames.value = [];
    setup.authorizationNotice.value = noNotice;
    setup.publicNotice.value = noNotice;
  }

  function clearFolders() {
    setup.sharedFolder.value = undefined;
    setup.knowledgeFolder.value = undefined;
  }

  function clearConfirmations() {
    setup.allowExistingSharedFiles.value = false;
    setup.allowExistingKnowledgeFiles.value = false;
  }

  function clearSelection() {
    setup.selectedRepositoryId.value = undefined;
    setup.repositoryUrlInput.value = '';
  }

  /** What the account actions reset so that the card returns to its connect section. */
  function resetAccountState() {
    setup.devicePrompt.value = undefined;
    setup.connectedAccount.value = undefined;
    setup.repositoryChoices.value = [];
    setup.repositoryOwners.value = [];
    clearSelection();
    clearCreationForm({ keepOwner: false });
    setup.authorizationPanelOpen.value = false;
    setup.awaitingAppGrants.value = false;
    setup.authorizationNotice.value = noNotice;
    setup.verifyingPublicRepository.value = false;
    setup.publicNotice.value = noNotice;
    setup.storageReady.value = false;
    clearHeldAuthorization();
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
    rail.signedOutHere.value = false;
    rail.accountMenuOpen.value = false;
    rail.accountErrorText.value = '';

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
    state.connectionPhase.value = 'idle';

    if (state.reconnectingProject.value) {
      if (configuredChoice && status) {
        state.setupStatus.value = { ...status, githubLogin: account.login };
        state.addingProject.value = false;
        state.reconnectingProject.value = false;
        state.setupErrorText.value = '';
        // The account was just connected again: the dashboard must not ask for it once more.
        state.reauthorizationNeeded.value = false;
      } else {
        state.reconnectingProject.value = false;
        clearFolders();
        state.setupErrorText.value = reconnectMismatchText;
      }
    } else {
      state.setupErrorText.value = '';
    }
    return true;
  }

  async function openDeviceLoginPage(address: string) {
    if (!isDeviceLoginAddress(env.web, address)) throw new Error('unsafe_github_confirmation_url');
    await invoke('plugin:opener|open_url', { url: address });
  }

  async function connectGitHub(): Promise<void> {
    const generation = takeGeneration();
    state.connectionPhase.value = 'checking_storage';
    setup.storageReady.value = false;
    clearHeldAuthorization();
    state.setupErrorText.value = '';
    try {
      const prompt = await invoke<DeviceFlowPrompt>('begin_github_connection');
      if (!isCurrent(generation)) return;
      setup.devicePrompt.value = prompt;
      setup.storageReady.value = true;
      state.connectionPhase.value = 'opening_github';
      try {
        await openDeviceLoginPage(prompt.verificationUri);
      } catch {
        if (!isCurrent(generation)) return;
        state.setupErrorText.value =
          'GitHub 页面没有自动打开。你可以点击“重新打开 GitHub”，验证码仍然有效。';
      }
      if (!isCurrent(generation)) return;
      state.connectionPhase.value = 'waiting_github';
      let waitSeconds = prompt.pollIntervalSeconds;
      for (;;) {
        await sleep(waitSeconds * 1000);
        if (!isCurrent(generation)) return;
        const answer = await invoke<DeviceFlowPoll>('poll_github_connection');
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
      if (text.includes('credential_storage_retry_available')) {
        setup.storageReady.value = false;
        startHeldAuthorizationWindow();
        state.setupErrorText.value = storageChangedText;
      } else {
        state.setupErrorText.value = connectFailureText(text);
      }
      state.connectionPhase.value = 'idle';
    }
  }

  async function reopenDeviceLoginPage() {
    const prompt = setup.devicePrompt.value;
    if (!prompt) return;
    const generation = state.connectionGeneration.value;
    state.setupErrorText.value = '';
    try {
      await openDeviceLoginPage(prompt.verificationUri);
    } catch {
      if (!isCurrent(generation)) return;
      state.setupErrorText.value = `仍无法打开 GitHub。请在浏览器访问 ${deviceLoginDisplayAddress(env.web)} 并输入上方验证码。`;
    }
  }

  async function retryCredentialStorage() {
    const generation = takeGeneration();
    state.connectionPhase.value = 'checking_storage';
    state.setupErrorText.value = '';
    try {
      const answer = await invoke<DeviceFlowPoll>('retry_github_credential_storage');
      if (!isCurrent(generation)) return;
      if (!applyConnectedAccount(answer)) throw 'credential_storage_retry_failed';
    } catch (failure) {
      if (!isCurrent(generation)) return;
      const text = failureText(failure);
      const deadline = setup.storageRetryDeadline.value;
      if (
        containsAny(text, ['credential_storage_retry_expired', 'credential_storage_retry_missing']) ||
        (deadline !== undefined && Date.now() >= deadline)
      ) {
        await expireHeldAuthorization();
        return;
      }
      state.setupErrorText.value = retryStorageFailureText(text);
      setup.storageRetryPending.value = true;
      state.connectionPhase.value = 'idle';
    }
  }

  async function abandonGitHubConnection() {
    const generation = takeGeneration();
    clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.storageReady.value = false;
    state.connectionPhase.value = 'cancelling';
    state.setupErrorText.value = '';
    await cancelConnectionQuietly();
    if (!isCurrent(generation)) return;
    setup.connectedAccount.value = undefined;
    setup.repositoryChoices.value = [];
    setup.repositoryOwners.value = [];
    clearSelection();
    clearCreationForm({ keepOwner: false });
    clearRepositoryAids();
    setup.verifyingPublicRepository.value = false;
    state.connectionPhase.value = 'idle';
  }

  // The repository step.

  /** The link field changed: look the reference up among the choices. */
  function matchLink(text: string) {
    setup.repositoryUrlInput.value = text;
    const reference = repositoryReference.value?.toLowerCase();
    const match = reference
      ? setup.repositoryChoices.value.find((choice) => choice.fullName.toLowerCase() === reference)
      : undefined;
    setup.selectedRepositoryId.value = match?.id;
    if (match?.installationId === 0) setup.localDirectorySync.value = false;
    setup.publicNotice.value = noNotice;
    if (text.trim() === '') state.setupErrorText.value = '';
  }

  function forceCloudOnly() {
    setup.localDirectorySync.value = false;
    clearFolders();
    clearConfirmations();
  }

  function chooseRepository(choice: GitHubRepository) {
    setup.selectedRepositoryId.value = choice.id;
    setup.repositoryUrlInput.value = repositoryWebAddress(env.web, choice.fullName);
    if (choice.installationId === 0) forceCloudOnly();
    setup.publicNotice.value = noNotice;
    setup.creationNotice.value = noNotice;
    state.setupErrorText.value = '';
  }

  function chooseRepositorySource(creating: boolean) {
    setup.creatingRepository.value = creating;
    if (creating) {
      setup.authorizationPanelOpen.value = false;
      if (setup.newRepositoryOwner.value === '') {
        setup.newRepositoryOwner.value =
          setup.repositoryOwners.value[0] ?? setup.connectedAccount.value?.login ?? '';
      }
    }
    setup.creationNotice.value = noNotice;
  }

  function toggleAuthorizationPanel() {
    setup.authorizationNotice.value = noNotice;
    const opening = !setup.authorizationPanelOpen.value;
    if (opening) setup.creatingRepository.value = false;
    setup.authorizationPanelOpen.value = opening;
  }

  /** "私有仓库授权说明" of the permission box. */
  function showAuthorizationExplanation() {
    setup.creatingRepository.value = false;
    setup.authorizationPanelOpen.value = true;
    setup.authorizationNotice.value = noNotice;
  }

  async function reloadRepositories(): Promise<void> {
    if (state.connectionPhase.value !== 'idle') return;
    const remembered = repositoryReference.value;
    const generation = takeGeneration();
    state.connectionPhase.value = 'checking_storage';
    state.setupErrorText.value = '';
    try {
      const answer = await invoke<DeviceFlowPoll>('resume_github_connection');
      if (!isCurrent(generation)) return;
      if (!applyConnectedAccount(answer)) throw 'github_connection_failed';
      if (remembered) matchLink(repositoryWebAddress(env.web, remembered));
    } catch (failure) {
      if (!isCurrent(generation)) return;
      state.setupErrorText.value = reloadRepositoriesFailureText(failureText(failure));
      state.connectionPhase.value = 'idle';
    }
  }

  async function openAppInstallationPage() {
    if (setup.awaitingAppGrants.value || state.connectionPhase.value !== 'idle') return;
    setup.knownRepositoryNames.value = knownNamesOfChoices();
    setup.awaitingAppGrants.value = true;
    setup.authorizationNotice.value = { text: '正在打开 GitHub 安全授权页…', error: false };
    state.setupErrorText.value = '';
    try {
      await invoke('plugin:opener|open_url', { url: appInstallationAddress(env.web) });
      setup.authorizationNotice.value = {
        text: 'GitHub 授权页已打开。选择仓库并保存后返回 Kestravon，这里会自动更新。',
        error: false,
      };
    } catch {
      setup.awaitingAppGrants.value = false;
      setup.authorizationNotice.value = {
        text: '无法打开 GitHub 安全授权页。请检查 macOS 默认浏览器后重试；当前添加项目状态已保留。',
        error: true,
      };
    }
  }

  async function checkNewAppGrants() {
    if (state.connectionPhase.value !== 'idle') return;
    if (setup.knownRepositoryNames.value.length === 0) {
      setup.knownRepositoryNames.value = knownNamesOfChoices();
    }
    setup.awaitingAppGrants.value = true;
    setup.authorizationNotice.value = { text: '正在读取新增授权…', error: false };
    await reloadRepositories();
    setup.awaitingAppGrants.value = false;
    if (state.setupErrorText.value !== '') {
      setup.authorizationNotice.value = {
        text: '暂时无法读取 GitHub 授权结果。当前页面状态已保留，请检查网络后重新检查。',
        error: true,
      };
      return;
    }
    const known = new Set(setup.knownRepositoryNames.value);
    const fresh = setup.repositoryChoices.value.filter(
      (choice) => !known.has(choice.fullName.toLowerCase()),
    );
    if (fresh.length === 0) {
      setup.authorizationNotice.value = {
        text: '尚未发现新增仓库。请确认已在 GitHub 点击保存；组织仓库也可能仍在等待 Owner 批准。',
        error: true,
      };
      return;
    }
    if (fresh.length === 1) chooseRepository(fresh[0]);
    setup.knownRepositoryNames.value = knownNamesOfChoices();
    const named = fresh.length === 1 ? `：${fresh[0].fullName}` : '';
    setup.authorizationNotice.value = {
      text: `✓ 已新增 ${fresh.length} 个授权仓库${named}。`,
      error: false,
    };
  }

  const newRepositoryReady = computed(() => {
    const name = setup.newRepositoryName.value.trim();
    return (
      setup.repositoryOwners.value.includes(setup.newRepositoryOwner.value) &&
      name !== '' &&
      isValidNewRepositoryName(name) &&
      !setup.awaitingNewRepository.value
    );
  });

  async function createRepositoryOnGitHub() {
    const owner = setup.newRepositoryOwner.value.trim();
    const name = setup.newRepositoryName.value.trim();
    if (!owner || !name || !setup.repositoryOwners.value.includes(owner)) return;
    setup.creationNotice.value = noNotice;
    setup.awaitingNewRepository.value = true;
    matchLink(repositoryWebAddress(env.web, `${owner}/${name}`));
    try {
      if (!isValidNewRepositoryOwner(owner) || !isValidNewRepositoryName(name)) {
        throw new Error('github_repository_creation_invalid');
      }
      await invoke('plugin:opener|open_url', { url: newRepositoryAddress(env.web, owner, name) });
      setup.creationNotice.value = {
        text: 'GitHub 已打开。确认创建私有仓库后回到 Kestravon，这里会自动检查。',
        error: false,
      };
    } catch {
      setup.awaitingNewRepository.value = false;
      setup.creationNotice.value = {
        text: `尚未创建仓库：Kestravon 无法打开默认浏览器。请先检查 macOS 默认浏览器，或在 GitHub 手动创建 ${owner}/${name}；创建并授权后回到这里点“重新检查”。`,
        error: true,
      };
    }
  }

  async function checkNewRepository() {
    if (state.connectionPhase.value !== 'idle') return;
    await reloadRepositories();
    setup.awaitingNewRepository.value = false;
    if (state.setupErrorText.value !== '') {
      setup.creationNotice.value = {
        text: '暂时无法读取 GitHub 仓库，请检查网络后点“重新检查”。',
        error: true,
      };
      return;
    }
    const wanted =
      `${setup.newRepositoryOwner.value.trim()}/${setup.newRepositoryName.value.trim()}`.toLowerCase();
    const found = setup.repositoryChoices.value.some(
      (choice) => choice.fullName.toLowerCase() === wanted,
    );
    setup.creationNotice.value = {
      text: found
        ? '✓ 新仓库已创建并获得 Kestravon 授权，可以继续选择项目目录。'
        : '仓库若已创建，还需将它加入 Kestravon GitHub App 的授权范围，再点“重新检查”。',
      error: false,
    };
  }

  async function openRepositoryPage() {
    try {
      const reference = repositoryReference.value;
      if (!reference) throw new Error('github_repository_url_invalid');
      await invoke('plugin:opener|open_url', { url: repositoryWebAddress(env.web, reference) });
    } catch {
      state.setupErrorText.value = '无法打开这个 GitHub 仓库链接，请检查地址后重试。';
    }
  }

  async function verifyPublicRepository() {
    const reference = repositoryReference.value;
    if (!reference || setup.verifyingPublicRepository.value) return;
    setup.verifyingPublicRepository.value = true;
    setup.publicNotice.value = { text: '正在确认该仓库是否公开可读…', error: false };
    state.setupErrorText.value = '';
    try {
      const repository = await invoke<GitHubRepository>('inspect_public_github_repository', {
        repositoryFullName: reference,
      });
      setup.repositoryChoices.value = [
        ...setup.repositoryChoices.value.filter((choice) => choice.id !== repository.id),
        repository,
      ].sort((a, b) => a.fullName.localeCompare(b.fullName));
      chooseRepository(repository);
      setup.localDirectorySync.value = false;
      setup.publicNotice.value = {
        text: `✓ 已确认 ${repository.fullName} 是公开仓库。Kestravon 只会读取云端内容，不会上传、修改或删除文件。`,
        error: false,
      };
    } catch (failure) {
      setup.publicNotice.value = {
        text: publicRepositoryFailureText(env.web, failureText(failure)),
        error: true,
      };
    } finally {
      setup.verifyingPublicRepository.value = false;
    }
  }

  // The usage step.

  function chooseUsage(local: boolean) {
    if (local && selectedRepository.value?.installationId === 0) {
      state.setupErrorText.value = '公开仓库未授予写入或同步权限，只能选择“仅查看云端”。';
      return;
    }
    setup.localDirectorySync.value = local;
    state.setupErrorText.value = '';
    if (!local) {
      clearFolders();
      clearConfirmations();
    }
  }

  function chooseJoinMode(mode: 'join' | 'import') {
    setup.joinMode.value = mode;
    clearConfirmations();
    state.setupErrorText.value = '';
  }

  async function chooseFolder(kind: 'shared_files' | 'knowledge_base') {
    if (setup.folderPickerKind.value !== undefined) return;
    setup.folderPickerKind.value = kind;
    state.setupErrorText.value = '';
    try {
      const folder = await invoke<FolderCandidate | null>('choose_sync_folder', {
        mappingKind: kind,
      });
      if (folder) {
        if (kind === 'shared_files') {
          setup.sharedFolder.value = folder;
          setup.allowExistingSharedFiles.value = false;
        } else {
          setup.knowledgeFolder.value = folder;
          setup.allowExistingKnowledgeFiles.value = false;
        }
      }
    } catch {
      state.setupErrorText.value = fallbackText.chooseSyncFolder;
    } finally {
      setup.folderPickerKind.value = undefined;
    }
  }

  async function completeSetup() {
    const repositoryId = setup.selectedRepositoryId.value;
    const local = setup.localDirectorySync.value;
    if (repositoryId === undefined || setup.completingSetup.value) return;
    if (local && !bothFoldersChosen.value) return;
    setup.completingSetup.value = true;
    state.setupErrorText.value = '';
    try {
      const status = await invoke<SetupStatusView>('complete_workspace_setup', {
        repositoryId,
        localDirectorySync: local,
        allowExistingSharedFiles: setup.allowExistingSharedFiles.value,
        allowExistingKnowledgeFiles: setup.allowExistingKnowledgeFiles.value,
      });
      state.setupStatus.value = status;
      setup.devicePrompt.value = undefined;
      clearFolders();
      state.addingProject.value = false;
      clearCreationForm({ keepOwner: true });
      clearRepositoryAids();
      app.documentActions.forgetDocuments();
      if (status.syncMode === 'remote_only') await app.cloudActions.openForNewRemoteProject();
      else await app.documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value && status.syncMode !== 'remote_only') {
        const sequence = app.status.beginStatusRead();
        const enabled = await invoke<StatusView>('enable_automatic_sync');
        if (app.status.claimStatusRead(sequence)) {
          state.statusWorkspaces.value = Array.isArray(enabled?.workspaces) ? enabled.workspaces : [];
        }
        app.documentActions.afterOwnSync();
        await app.status.refreshSyncStatus();
      }
    } catch (failure) {
      state.setupErrorText.value = completeSetupFailureText(failureText(failure), local);
    } finally {
      setup.completingSetup.value = false;
    }
  }

  // Entries from the rail and the dashboard.

  async function beginAddProject() {
    if (state.addingProject.value || rail.switchingProjectId.value || state.readmeEditing.value) {
      return;
    }
    const generation = takeGeneration();
    clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.connectedAccount.value = undefined;
    setup.repositoryChoices.value = [];
    setup.repositoryOwners.value = [];
    clearSelection();
    clearCreationForm({ keepOwner: false });
    clearRepositoryAids();
    clearFolders();
    clearConfirmations();
    setup.localDirectorySync.value = false;
    setup.joinMode.value = 'join';
    state.setupErrorText.value = '';
    state.destinationErrorText.value = '';
    setup.storageReady.value = false;
    state.reconnectingProject.value = false;
    state.addingProject.value = true;
    state.connectionPhase.value = 'checking_storage';
    await cancelConnectionQuietly();
    if (!isCurrent(generation)) return;
    try {
      const answer = await invoke<DeviceFlowPoll>('resume_github_connection');
      if (!isCurrent(generation)) return;
      if (!applyConnectedAccount(answer)) throw 'github_connection_failed';
    } catch (failure) {
      if (!isCurrent(generation)) return;
      state.connectionPhase.value = 'idle';
      setup.storageReady.value = false;
      state.setupErrorText.value = addProjectFailureText(failureText(failure));
    }
  }

  function cancelAddProject() {
    const generation = takeGeneration();
    state.addingProject.value = false;
    state.setupErrorText.value = '';
    setup.devicePrompt.value = undefined;
    clearSelection();
    clearCreationForm({ keepOwner: true });
    clearRepositoryAids();
    clearFolders();
    setup.localDirectorySync.value = false;
    state.destinationErrorText.value = '';
    clearHeldAuthorization();
    state.reconnectingProject.value = false;
    setup.storageReady.value = false;
    state.connectionPhase.value = 'idle';
    void cancelConnectionQuietly().then(() => {
      if (isCurrent(generation)) state.connectionPhase.value = 'idle';
    });
  }

  async function reconnectGitHub() {
    if (!state.configured.value || state.connectionPhase.value !== 'idle') return;
    const generation = takeGeneration();
    clearHeldAuthorization();
    setup.devicePrompt.value = undefined;
    setup.connectedAccount.value = undefined;
    setup.repositoryChoices.value = [];
    clearSelection();
    setup.storageReady.value = false;
    state.reauthorizationNeeded.value = false;
    // The interface's view only; the stored preference is read again at the next load.
    state.automaticSyncEnabled.value = false;
    state.setupErrorText.value = '';
    state.attentionText.value = '';
    state.addingProject.value = true;
    state.reconnectingProject.value = true;
    state.connectionPhase.value = 'cancelling';
    await cancelConnectionQuietly();
    if (!isCurrent(generation)) return;
    state.connectionPhase.value = 'idle';
    await connectGitHub();
  }

  // The account actions the card's account line shares with the rail's account menu.

  async function turnAutomaticSyncOffQuietly() {
    if (!state.automaticSyncEnabled.value) return;
    try {
      await invoke('disable_automatic_sync');
    } catch {
      // The sign-out goes on; the stored preference is read again at the next load.
    }
    state.automaticSyncEnabled.value = false;
  }

  /** What both account actions share: the confirmation, the disconnection, the reset of
   *  the card's account state and automatic sync turned off, then `andThen`. A failed
   *  disconnection changes nothing but the error line. */
  async function runAccountAction(question: string, andThen: () => Promise<void> | void) {
    if (rail.accountBusy.value || state.connectionPhase.value !== 'idle') return;
    if (!env.confirm(question)) return;
    rail.accountBusy.value = true;
    rail.accountErrorText.value = '';
    try {
      try {
        await invoke('disconnect_github_account');
      } catch {
        rail.accountErrorText.value = fallbackText.accountAction;
        return;
      }
      rail.signedOutHere.value = true;
      resetAccountState();
      await turnAutomaticSyncOffQuietly();
      await andThen();
    } finally {
      rail.accountBusy.value = false;
    }
  }

  async function switchGitHubAccount() {
    // Whether the card is opened to re-bind the shown project is decided before anything
    // changes.
    const rebind = state.configured.value && !state.addingProject.value;
    await runAccountAction(
      '切换 GitHub 账号会清除本机当前凭证并暂停同步。已添加项目、GitHub 仓库和本地文件都不会删除。继续吗？',
      async () => {
        state.reauthorizationNeeded.value = true;
        rail.accountMenuOpen.value = false;
        if (rebind) {
          state.addingProject.value = true;
          state.reconnectingProject.value = true;
        }
        await connectGitHub();
      },
    );
  }

  async function signOutGitHub() {
    await runAccountAction(
      '退出只会清除这台 Mac 上 Kestravon 保存的 GitHub 凭证，并暂停自动同步；不会删除项目、仓库或本地文件。确认退出吗？',
      () => {
        state.reauthorizationNeeded.value = state.configured.value;
        rail.accountMenuOpen.value = false;
        if (state.addingProject.value || !state.configured.value) {
          state.setupErrorText.value = signedOutText;
        }
      },
    );
  }

  return {
    repositoryReference,
    selectedRepository,
    filteredChoices,
    bothFoldersChosen,
    saveDisabled,
    newRepositoryReady,
    clearHeldAuthorization,
    connectGitHub,
    reopenDeviceLoginPage,
    retryCredentialStorage,
    abandonGitHubConnection,
    matchLink,
    chooseRepository,
    chooseRepositorySource,
    toggleAuthorizationPanel,
    showAuthorizationExplanation,
    reloadRepositories,
    openAppInstallationPage,
    checkNewAppGrants,
    createRepositoryOnGitHub,
    checkNewRepository,
    openRepositoryPage,
    verifyPublicRepository,
    chooseUsage,
    chooseJoinMode,
    chooseFolder,
    completeSetup,
    beginAddProject,
    cancelAddProject,
    reconnectGitHub,
    switchGitHubAccount,
    signOutGitHub,
  };
}

export type SetupActions = ReturnType<typeof createSetupActions>;
