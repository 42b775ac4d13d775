// The rail's version chip: the silent update check (at start and on a focus after a long
// while), the manual check with its toast, and installing the available update.

import { fallbackText } from '../lib/errorText';
import type { UpdateStatus } from '../types';
import type { Environment } from './environment';
import type { AppState, RailState } from './state';

export const firstUpdateCheckDelay = 2500;
export const focusUpdateCheckAge = 900_000;
export const toastDuration = 3600;

export function createUpdateActions({
  state,
  rail,
  env,
}: {
  state: AppState;
  rail: RailState;
  env: Environment;
}) {
  let toastTimer: ReturnType<typeof setTimeout> | undefined;

  function clearToast() {
    if (toastTimer !== undefined) clearTimeout(toastTimer);
    toastTimer = undefined;
    rail.updateToastText.value = '';
    rail.updateToastError.value = false;
  }

  function showToast(text: string, error: boolean) {
    if (toastTimer !== undefined) clearTimeout(toastTimer);
    rail.updateToastText.value = text;
    rail.updateToastError.value = error;
    toastTimer = setTimeout(() => {
      toastTimer = undefined;
      rail.updateToastText.value = '';
      rail.updateToastError.value = false;
    }, toastDuration);
  }

  async function checkForUpdate(manual: boolean): Promise<void> {
    if (state.updateCheckBusy.value) return;
    state.updateCheckBusy.value = true;
    if (manual) showToast('正在检查 Kestravon 更新…', false);
    try {
      const update = await env.invoke<UpdateStatus>('update_status');
      state.currentVersion.value = update.currentVersion;
      state.availableVersion.value = update.availableVersion ?? '';
      if (manual) {
        const available = state.availableVersion.value;
        showToast(
          available
            ? `发现新版本 ${available}，可点击版本按钮安装。`
            : `Kestravon ${state.currentVersion.value} 已是最新版本。`,
          false,
        );
      }
    } catch {
      if (manual) showToast(fallbackText.manualUpdateCheck, true);
    } finally {
      state.lastUpdateCheckAt.value = Date.now();
      state.updateCheckBusy.value = false;
    }
  }

  /** On a window focus: the silent check, once the last one is old enough. */
  function checkForUpdateIfStale() {
    if (Date.now() - state.lastUpdateCheckAt.value > focusUpdateCheckAge) void checkForUpdate(false);
  }

  async function installUpdate() {
    if (state.availableVersion.value === '' || rail.updateInstalling.value) return;
    rail.updateInstalling.value = true;
    try {
      // On success the backend restarts the application; the chip keeps its text until then.
      await env.invoke('install_available_update');
    } catch {
      rail.updateInstalling.value = false;
    }
  }

  return { clearToast, checkForUpdate, checkForUpdateIfStale, installUpdate };
}

export type UpdateActions = ReturnType<typeof createUpdateActions>;
