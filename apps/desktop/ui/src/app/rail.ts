// The project rail: switching and removing projects, the project menu and the account menu.
// The version chip has its own actions (updates.ts).

import { failedWith, fallbackText } from '../lib/errorText';
import type { ProjectSummaryView } from '../types';
import type { CloudActions } from './cloud';
import type { DocumentActions } from './documents';
import type { Environment } from './environment';
import type { SetupActions } from './setup/entries';
import type { AppState, RailState } from './state';
import type { StatusActions } from './status';

const projectMenuWidthReserve = 196;
const projectMenuHeightReserve = 104;

export function createRailActions({
  state,
  rail,
  env,
  setupActions,
  documentActions,
  cloudActions,
  statusActions,
}: {
  state: AppState;
  rail: RailState;
  env: Environment;
  setupActions: Pick<SetupActions, 'cancelAddProject'>;
  documentActions: Pick<DocumentActions, 'resetForProject' | 'loadProjectDocuments'>;
  cloudActions: Pick<CloudActions, 'resetForProject'>;
  statusActions: Pick<StatusActions, 'refreshSyncStatus'>;
}) {
  async function selectProject(workspaceId: string) {
    if (rail.switchingProjectId.value !== undefined || state.readmeEditing.value) return;
    const selected = state.selectedWorkspaceId.value;
    if (state.addingProject.value) {
      // Leaving the card ends its connection work as "取消添加" does, so no phase is left
      // behind that would keep the connection buttons disabled.
      setupActions.cancelAddProject();
      if (workspaceId === selected) return;
    } else if (workspaceId === selected) {
      return;
    }
    rail.switchingProjectId.value = workspaceId;
    state.setDestinationErrorText('');
    state.setAttentionText('');
    documentActions.resetForProject();
    cloudActions.resetForProject();
    try {
      const status = await env.invoke('select_project', { workspaceId });
      state.projectShown(status);
      await documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value) await statusActions.refreshSyncStatus();
    } catch (failure) {
      state.setDestinationErrorText(
        failedWith(failure, 'select_project', 'sync_in_progress')
          ? '正在同步文件，完成后即可切换项目。'
          : fallbackText.switchProject,
      );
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
    rail.setAccountMenuOpen(false);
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
      const status = await env.invoke('remove_project', {
        workspaceId: project.workspaceId,
      });
      state.applySetupAnswer(status);
      state.setStatusWorkspaces(
        state.statusWorkspaces.value.filter((workspace) => workspace.id !== project.workspaceId),
      );
      rail.projectMenu.value = undefined;
      documentActions.resetForProject();
      cloudActions.resetForProject();
      if (removedSelected && status?.configured) await documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value) await statusActions.refreshSyncStatus();
    } catch (failure) {
      rail.projectMenuErrorText.value = failedWith(failure, 'remove_project', 'sync_in_progress')
        ? '同步完成后再移除。'
        : fallbackText.removeProject;
    } finally {
      rail.removingProjectId.value = undefined;
    }
  }

  function toggleAccountMenu() {
    rail.setAccountMenuOpen(!rail.accountMenuOpen.value);
    rail.setAccountErrorText('');
  }

  function closeAccountMenu() {
    rail.setAccountMenuOpen(false);
    rail.setAccountErrorText('');
  }

  return {
    selectProject,
    openProjectMenu,
    closeProjectMenu,
    removeProject,
    toggleAccountMenu,
    closeAccountMenu,
  };
}

export type RailActions = ReturnType<typeof createRailActions>;
