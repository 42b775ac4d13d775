// The rail's version chip: the silent update check (at start and on a focus after a long
// while), the manual check with its toast, and installing the available update.

import { fallbackText } from '../lib/errorText';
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
      const update = await env.invoke('update_status');
      state.setCurrentVersion(update.currentVersion);
      state.availableVersion.value = update.availableVersion ?? '';
      state.canInstallUpdate.value = update.canInstall !== false;
      if (manual) {
        const available = state.availableVersion.value;
        let text = `Kestravon ${state.currentVersion.value} 已是最新版本。`;
        if (available && state.canInstallUpdate.value) text = `发现新版本 ${available}，可点击版本按钮安装。`;
        else if (available) text = `发现新版本 ${available}。这里无法自动安装，可点击版本按钮打开下载页。`;
        showToast(text, false);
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

  /** Where the program cannot install (it does not run from an installation of its own), the
   *  chip opens the download page instead. */
  async function openDownloadPage() {
    try {
      await env.invoke('plugin:opener|open_url', { url: env.downloadPage });
    } catch {
      showToast('无法打开下载页，请检查默认浏览器设置后重试。', true);
    }
  }

  async function installUpdate() {
    if (state.availableVersion.value === '' || rail.updateInstalling.value) return;
    if (!state.canInstallUpdate.value) {
      await openDownloadPage();
      return;
    }
    rail.updateInstalling.value = true;
    try {
      // On success the backend restarts the application; the chip keeps its text until then.
      await env.invoke('install_available_update');
    } catch {
      rail.updateInstalling.value = false;
    }
  }

  return { clearToast, checkForUpdate, checkForUpdateIfStale, installUpdate, openDownloadPage };
}

export type UpdateActions = ReturnType<typeof createUpdateActions>;
