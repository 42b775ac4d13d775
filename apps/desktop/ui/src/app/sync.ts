// The sync controls: the status toggle (automatic sync on and off, opening the conflict
// review, reconnecting an offline folder or GitHub), sync now, the progress line and the
// attention banner's actions, and which folder is offline. The conflict review has its own
// state and actions (conflictReview.ts).

import { computed, signal } from '@preact/signals';
import { failedWith, failureText, fallbackText, statusErrorText } from '../lib/errorText';
import { offlineMappingFor, offlineMappingLabelOf, statusToggleView } from '../lib/syncControls';
import { trayLabelFor, trayLabelSyncOff } from '../lib/tray';
import type { SetupStatusView } from '../types';
import type { ConflictReviewActions } from './conflictReview';
import type { Environment } from './environment';
import type { SetupActions } from './setup/entries';
import type { AppState } from './state';
import type { NumberedStatusAnswer, StatusActions } from './status';

export const firstSyncPollPeriod = 700;

export function createSyncState() {
  return {
    syncNowWorkspaceId: signal<string | undefined>(undefined),
    issueRevealErrorText: signal(''),
    reconnectingMappingId: signal<string | undefined>(undefined),
  };
}

export type SyncState = ReturnType<typeof createSyncState>;

export function createSyncActions({
  state,
  sync,
  env,
  statusActions,
  conflictReviewActions,
  setupActions,
}: {
  state: AppState;
  sync: SyncState;
  env: Environment;
  statusActions: Pick<
    StatusActions,
    | 'applyErrorCode'
    | 'refreshSyncStatus'
    | 'refreshStatusAfterFailure'
    | 'refreshAfterOwnSync'
    | 'runStatusCommand'
    | 'startStatusPolling'
    | 'stopStatusPolling'
  >;
  conflictReviewActions: Pick<ConflictReviewActions, 'conflictPending' | 'openConflictReview'>;
  setupActions: Pick<SetupActions, 'reconnectGitHub'>;
}) {
  const { conflictPending } = conflictReviewActions;
  const offlineMapping = computed(() =>
    offlineMappingFor(state.currentErrorCode.value, state.setupStatus.value?.mappings),
  );
  const offlineMappingLabel = computed(() => offlineMappingLabelOf(offlineMapping.value));
  const attentionBannerText = computed(() =>
    conflictPending.value ? statusErrorText('sync_conflicts_staged').text : state.attentionText.value,
  );
  const toggle = computed(() => {
    const offline = offlineMapping.value;
    return statusToggleView({
      conflictPending: conflictPending.value,
      reauthorizationNeeded: state.reauthorizationNeeded.value,
      reconnectingMapping: sync.reconnectingMappingId.value !== undefined,
      autoSyncBusy: state.autoSyncBusy.value,
      offlineMappingLabel: offline ? offlineMappingLabel.value : undefined,
      automaticSyncEnabled: state.automaticSyncEnabled.value,
      workspaceState: state.selectedWorkspace.value?.state,
      currentErrorCode: state.currentErrorCode.value,
      progressStage: state.progressStage.value,
    });
  });
  const syncNowVisible = computed(
    () =>
      state.automaticSyncEnabled.value &&
      !state.remoteOnly.value &&
      state.statusWorkspaces.value.length > 0 &&
      !conflictPending.value,
  );

  async function enableAutomaticSync() {
    if (state.autoSyncBusy.value) return;
    state.autoSyncBusy.value = true;
    state.setAttentionText('');
    state.setCurrentErrorCode('');
    state.setProgress('正在准备首次同步', 'checking_directories');
    statusActions.startStatusPolling(firstSyncPollPeriod);
    try {
      let enabled: NumberedStatusAnswer;
      try {
        enabled = await statusActions.runStatusCommand('enable_automatic_sync');
      } catch (failure) {
        const code = failureText(failure);
        statusActions.applyErrorCode(code, true);
        await statusActions.refreshStatusAfterFailure(code, true);
        return;
      }
      state.setAutomaticSyncEnabled(true);
      state.authorizationRestored();
      if (enabled.claim()) state.setTrayLabel(trayLabelFor(state.applyStatusAnswer(enabled.answer)));
      state.setAttentionText('');
      state.setCurrentErrorCode('');
      await statusActions.refreshAfterOwnSync();
      statusActions.startStatusPolling();
    } finally {
      state.setProgress('', '');
      if (!state.automaticSyncEnabled.value) statusActions.stopStatusPolling();
      state.autoSyncBusy.value = false;
    }
  }

  async function disableAutomaticSync() {
    if (state.autoSyncBusy.value || !state.automaticSyncEnabled.value) return;
    state.autoSyncBusy.value = true;
    try {
      const disabled = await statusActions.runStatusCommand('disable_automatic_sync');
      // A poll read still under way would bring back the computed tray label.
      disabled.claim();
      state.applyStatusAnswer(disabled.answer);
      state.setAutomaticSyncEnabled(false);
      state.setTrayLabel(trayLabelSyncOff);
      state.setAttentionText('');
      state.setCurrentErrorCode('');
      state.setProgress('', '');
      statusActions.stopStatusPolling();
      await env.invoke('set_tray_status', { label: trayLabelSyncOff });
    } catch {
      state.setAttentionText(fallbackText.disableAutomaticSync);
    } finally {
      state.autoSyncBusy.value = false;
    }
  }

  async function syncNow() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || sync.syncNowWorkspaceId.value !== undefined || state.remoteOnly.value) {
      return;
    }
    sync.syncNowWorkspaceId.value = workspaceId;
    state.setProgress('正在重新检查项目状态', 'checking_directories');
    state.setAttentionText('');
    sync.issueRevealErrorText.value = '';
    try {
      try {
        await env.invoke('daemon_sync_now', { workspaceId });
      } catch (failure) {
        const code = failureText(failure);
        if (failedWith(failure, 'daemon_sync_now', 'sync_in_progress')) {
          // Another cycle runs; its outcome is what the status will show.
          state.setCurrentErrorCode('');
          state.setAttentionText('');
          await statusActions.refreshSyncStatus();
        } else {
          statusActions.applyErrorCode(code);
          await statusActions.refreshStatusAfterFailure(code);
        }
        return;
      }
      state.setCurrentErrorCode('');
      state.setAttentionText('');
      await statusActions.refreshAfterOwnSync();
    } finally {
      sync.syncNowWorkspaceId.value = undefined;
      state.setProgress('', '');
    }
  }

  async function continueAfterReconnect() {
    if (state.reauthorizationNeeded.value) await setupActions.reconnectGitHub();
    else if (state.automaticSyncEnabled.value) await syncNow();
    else await enableAutomaticSync();
  }

  /** The offline folder: macOS mounts it again, then sync goes on as after any reconnect. */
  async function reconnectOfflineMapping() {
    const mapping = offlineMapping.value;
    if (!mapping || sync.reconnectingMappingId.value !== undefined) return;
    const label = offlineMappingLabel.value;
    sync.reconnectingMappingId.value = mapping.id;
    state.setDestinationErrorText('');
    state.setAttentionText(`${label}正在通过 macOS 重新连接网络磁盘…`);
    try {
      let answer: SetupStatusView;
      try {
        answer = await env.invoke('reconnect_configured_mapping', {
          mappingId: mapping.id,
          workspaceId: state.selectedWorkspaceId.value,
        });
      } catch (failure) {
        state.setAttentionText(
          failedWith(failure, 'reconnect_configured_mapping', 'mapping_reconnect_target_missing')
            ? `${label}仍然离线。Kestravon 没有找到与此目录匹配的 SMB 地址；请先在 Finder 的“前往 → 连接服务器”连接一次，再返回重试。`
            : `${label}${fallbackText.reconnectMappingSuffix}`,
        );
        return;
      }
      state.applySetupAnswer(answer);
      sync.reconnectingMappingId.value = undefined;
      await continueAfterReconnect();
    } finally {
      sync.reconnectingMappingId.value = undefined;
    }
  }

  async function statusToggleAction() {
    switch (toggle.value.action) {
      case 'openConflictReview':
        conflictReviewActions.openConflictReview();
        return;
      case 'reconnectOfflineMapping':
        return reconnectOfflineMapping();
      case 'reconnectGitHub':
        return setupActions.reconnectGitHub();
      case 'disableAutomaticSync':
        return disableAutomaticSync();
      case 'enableAutomaticSync':
        return enableAutomaticSync();
    }
  }

  async function revealIssueFile() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || state.selectedIssue.value?.canReveal !== true) return;
    sync.issueRevealErrorText.value = '';
    try {
      await env.invoke('reveal_sync_issue_file', { workspaceId });
    } catch {
      sync.issueRevealErrorText.value = fallbackText.revealSyncIssueFile;
    }
  }

  return {
    offlineMapping,
    offlineMappingLabel,
    attentionBannerText,
    toggle,
    syncNowVisible,
    enableAutomaticSync,
    disableAutomaticSync,
    syncNow,
    continueAfterReconnect,
    reconnectOfflineMapping,
    statusToggleAction,
    revealIssueFile,
  };
}

export type SyncActions = ReturnType<typeof createSyncActions>;
