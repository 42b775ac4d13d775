// The conflict review: the staged record of the selected project with its files grouped,
// the previews of either side, the copies set aside, applying the changes when every one of
// them is one-sided, and the troubleshooting prompt (also offered by the attention banner).
// Its state lives in the sync controls' (SyncState).

import { computed } from '@preact/signals';
import {
  containsAny,
  failureText,
  fallbackText,
  resolutionErrorText,
  resolutionReconnectFragments,
} from '../lib/errorText';
import { groupEvidenceByFile, type ConflictFileGroup, type PreviewSide } from '../lib/evidence';
import { buildTroubleshootingPrompt } from '../lib/prompts';
import {
  canApplyDetectedChanges,
  conflictCounts,
  isConflictPending,
  isRecordComplete,
  stagedRecordOf,
} from '../lib/syncControls';
import type { ActivityActions } from './activity';
import type { CloudActions } from './cloud';
import type { DocumentActions } from './documents';
import type { Environment } from './environment';
import type { AppState } from './state';
import type { StatusActions } from './status';
import type { SyncState } from './sync';

export const troubleshootingCopiedDuration = 1800;

export function createConflictReviewActions({
  state,
  sync,
  env,
  statusActions,
  activityActions,
  documentActions,
  cloudActions,
}: {
  state: AppState;
  sync: SyncState;
  env: Environment;
  statusActions: Pick<StatusActions, 'refreshSyncStatus'>;
  activityActions: Pick<ActivityActions, 'projectActivity'>;
  documentActions: Pick<DocumentActions, 'afterOwnSync'>;
  cloudActions: Pick<CloudActions, 'showInCloudBrowser'>;
}) {
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;

  const conflictPending = computed(() =>
    isConflictPending(state.currentErrorCode.value, activityActions.projectActivity.value),
  );
  const stagedRecord = computed(() =>
    stagedRecordOf(conflictPending.value, activityActions.projectActivity.value),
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
        const opened = await env.invoke('open_local_cloud_file', { path: group.path, workspaceId });
        if (opened !== true) throw 'conflict_local_file_missing';
      } else {
        await cloudActions.showInCloudBrowser(group.path);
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
        await statusActions.refreshSyncStatus();
        return;
      }
      sync.conflictReviewOpen.value = false;
      documentActions.afterOwnSync();
      await statusActions.refreshSyncStatus();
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
    stagedRecord,
    conflictFiles,
    recordComplete,
    oneSidedOnly,
    counts,
    needsGitHubReconnect,
    troubleshootingPrompt,
    copyTroubleshootingPrompt,
    toggleConflictReview,
    closeConflictReview,
    openStagedCopies,
    previewConflictVersion,
    applyDetectedChanges,
    clearTimers,
  };
}

export type ConflictReviewActions = ReturnType<typeof createConflictReviewActions>;
