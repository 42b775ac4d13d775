// The sync controls: the status toggle (automatic sync on and off, the conflict review,
// reconnecting a folder or GitHub), sync now, the attention banner's actions and the
// conflict review with its previews and the application of one-sided changes.

import { computed, signal } from '@preact/signals';
import {
  containsAny,
  failureText,
  fallbackText,
  resolutionErrorText,
  resolutionReconnectFragments,
  statusErrorText,
} from '../lib/errorText';
import { groupEvidenceByFile, type ConflictFileGroup, type PreviewSide } from '../lib/evidence';
import { buildTroubleshootingPrompt } from '../lib/prompts';
import {
  canApplyDetectedChanges,
  conflictCounts,
  hasVerifiedSync,
  isConflictPending,
  isRecordComplete,
  stagedRecordOf,
  statusToggleView,
} from '../lib/syncControls';
import { trayLabelFor, trayLabelSyncOff } from '../lib/tray';
import type { StatusView } from '../types';
import type { App } from './app';

export const firstSyncPollPeriod = 700;
export const troubleshootingCopiedDuration = 1800;

export function createSyncState() {
  return {
    syncNowWorkspaceId: signal<string | undefined>(undefined),
    issueRevealErrorText: signal(''),
    troubleshootingCopied: signal(false),
    troubleshootingCopyErrorText: signal(''),
    conflictReviewOpen: signal(false),
    conflictReviewErrorText: signal(''),
    resolutionErrorCode: signal(''),
    resolvingChanges: signal(false),
    conflictPreviewKey: signal(''),
  };
}

export type SyncState = ReturnType<typeof createSyncState>;

export function createSyncActions(app: App) {
  const { state, sync, env } = app;
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;

  const conflictPending = computed(() =>
    isConflictPending(state.currentErrorCode.value, app.activityActions.projectActivity.value),
  );
  const attentionBannerText = computed(() =>
    conflictPending.value ? statusErrorText('conflicts_staged').text : state.attentionText.value,
  );
  const stagedRecord = computed(() =>
    stagedRecordOf(conflictPending.value, app.activityActions.projectActivity.value),
  );
  const conflictFiles = computed<ConflictFileGroup[]>(() => groupEvidenceByFile(stagedRecord.value));
  const recordComplete = computed(() => isRecordComplete(stagedRecord.value));
  const oneSidedOnly = computed(() => canApplyDetectedChanges(stagedRecord.value, conflictFiles.value));
  const counts = computed(() => conflictCounts(stagedRecord.value, conflictFiles.value));
  const needsGitHubReconnect = computed(() =>
    containsAny(sync.resolutionErrorCode.value, resolutionReconnectFragments),
  );
  const troubleshootingPrompt = computed(() => {
    const status = state.setupStatus.value;
    if (!status?.repositoryFullName || !status.workspaceId) return '';
    return buildTroubleshootingPrompt(env.web, {
      repositoryFullName: status.repositoryFullName,
      version: state.currentVersion.value,
      workspaceId: status.workspaceId,
      errorCode: sync.resolutionErrorCode.value || state.currentErrorCode.value || 'sync_conflicts_staged',
      mappings: status.mappings ?? [],
      fileGroups: conflictFiles.value,
    });
  });
  const toggle = computed(() => {
    const offline = app.dashboardActions.offlineMapping.value;
    return statusToggleView({
      conflictPending: conflictPending.value,
      reauthorizationNeeded: state.reauthorizationNeeded.value,
      reconnectingMapping: app.dashboard.reconnectingMappingId.value !== undefined,
      offlineMappingLabel: offline ? app.dashboardActions.offlineMappingLabel.value : undefined,
      automaticSyncEnabled: state.automaticSyncEnabled.value,
      workspaceState: state.selectedWorkspace.value?.state,
      currentErrorCode: state.currentErrorCode.value,
      progressStage: state.progressStage.value,
    });
  });
  // The progress line explains a first sync only while the project has none verified.
  const firstSyncPending = computed(() => !hasVerifiedSync(app.activityActions.projectActivity.value));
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
    state.attentionText.value = '';
    state.currentErrorCode.value = '';
    state.progressLabel.value = '正在准备首次同步';
    state.progressStage.value = 'checking_directories';
    app.status.startStatusPolling(firstSyncPollPeriod);
    try {
      const sequence = app.status.beginStatusRead();
      let answer: StatusView;
      try {
        answer = await env.invoke<StatusView>('enable_automatic_sync');
      } catch (failure) {
        const code = failureText(failure);
        app.status.applyErrorCode(code);
        await app.status.refreshStatusAfterFailure(code);
        return;
      }
      state.automaticSyncEnabled.value = true;
      state.reauthorizationNeeded.value = false;
      if (app.status.claimStatusRead(sequence)) {
        const workspaces = Array.isArray(answer?.workspaces) ? answer.workspaces : [];
        state.statusWorkspaces.value = workspaces;
        state.trayLabel.value = trayLabelFor(workspaces);
      }
      state.attentionText.value = '';
      state.currentErrorCode.value = '';
      app.documentActions.afterOwnSync();
      await app.status.refreshSyncStatus();
      app.status.startStatusPolling();
    } finally {
      state.progressLabel.value = '';
      state.progressStage.value = '';
      if (!state.automaticSyncEnabled.value) app.status.stopStatusPolling();
      state.autoSyncBusy.value = false;
    }
  }

  async function disableAutomaticSync() {
    if (state.autoSyncBusy.value || !state.automaticSyncEnabled.value) return;
    state.autoSyncBusy.value = true;
    try {
      const sequence = app.status.beginStatusRead();
      const answer = await env.invoke<StatusView>('disable_automatic_sync');
      // A poll read still under way would bring back the computed tray label.
      app.status.claimStatusRead(sequence);
      state.statusWorkspaces.value = Array.isArray(answer?.workspaces) ? answer.workspaces : [];
      state.automaticSyncEnabled.value = false;
      state.trayLabel.value = trayLabelSyncOff;
      state.attentionText.value = '';
      state.currentErrorCode.value = '';
      state.progressLabel.value = '';
      state.progressStage.value = '';
      app.status.stopStatusPolling();
      await env.invoke('set_tray_status', { label: trayLabelSyncOff });
    } catch {
      state.attentionText.value = fallbackText.disableAutomaticSync;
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
    state.progressLabel.value = '正在重新检查项目状态';
    state.progressStage.value = 'checking_directories';
    state.attentionText.value = '';
    sync.issueRevealErrorText.value = '';
    try {
      try {
        await env.invoke('daemon_sync_now', { workspaceId });
      } catch (failure) {
        const code = failureText(failure);
        if (code.includes('sync_in_progress')) {
          // Another cycle runs; its outcome is what the status will show.
          state.currentErrorCode.value = '';
          state.attentionText.value = '';
          await app.status.refreshSyncStatus();
        } else {
          app.status.applyErrorCode(code);
          await app.status.refreshStatusAfterFailure(code);
        }
        return;
      }
      state.currentErrorCode.value = '';
      state.attentionText.value = '';
      app.documentActions.afterOwnSync();
      await app.status.refreshSyncStatus();
    } finally {
      sync.syncNowWorkspaceId.value = undefined;
      state.progressLabel.value = '';
      state.progressStage.value = '';
    }
  }

  async function continueAfterReconnect() {
    if (state.reauthorizationNeeded.value) await app.setupActions.reconnectGitHub();
    else if (state.automaticSyncEnabled.value) await syncNow();
    else await enableAutomaticSync();
  }

  async function statusToggleAction() {
    switch (toggle.value.action) {
      case 'openConflictReview':
        sync.conflictReviewOpen.value = true;
        return;
      case 'reconnectOfflineMapping':
        return app.dashboardActions.reconnectOfflineMapping();
      case 'reconnectGitHub':
        return app.setupActions.reconnectGitHub();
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

  async function copyTroubleshootingPrompt() {
    const prompt = troubleshootingPrompt.value;
    if (prompt === '') return;
    sync.troubleshootingCopyErrorText.value = '';
    try {
      await env.invoke('plugin:clipboard-manager|write_text', { text: prompt });
    } catch {
      sync.troubleshootingCopyErrorText.value = fallbackText.copyTroubleshootingPrompt;
      if (sync.conflictReviewOpen.value) {
        sync.conflictReviewErrorText.value = fallbackText.copyTroubleshootingPrompt;
      }
      return;
    }
    sync.troubleshootingCopied.value = true;
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = undefined;
      sync.troubleshootingCopied.value = false;
    }, troubleshootingCopiedDuration);
  }

  function toggleConflictReview() {
    sync.conflictReviewOpen.value = !sync.conflictReviewOpen.value;
  }

  function closeConflictReview() {
    sync.conflictReviewOpen.value = false;
  }

  async function openStagedCopies() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined) return;
    sync.conflictReviewErrorText.value = '';
    try {
      await env.invoke('open_staged_incoming', { workspaceId });
    } catch {
      sync.conflictReviewErrorText.value = fallbackText.openStagedIncoming;
    }
  }

  async function previewConflictVersion(group: ConflictFileGroup, side: PreviewSide) {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || sync.conflictPreviewKey.value !== '') return;
    sync.conflictReviewErrorText.value = '';
    sync.conflictPreviewKey.value = `${group.id}:${side}`;
    try {
      if (side === 'local') {
        const opened = await env.invoke<boolean>('open_local_cloud_file', { path: group.path, workspaceId });
        if (opened !== true) throw 'conflict_local_file_missing';
      } else {
        await app.cloudActions.showInCloudBrowser(group.path);
      }
    } catch (failure) {
      const text = failureText(failure);
      if (text.includes('conflict_local_file_missing')) {
        sync.conflictReviewErrorText.value = '本地这一版本已经不存在，可查看 GitHub 或 Kestravon 保留副本。';
      } else if (text.includes('conflict_cloud_file_missing')) {
        sync.conflictReviewErrorText.value = 'GitHub 当前版本已经不存在，可查看本地文件或 Kestravon 保留副本。';
      } else {
        sync.conflictReviewErrorText.value =
          side === 'local' ? fallbackText.openConflictLocal : fallbackText.openConflictRemote;
      }
    } finally {
      sync.conflictPreviewKey.value = '';
    }
  }

  async function applyDetectedChanges() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || sync.resolvingChanges.value || !oneSidedOnly.value) return;
    sync.resolvingChanges.value = true;
    sync.conflictReviewErrorText.value = '';
    sync.resolutionErrorCode.value = '';
    try {
      try {
        await env.invoke('resolve_detected_changes', { workspaceId });
      } catch (failure) {
        const code = failureText(failure);
        sync.resolutionErrorCode.value = code;
        if (containsAny(code, resolutionReconnectFragments)) state.reauthorizationNeeded.value = true;
        sync.conflictReviewErrorText.value = resolutionErrorText(code);
        await app.status.refreshSyncStatus();
        return;
      }
      sync.conflictReviewOpen.value = false;
      app.documentActions.afterOwnSync();
      await app.status.refreshSyncStatus();
    } finally {
      sync.resolvingChanges.value = false;
    }
  }

  function clearTimers() {
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = undefined;
  }

  return {
    conflictPending,
    attentionBannerText,
    stagedRecord,
    conflictFiles,
    recordComplete,
    oneSidedOnly,
    counts,
    needsGitHubReconnect,
    troubleshootingPrompt,
    toggle,
    firstSyncPending,
    syncNowVisible,
    enableAutomaticSync,
    disableAutomaticSync,
    syncNow,
    continueAfterReconnect,
    statusToggleAction,
    revealIssueFile,
    copyTroubleshootingPrompt,
    toggleConflictReview,
    closeConflictReview,
    openStagedCopies,
    previewConflictVersion,
    applyDetectedChanges,
    clearTimers,
  };
}

export type SyncActions = ReturnType<typeof createSyncActions>;
