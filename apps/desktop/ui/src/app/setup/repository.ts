// The setup card's repository step: the account's repositories with their search, the link
// field and the repository it names, the explanation and grant of more repositories through
// the GitHub App, creating a private repository on GitHub, and verifying a public one.

import { computed } from '@preact/signals';
import { failureText, type PageFailureCode } from '../../lib/errorText';
import {
  appInstallationAddress,
  isRepositoryNameTooLong,
  isValidNewRepositoryName,
  isValidNewRepositoryOwner,
  newRepositoryAddress,
  normalizeRepositoryInput,
  repositoryWebAddress,
} from '../../lib/github';
import { publicRepositoryFailureText, reloadRepositoriesFailureText } from '../../lib/setupText';
import type { GitHubRepository } from '../../types';
import type { Environment } from '../environment';
import type { AppState } from '../state';
import type { ConnectionActions } from './connection';
import { clearConfirmations, clearFolders, noNotice, type SetupState } from './state';

export function createRepositoryActions({
  state,
  setup,
  env,
  connectionActions,
}: {
  state: AppState;
  setup: SetupState;
  env: Environment;
  connectionActions: Pick<ConnectionActions, 'takeGeneration' | 'isCurrent' | 'applyConnectedAccount'>;
}) {
  const invoke = env.invoke;

  const linkedReference = computed(() =>
    normalizeRepositoryInput(env.web, setup.repositoryUrlInput.value),
  );
  // Refused in the field: no repository of such a name exists to verify or open.
  const repositoryNameTooLong = computed(() => {
    const reference = linkedReference.value;
    return reference !== undefined && isRepositoryNameTooLong(reference);
  });
  const repositoryReference = computed(() =>
    repositoryNameTooLong.value ? undefined : linkedReference.value,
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
  const newRepositoryReady = computed(() => {
    const name = setup.newRepositoryName.value.trim();
    return (
      setup.repositoryOwners.value.includes(setup.newRepositoryOwner.value) &&
      name !== '' &&
      isValidNewRepositoryName(name) &&
      !setup.awaitingNewRepository.value
    );
  });

  function knownNamesOfChoices(): string[] {
    return setup.repositoryChoices.value.map((choice) => choice.fullName.toLowerCase());
  }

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
    if (text.trim() === '') state.setSetupErrorText('');
  }

  function searchRepositories(text: string) {
    setup.repositorySearch.value = text;
  }

  function chooseNewRepositoryOwner(owner: string) {
    setup.newRepositoryOwner.value = owner;
  }

  function nameNewRepository(name: string) {
    setup.newRepositoryName.value = name;
  }

  function forceCloudOnly() {
    setup.localDirectorySync.value = false;
    clearFolders(setup);
    clearConfirmations(setup);
  }

  function chooseRepository(choice: GitHubRepository) {
    setup.selectedRepositoryId.value = choice.id;
    setup.repositoryUrlInput.value = repositoryWebAddress(env.web, choice.fullName);
    if (choice.installationId === 0) forceCloudOnly();
    setup.publicNotice.value = noNotice;
    setup.creationNotice.value = noNotice;
    state.setSetupErrorText('');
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
    const generation = connectionActions.takeGeneration();
    state.setConnectionPhase('checking_storage');
    state.setSetupErrorText('');
    try {
      const answer = await invoke('resume_github_connection');
      if (!connectionActions.isCurrent(generation)) return;
      if (!connectionActions.applyConnectedAccount(answer)) throw 'github_connection_failed';
      if (remembered) matchLink(repositoryWebAddress(env.web, remembered));
    } catch (failure) {
      if (!connectionActions.isCurrent(generation)) return;
      state.setSetupErrorText(reloadRepositoriesFailureText(failureText(failure)));
      state.setConnectionPhase('idle');
    }
  }

  async function openAppInstallationPage() {
    if (setup.awaitingAppGrants.value || state.connectionPhase.value !== 'idle') return;
    setup.knownRepositoryNames.value = knownNamesOfChoices();
    setup.awaitingAppGrants.value = true;
    setup.authorizationNotice.value = { text: '正在打开 GitHub 安全授权页…', error: false };
    state.setSetupErrorText('');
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

  async function createRepositoryOnGitHub() {
    const owner = setup.newRepositoryOwner.value.trim();
    const name = setup.newRepositoryName.value.trim();
    if (!owner || !name || !setup.repositoryOwners.value.includes(owner)) return;
    setup.creationNotice.value = noNotice;
    setup.awaitingNewRepository.value = true;
    matchLink(repositoryWebAddress(env.web, `${owner}/${name}`));
    try {
      if (!isValidNewRepositoryOwner(owner) || !isValidNewRepositoryName(name)) {
        throw new Error('github_repository_creation_invalid' satisfies PageFailureCode);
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
      if (!reference) throw new Error('github_repository_url_invalid' satisfies PageFailureCode);
      await invoke('plugin:opener|open_url', { url: repositoryWebAddress(env.web, reference) });
    } catch {
      state.setSetupErrorText('无法打开这个 GitHub 仓库链接，请检查地址后重试。');
    }
  }

  async function verifyPublicRepository() {
    const reference = repositoryReference.value;
    if (!reference || setup.verifyingPublicRepository.value) return;
    setup.verifyingPublicRepository.value = true;
    setup.publicNotice.value = { text: '正在确认该仓库是否公开可读…', error: false };
    state.setSetupErrorText('');
    try {
      const repository = await invoke('inspect_public_github_repository', {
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
  return {
    repositoryReference,
    repositoryNameTooLong,
    selectedRepository,
    filteredChoices,
    newRepositoryReady,
    matchLink,
    searchRepositories,
    chooseNewRepositoryOwner,
    nameNewRepository,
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
  };
}

export type RepositoryActions = ReturnType<typeof createRepositoryActions>;
