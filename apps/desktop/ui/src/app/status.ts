// When the page asks the backend: creation, the setup-status read, the paired status and
// activity read that drives the tray label, the status poll, the window-focus handler and
// the silent update check.

import { fallbackText, statusErrorText } from '../lib/errorText';
import { trayLabelAttention, trayLabelFor } from '../lib/tray';
import type { ActivityView, SetupStatusView, StatusView, UpdateStatus } from '../types';
import type { App } from './app';

export const statusPollPeriod = 3000;
export const firstUpdateCheckDelay = 2500;
export const focusUpdateCheckAge = 900_000;

export function createStatusActions(app: App) {
  const { state, env } = app;
  let pollTimer: ReturnType<typeof setInterval> | undefined;
  let refreshesInFlight = 0;
  // Every status read takes a number when it is sent; an answer older than the newest one
  // applied is dropped, so a slow read cannot overwrite a newer one.
  let statusReadsIssued = 0;
  let newestStatusReadApplied = 0;

  function beginStatusRead(): number {
    statusReadsIssued += 1;
    return statusReadsIssued;
  }

  /** The number of the last status read issued. */
  function lastStatusRead(): number {
    return statusReadsIssued;
  }

  /** Takes an answer of read `sequence` if no newer read was applied before it. */
  function claimStatusRead(sequence: number): boolean {
    if (sequence < newestStatusReadApplied) return false;
    newestStatusReadApplied = sequence;
    return true;
  }

  /** The selected project's error code and its notice. */
  function applyErrorCode(code: string) {
    state.currentErrorCode.value = code;
    if (code === '') {
      state.attentionText.value = '';
      return;
    }
    const result = statusErrorText(code, {
      mappings: state.setupStatus.value?.mappings,
      issueCode: state.selectedIssue.value?.code,
      automaticSyncEnabled: state.automaticSyncEnabled.value,
    });
    if (result.reauthorizationNeeded) state.reauthorizationNeeded.value = true;
    state.attentionText.value = result.text;
  }

  async function sendTrayLabel(label: string) {
    state.trayLabel.value = label;
    await env.invoke('set_tray_status', { label });
  }

  async function showStatusReadFailure() {
    state.attentionText.value = fallbackText.readStatus;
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
          env.invoke<StatusView>('daemon_status'),
          env.invoke<ActivityView[]>('daemon_activity'),
        ]);
      } catch {
        if (claimStatusRead(sequence)) await showStatusReadFailure();
        return;
      }
      if (!claimStatusRead(sequence)) return;
      const workspaces = Array.isArray(status?.workspaces) ? status.workspaces : [];
      state.statusWorkspaces.value = workspaces;
      state.activityFeed.value = Array.isArray(activity) ? activity : [];
      const selectedId = state.setupStatus.value?.workspaceId ?? undefined;
      const selected = workspaces.find((workspace) => workspace.id === selectedId);
      const progress = status?.progress;
      const ownProgress = progress && selectedId !== undefined && progress.workspaceId === selectedId;
      state.progressLabel.value = ownProgress ? progress.label : '';
      state.progressStage.value = ownProgress ? progress.stage : '';
      applyErrorCode(selected?.errorCode ?? '');
      app.documentActions.noteSyncActivity(sequence);
      try {
        await sendTrayLabel(trayLabelFor(workspaces));
      } catch {
        if (sequence >= newestStatusReadApplied) await showStatusReadFailure();
      }
    } finally {
      refreshesInFlight -= 1;
    }
  }

  /** After a sync request failed with `code`: the status alone, the selected project's own
   *  code before the request's. A failed read changes nothing. */
  async function refreshStatusAfterFailure(code: string): Promise<void> {
    const sequence = beginStatusRead();
    let status: StatusView;
    try {
      status = await env.invoke<StatusView>('daemon_status');
    } catch {
      return;
    }
    if (!claimStatusRead(sequence)) return;
    const workspaces = Array.isArray(status?.workspaces) ? status.workspaces : [];
    state.statusWorkspaces.value = workspaces;
    const selectedId = state.setupStatus.value?.workspaceId ?? undefined;
    const selected = workspaces.find((workspace) => workspace.id === selectedId);
    applyErrorCode(selected?.errorCode || code);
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
      status = await env.invoke<SetupStatusView>('setup_status');
    } catch {
      state.setupErrorText.value = fallbackText.readSetupStatus;
      state.initialLoading.value = false;
      return;
    }
    state.setupStatus.value = status;
    state.initialLoading.value = false;
    if (!status?.configured) return;
    await app.documentActions.loadProjectDocuments();
    if (status.syncMode === 'remote_only') await app.cloudActions.reopenForRemoteOnly();
    let enabled = false;
    try {
      enabled = (await env.invoke<boolean>('automatic_sync_preference')) === true;
    } catch {
      enabled = false;
    }
    state.automaticSyncEnabled.value = enabled;
    await refreshSyncStatus();
    if (state.automaticSyncEnabled.value) startStatusPolling();
  }

  async function checkForUpdate(manual: boolean): Promise<void> {
    if (state.updateCheckBusy.value) return;
    state.updateCheckBusy.value = true;
    if (manual) app.railActions.showToast('正在检查 Kestravon 更新…', false);
    try {
      const update = await env.invoke<UpdateStatus>('update_status');
      state.currentVersion.value = update.currentVersion;
      state.availableVersion.value = update.availableVersion ?? '';
      if (manual) {
        const available = state.availableVersion.value;
        app.railActions.showToast(
          available
            ? `发现新版本 ${available}，可点击版本按钮安装。`
            : `Kestravon ${state.currentVersion.value} 已是最新版本。`,
          false,
        );
      }
    } catch {
      if (manual) app.railActions.showToast(fallbackText.manualUpdateCheck, true);
    } finally {
      state.lastUpdateCheckAt.value = Date.now();
      state.updateCheckBusy.value = false;
    }
  }

  function handleWindowFocus() {
    void loadSetupStatus();
    if (app.setup.awaitingNewRepository.value) void app.setupActions.checkNewRepository();
    else if (app.setup.awaitingAppGrants.value) void app.setupActions.checkNewAppGrants();
    if (Date.now() - state.lastUpdateCheckAt.value > focusUpdateCheckAge) void checkForUpdate(false);
  }

  return {
    beginStatusRead,
    lastStatusRead,
    claimStatusRead,
    applyErrorCode,
    refreshSyncStatus,
    refreshStatusAfterFailure,
    startStatusPolling,
    stopStatusPolling,
    isPolling,
    loadSetupStatus,
    checkForUpdate,
    handleWindowFocus,
  };
}

export type StatusActions = ReturnType<typeof createStatusActions>;
