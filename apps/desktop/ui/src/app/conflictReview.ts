// The conflict review: the staged record of the selected project with its files grouped,
// the previews of either side, the copies set aside, applying the changes when every one of
// them is one-sided, and the troubleshooting prompt (also offered by the attention banner).

import { computed, signal } from '@preact/signals';
import {
  failureText,
  fallbackText,
  resolutionErrorText,
  raisedByPage,
  resolutionNeedsReconnect,
  type PageFailureCode,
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
import type { Environment } from './environment';
import type { AppState } from './state';
import type { StatusActions } from './status';

export const troubleshootingCopiedDuration = 1800;

export function createConflictReviewState() {
  return {
    conflictReviewOpen: signal(false),
    conflictReviewErrorText: signal(''),
    resolutionErrorCode: signal(''),
    resolvingChanges: signal(false),
    conflictPreviewKey: signal(''),
    troubleshootingCopied: signal(false),
    troubleshootingCopyErrorText: signal(''),
  };
}

export type ConflictReviewState = ReturnType<typeof createConflictReviewState>;

export function createConflictReviewActions({
  state,
  review,
  env,
  statusActions,
  activityActions,
  cloudActions,
}: {
  state: AppState;
  review: ConflictReviewState;
  env: Environment;
  statusActions: Pick<StatusActions, 'refreshSyncStatus' | 'refreshAfterOwnSync'>;
  activityActions: Pick<ActivityActions, 'projectActivity'>;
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
    resolutionNeedsReconnect(review.resolutionErrorCode.value),
  );
  const troubleshootingPrompt = computed(() => {
    const status = state.setupStatus.value;
    if (!status?.repositoryFullName || !status.workspaceId) return '';
    return buildTroubleshootingPrompt(env.web, {
      repositoryFullName: status.repositoryFullName,
      version: state.currentVersion.value,
      workspaceId: status.workspaceId,
      errorCode: review.resolutionErrorCode.value || state.currentErrorCode.value || 'sync_conflicts_staged',
      mappings: status.mappings ?? [],
      fileGroups: conflictFiles.value,
    });
  });

  async function copyTroubleshootingPrompt() {
    const prompt = troubleshootingPrompt.value;
    if (prompt === '') return;
    review.troubleshootingCopyErrorText.value = '';
    try {
      await env.invoke('plugin:clipboard-manager|write_text', { text: prompt });
    } catch {
      review.troubleshootingCopyErrorText.value = fallbackText.copyTroubleshootingPrompt;
      if (review.conflictReviewOpen.value) {
        review.conflictReviewErrorText.value = fallbackText.copyTroubleshootingPrompt;
      }
      return;
    }
    review.troubleshootingCopied.value = true;
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      copiedTimer = undefined;
      review.troubleshootingCopied.value = false;
    }, troubleshootingCopiedDuration);
  }

  function toggleConflictReview() {
    review.conflictReviewOpen.value = !review.conflictReviewOpen.value;
  }

  function openConflictReview() {
    review.conflictReviewOpen.value = true;
  }

  function closeConflictReview() {
    review.conflictReviewOpen.value = false;
  }

  async function openStagedCopies() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined) return;
    review.conflictReviewErrorText.value = '';
    try {
      await env.invoke('open_staged_incoming', { workspaceId });
    } catch {
      review.conflictReviewErrorText.value = fallbackText.openStagedIncoming;
    }
  }

  async function previewConflictVersion(group: ConflictFileGroup, side: PreviewSide) {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || review.conflictPreviewKey.value !== '') return;
    review.conflictReviewErrorText.value = '';
    review.conflictPreviewKey.value = `${group.id}:${side}`;
    try {
      if (side === 'local') {
        const opened = await env.invoke('open_local_cloud_file', { path: group.path, workspaceId });
        if (opened !== true) throw 'conflict_local_file_missing' satisfies PageFailureCode;
      } else {
        await cloudActions.showInCloudBrowser(group.path);
      }
    } catch (failure) {
      if (raisedByPage(failure, 'conflict_local_file_missing')) {
        review.conflictReviewErrorText.value = '本地这一版本已经不存在，可查看 GitHub 或 Kestravon 保留副本。';
      } else if (raisedByPage(failure, 'conflict_cloud_file_missing')) {
        review.conflictReviewErrorText.value = 'GitHub 当前版本已经不存在，可查看本地文件或 Kestravon 保留副本。';
      } else {
        review.conflictReviewErrorText.value =
          side === 'local' ? fallbackText.openConflictLocal : fallbackText.openConflictRemote;
      }
    } finally {
      review.conflictPreviewKey.value = '';
    }
  }

  async function applyDetectedChanges() {
    const workspaceId = state.selectedWorkspaceId.value;
    if (workspaceId === undefined || review.resolvingChanges.value || !oneSidedOnly.value) return;
    review.resolvingChanges.value = true;
    review.conflictReviewErrorText.value = '';
    review.resolutionErrorCode.value = '';
    try {
      try {
        await env.invoke('resolve_detected_changes', { workspaceId });
      } catch (failure) {
        const code = failureText(failure);
        review.resolutionErrorCode.value = code;
        if (resolutionNeedsReconnect(code)) state.authorizationLost();
        review.conflictReviewErrorText.value = resolutionErrorText(code);
        await statusActions.refreshSyncStatus();
        return;
      }
      review.conflictReviewOpen.value = false;
      await statusActions.refreshAfterOwnSync();
    } finally {
      review.resolvingChanges.value = false;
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
    openConflictReview,
    closeConflictReview,
    openStagedCopies,
    previewConflictVersion,
    applyDetectedChanges,
    clearTimers,
  };
}

export type ConflictReviewActions = ReturnType<typeof createConflictReviewActions>;
