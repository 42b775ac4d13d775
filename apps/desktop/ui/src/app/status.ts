// When the page asks the backend for the status: the setup-status read at creation and on
// focus, the paired status and activity read that drives the tray label, the status poll, and
// the commands that answer the status (turning automatic sync on or off), numbered as reads so
// that their answers and the reads' never overwrite a newer one.

import { fallbackText, statusErrorText } from '../lib/errorText';
import { restoredProjectListText } from '../lib/setupText';
import { trayLabelAttention, trayLabelFor } from '../lib/tray';
import type { CallName, CallResult } from '../bridge';
import type { ActivityView, SetupStatusView, StatusView } from '../types';
import type { CloudActions } from './cloud';
import type { DocumentActions } from './documents';
import type { Environment } from './environment';
import type { AppState, RailState } from './state';
import type { StatusReads } from './statusReads';

export const statusPollPeriod = 3000;

/** The commands whose answer is the sync's status after they ran. */
export type StatusAnswerCommand = {
  [Name in CallName]: CallResult<Name> extends StatusView ? Name : never;
}[CallName];

/** An answer of a numbered status command. `claim()`, called where the answer is applied,
 *  tells whether no newer read was applied before it; from then on no older read applies. */
export interface NumberedStatusAnswer {
  answer: StatusView;
  claim(): boolean;
}

export function createStatusActions({
  state,
  rail,
  env,
  statusReads,
  documentActions,
  cloudActions,
}: {
  state: AppState;
  rail: Pick<RailState, 'setSignedOutHere'>;
  env: Environment;
  statusReads: StatusReads;
  documentActions: Pick<DocumentActions, 'loadProjectDocuments' | 'noteSyncActivity' | 'afterOwnSync'>;
  cloudActions: Pick<CloudActions, 'reopenForRemoteOnly'>;
}) {
  const { beginStatusRead, claimStatusRead } = statusReads;
  let pollTimer: ReturnType<typeof setInterval> | undefined;
  let refreshesInFlight = 0;

  /** Shows the text of the selected project's error `code`: `failedEnabling` when it ended an
   *  attempt to turn automatic sync on, with GitHub's `refusal` when the code is a refused
   *  push. */
  function applyErrorCode(code: string, failedEnabling = false, refusal?: string | null) {
    state.setCurrentErrorCode(code);
    if (code === '') {
      state.setAttentionText('');
      return;
    }
    const result = statusErrorText(code, {
      mappings: state.setupStatus.value?.mappings,
      issueCode: state.selectedIssue.value?.code,
      fileCount: state.selectedIssue.value?.files,
      automaticSyncEnabled: state.automaticSyncEnabled.value,
      refusal,
      repositoryFullName: state.setupStatus.value?.repositoryFullName,
      failedEnabling,
    });
    if (result.reauthorizationNeeded) state.authorizationLost();
    state.setAttentionText(result.text);
  }

  async function sendTrayLabel(label: string) {
    state.setTrayLabel(label);
    await env.invoke('set_tray_status', { label });
  }

  async function showStatusReadFailure() {
    state.setAttentionText(fallbackText.readStatus);
    try {
      await sendTrayLabel(trayLabelAttention);
    } catch {
      // The tray keeps its last text; the notice on the page already tells the user.
    }
  }

  async function refreshSyncStatus(): Promise<void> {
    const sequence = beginStatusRead();
    refreshesInFlight += 1;
    try {
      let status: StatusView;
      let activity: ActivityView[];
      try {
        [status, activity] = await Promise.all([
          env.invoke('daemon_status'),
          env.invoke('daemon_activity'),
        ]);
      } catch {
        if (claimStatusRead(sequence)) await showStatusReadFailure();
        return;
      }
      if (!claimStatusRead(sequence)) return;
      const workspaces = state.applyStatusAnswer(status);
      state.activityFeed.value = Array.isArray(activity) ? activity : [];
      const selectedId = state.setupStatus.value?.workspaceId ?? undefined;
      const selected = workspaces.find((workspace) => workspace.id === selectedId);
      const progress = status?.progress;
      const ownProgress = progress && selectedId !== undefined && progress.workspaceId === selectedId;
      state.setProgress(ownProgress ? progress.label : '', ownProgress ? progress.stage : '');
      applyErrorCode(selected?.errorCode ?? '', false, selected?.refusal);
      documentActions.noteSyncActivity(sequence);
      try {
        await sendTrayLabel(trayLabelFor(workspaces));
      } catch {
        if (statusReads.stillNewest(sequence)) await showStatusReadFailure();
      }
    } finally {
      refreshesInFlight -= 1;
    }
  }

  /** After a sync request failed with `code`: the status alone, the selected project's own
   *  code before the request's. A failed read changes nothing. */
  async function refreshStatusAfterFailure(code: string, failedEnabling = false): Promise<void> {
    const sequence = beginStatusRead();
    let status: StatusView;
    try {
      status = await env.invoke('daemon_status');
    } catch {
      return;
    }
    if (!claimStatusRead(sequence)) return;
    const workspaces = state.applyStatusAnswer(status);
    const selectedId = state.setupStatus.value?.workspaceId ?? undefined;
    const selected = workspaces.find((workspace) => workspace.id === selectedId);
    applyErrorCode(
      selected?.errorCode || code,
      failedEnabling,
      selected?.errorCode ? selected.refusal : null,
    );
  }

  /** The page's own sync (or resolution) reached the repository: the documents are read again
   *  and then the status. */
  async function refreshAfterOwnSync(): Promise<void> {
    documentActions.afterOwnSync();
    await refreshSyncStatus();
  }

  /** Sends `name`, numbered as a status read from the moment it is sent; a failure rejects with
   *  the command's failure. */
  async function runStatusCommand(name: StatusAnswerCommand): Promise<NumberedStatusAnswer> {
    const sequence = beginStatusRead();
    const answer: StatusView = await env.invoke(name);
    return { answer, claim: () => claimStatusRead(sequence) };
  }

  function stopStatusPolling() {
    if (pollTimer !== undefined) clearInterval(pollTimer);
    pollTimer = undefined;
  }

  function startStatusPolling(period = statusPollPeriod) {
    stopStatusPolling();
    pollTimer = setInterval(() => {
      // A tick while a read is still out waits for the next tick instead of piling up.
      if (refreshesInFlight === 0) void refreshSyncStatus();
    }, period);
  }

  function isPolling(): boolean {
    return pollTimer !== undefined;
  }

  async function loadSetupStatus(): Promise<void> {
    let status: SetupStatusView;
    try {
      status = await env.invoke('setup_status');
    } catch {
      state.setSetupErrorText(fallbackText.readSetupStatus);
      state.initialLoading.value = false;
      return;
    }
    state.applySetupRead(status);
    // The sign-out is the backend's to remember: a reload must not bring the account back.
    rail.setSignedOutHere(status?.githubSignedOut === true);
    state.initialLoading.value = false;
    const restored = status?.restoredProjectList;
    if (!status?.configured) {
      if (restored) state.setSetupErrorText(restoredProjectListText(restored));
      return;
    }
    await documentActions.loadProjectDocuments();
    if (restored) state.setProjectNoticeText(restoredProjectListText(restored));
    if (status.syncMode === 'remote_only') await cloudActions.reopenForRemoteOnly();
    let enabled = false;
    try {
      enabled = (await env.invoke('automatic_sync_preference')) === true;
    } catch {
      enabled = false;
    }
    state.setAutomaticSyncEnabled(enabled);
    await refreshSyncStatus();
    if (state.automaticSyncEnabled.value) startStatusPolling();
  }

  return {
    applyErrorCode,
    refreshSyncStatus,
    refreshStatusAfterFailure,
    refreshAfterOwnSync,
    runStatusCommand,
    startStatusPolling,
    stopStatusPolling,
    isPolling,
    loadSetupStatus,
  };
}

export type StatusActions = ReturnType<typeof createStatusActions>;
