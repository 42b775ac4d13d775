// The dashboard's header and cards: renaming the project, opening its repository page and
// its folders, copying a folder's path, the repository-layout upgrade and the automation rules
// card. Which folder is offline, and reconnecting it, is the sync controls' (sync.ts).

import { computed, signal } from '@preact/signals';
import { failedWith, failureText, fallbackText, firstMatch, fragmentsOf } from '../lib/errorText';
import type { CloudActions } from './cloud';
import type { DocumentActions } from './documents';
import type { Environment } from './environment';
import type { AppState } from './state';
import type { StatusActions } from './status';

export const copiedPathDuration = 1600;
const legacyPrefixes = new Set(['shared-files', 'knowledge-base']);

export function createDashboardState() {
  return {
    renameEditorOpen: signal(false),
    renameInput: signal(''),
    renameErrorText: signal(''),
    renameSaving: signal(false),
    copiedMappingId: signal<string | undefined>(undefined),
    layoutUpgradeBusy: signal(false),
    layoutUpgradeErrorText: signal(''),
    layoutUpgradeDoneText: signal(''),
    automationRulesOpen: signal(false),
  };
}

export type DashboardState = ReturnType<typeof createDashboardState>;

const layoutUpgradeFailureRows = [
  [fragmentsOf(['upgrade_repository_layout'], 'reauthorization_required'), 'GitHub 授权已失效，请重新连接后再升级。'],
  [fragmentsOf(['upgrade_repository_layout'], 'network_unavailable'), '暂时无法连接 GitHub，项目没有发生变化。'],
  [fragmentsOf(['upgrade_repository_layout'], 'layout_upgrade_ambiguous'), '仓库中同时存在新旧目录，Kestravon 已停止升级，请先核对仓库结构。'],
  [
    fragmentsOf(['upgrade_repository_layout'], 'layout_upgrade_remote_changed'),
    '迁移期间 GitHub 出现了新提交，Kestravon 没有覆盖它。请重新检查后再试。',
  ],
  [
    fragmentsOf(['upgrade_repository_layout'], 'sync_repository_unavailable'),
    'GitHub 上已找不到这个仓库，或它已不在 GitHub App 的访问范围内，项目没有发生变化。请恢复仓库或 App 的访问权限后再升级，也可以将这个项目从列表移除，或重新绑定到其他仓库。',
  ],
] as const;

export function createDashboardActions({
  state,
  dashboard,
  env,
  documentActions,
  cloudActions,
  statusActions,
}: {
  state: AppState;
  dashboard: DashboardState;
  env: Environment;
  documentActions: Pick<DocumentActions, 'loadProjectDocuments'>;
  cloudActions: Pick<CloudActions, 'dropListing'>;
  statusActions: Pick<StatusActions, 'refreshSyncStatus'>;
}) {
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;

  const layoutUpgradeNeeded = computed(() =>
    (state.setupStatus.value?.mappings ?? []).some((mapping) => legacyPrefixes.has(mapping.remotePrefix)),
  );

  function startRename() {
    if (state.selectedWorkspaceId.value === undefined || dashboard.renameSaving.value) return;
    dashboard.renameInput.value = state.displayName.value;
    dashboard.renameErrorText.value = '';
    dashboard.renameEditorOpen.value = true;
  }

  function typeRename(text: string) {
    dashboard.renameInput.value = text;
  }

  function cancelRename() {
    dashboard.renameEditorOpen.value = false;
    dashboard.renameInput.value = state.displayName.value;
    dashboard.renameErrorText.value = '';
  }

  async function submitRename() {
    const workspaceId = state.selectedWorkspaceId.value;
    const displayName = dashboard.renameInput.value.trim();
    if (workspaceId === undefined || displayName === '' || dashboard.renameSaving.value) return;
    dashboard.renameSaving.value = true;
    dashboard.renameErrorText.value = '';
    try {
      state.applySetupAnswer(await env.invoke('rename_project', {
        workspaceId,
        displayName,
      }));
      dashboard.renameEditorOpen.value = false;
      state.setProjectNoticeText('项目显示名称已更新；GitHub 仓库名保持不变。');
    } catch (failure) {
      dashboard.renameErrorText.value = failedWith(failure, 'rename_project', 'sync_in_progress')
        ? '正在同步，完成后再修改项目名称。'
        : fallbackText.renameProject;
    } finally {
      dashboard.renameSaving.value = false;
    }
  }

  async function openRepositoryPage() {
    state.setDestinationErrorText('');
    try {
      await env.invoke('open_configured_repository', { workspaceId: state.selectedWorkspaceId.value });
    } catch {
      state.setDestinationErrorText(fallbackText.openRepository);
    }
  }

  async function openMappingFolder(mappingId: string) {
    state.setDestinationErrorText('');
    try {
      await env.invoke('open_configured_mapping', {
        mappingId,
        workspaceId: state.selectedWorkspaceId.value,
      });
    } catch {
      state.setDestinationErrorText(fallbackText.openMapping);
    }
  }

  async function copyMappingPath(mappingId: string, localRoot: string) {
    try {
      await env.invoke('plugin:clipboard-manager|write_text', { text: localRoot });
    } catch {
      state.setDestinationErrorText(fallbackText.copyFolderPath);
      return;
    }
    dashboard.copiedMappingId.value = mappingId;
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = undefined;
      dashboard.copiedMappingId.value = undefined;
    }, copiedPathDuration);
  }

  async function runLayoutUpgrade() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || dashboard.layoutUpgradeBusy.value) return;
    dashboard.layoutUpgradeBusy.value = true;
    dashboard.layoutUpgradeErrorText.value = '';
    dashboard.layoutUpgradeDoneText.value = '';
    try {
      state.applySetupAnswer(await env.invoke('upgrade_repository_layout', {
        workspaceId,
      }));
      cloudActions.dropListing();
      dashboard.layoutUpgradeDoneText.value = '项目目录已升级；本地文件夹位置没有改变。';
      void documentActions.loadProjectDocuments();
      void statusActions.refreshSyncStatus();
    } catch (failure) {
      dashboard.layoutUpgradeErrorText.value = firstMatch(
        failureText(failure),
        layoutUpgradeFailureRows,
        fallbackText.upgradeLayout,
      );
    } finally {
      dashboard.layoutUpgradeBusy.value = false;
    }
  }

  function toggleAutomationRules() {
    dashboard.automationRulesOpen.value = !dashboard.automationRulesOpen.value;
  }

  function clearTimers() {
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = undefined;
  }

  return {
    layoutUpgradeNeeded,
    startRename,
    typeRename,
    cancelRename,
    submitRename,
    openRepositoryPage,
    openMappingFolder,
    copyMappingPath,
    runLayoutUpgrade,
    toggleAutomationRules,
    clearTimers,
  };
}

export type DashboardActions = ReturnType<typeof createDashboardActions>;
