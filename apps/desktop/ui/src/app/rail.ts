// The project rail: switching and removing projects, the project menu, the account menu,
// the version chip with its update toast and the installation of an update.

import { fallbackText } from '../lib/errorText';
import type { ProjectSummaryView, SetupStatusView } from '../types';
import type { App } from './app';

export const toastDuration = 3600;
const projectMenuWidthReserve = 196;
const projectMenuHeightReserve = 104;

export function createRailActions(app: App) {
  const { state, rail, env } = app;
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

  async function selectProject(workspaceId: string) {
    if (rail.switchingProjectId.value !== undefined || state.readmeEditing.value) return;
    const selected = state.selectedWorkspaceId.value;
    if (state.addingProject.value) {
      // Leaving the card ends its connection work as "取消添加" does, so no phase is left
      // behind that would keep the connection buttons disabled.
      app.setupActions.cancelAddProject();
      if (workspaceId === selected) return;
    } else if (workspaceId === selected) {
      return;
    }
    rail.switchingProjectId.value = workspaceId;
    state.destinationErrorText.value = '';
    state.attentionText.value = '';
    app.documentActions.resetForProject();
    app.cloudActions.resetForProject();
    try {
      const status = await env.invoke<SetupStatusView>('select_project', { workspaceId });
      state.setupStatus.value = status;
      state.reauthorizationNeeded.value = false;
      await app.documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value) await app.status.refreshSyncStatus();
    } catch (failure) {
      state.destinationErrorText.value = String(failure).includes('sync_in_progress')
        ? '正在同步文件，完成后即可切换项目。'
        : fallbackText.switchProject;
    } finally {
      rail.switchingProjectId.value = undefined;
    }
  }

  function openProjectMenu(event: MouseEvent, project: ProjectSummaryView) {
    event.preventDefault();
    if (
      rail.switchingProjectId.value !== undefined ||
      rail.removingProjectId.value !== undefined ||
      state.readmeEditing.value ||
      state.addingProject.value
    ) {
      return;
    }
    rail.accountMenuOpen.value = false;
    rail.projectMenuErrorText.value = '';
    const { width, height } = env.viewport();
    rail.projectMenu.value = {
      project,
      x: Math.max(8, Math.min(event.clientX, width - projectMenuWidthReserve)),
      y: Math.max(8, Math.min(event.clientY, height - projectMenuHeightReserve)),
    };
  }

  function closeProjectMenu() {
    if (rail.removingProjectId.value !== undefined) return;
    rail.projectMenu.value = undefined;
    rail.projectMenuErrorText.value = '';
  }

  async function removeProject(project: ProjectSummaryView) {
    if (
      rail.removingProjectId.value !== undefined ||
      rail.switchingProjectId.value !== undefined ||
      state.readmeEditing.value
    ) {
      return;
    }
    if (
      !env.confirm(
        `从 Kestravon 列表移除“${project.displayName}”？不会删除 GitHub 仓库或本地目录。`,
      )
    ) {
      return;
    }
    rail.removingProjectId.value = project.workspaceId;
    rail.projectMenuErrorText.value = '';
    const removedSelected = project.workspaceId === state.selectedWorkspaceId.value;
    try {
      const status = await env.invoke<SetupStatusView>('remove_project', {
        workspaceId: project.workspaceId,
      });
      state.setupStatus.value = status;
      state.statusWorkspaces.value = state.statusWorkspaces.value.filter(
        (workspace) => workspace.id !== project.workspaceId,
      );
      rail.projectMenu.value = undefined;
      app.documentActions.resetForProject();
      app.cloudActions.resetForProject();
      if (removedSelected && status?.configured) await app.documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value) await app.status.refreshSyncStatus();
    } catch (failure) {
      rail.projectMenuErrorText.value = String(failure).includes('sync_in_progress')
        ? '同步完成后再移除。'
        : fallbackText.removeProject;
    } finally {
      rail.removingProjectId.value = undefined;
    }
  }

  function toggleAccountMenu() {
    rail.accountMenuOpen.value = !rail.accountMenuOpen.value;
    rail.accountErrorText.value = '';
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

  return {
    showToast,
    clearToast,
    selectProject,
    openProjectMenu,
    closeProjectMenu,
    removeProject,
    toggleAccountMenu,
    installUpdate,
  };
}

export type RailActions = ReturnType<typeof createRailActions>;
