// The application-wide state the screens share, as signals. The root view creates it once
// per page load; nothing outlives the page.

import { computed, signal } from '@preact/signals';
import { projectDisplayName } from '../lib/project';
import type { ActivityView, ProjectSummaryView, WorkspaceView } from '../types';
import { createSetupStatusState } from './setupStatus';

export type ConnectionPhase =
  | 'idle'
  | 'checking_storage'
  | 'opening_github'
  | 'waiting_github'
  | 'cancelling';

export function createAppState() {
  const setup = createSetupStatusState();
  const { setupStatus } = setup;
  const initialLoading = signal(true);
  const addingProject = signal(false);
  const reconnectingProject = signal(false);
  const statusWorkspaces = signal<WorkspaceView[]>([]);
  const activityFeed = signal<ActivityView[]>([]);
  const currentErrorCode = signal('');
  const attentionText = signal('');
  const progressLabel = signal('');
  const progressStage = signal('');
  const automaticSyncEnabled = signal(false);
  const autoSyncBusy = signal(false);
  const trayLabel = signal<string | undefined>(undefined);
  const setupErrorText = signal('');
  const currentVersion = signal('');
  const availableVersion = signal('');
  // Whether the running program can install an update where it runs (else the chip offers the
  // download page).
  const canInstallUpdate = signal(true);
  const lastUpdateCheckAt = signal(0);
  const updateCheckBusy = signal(false);
  const connectionPhase = signal<ConnectionPhase>('idle');
  const connectionGeneration = signal(0);
  // Owned by the dashboard and the readme editor; the rail and the setup card clear or
  // respect them.
  const destinationErrorText = signal('');
  const readmeEditing = signal(false);
  // The success line of the project documents panel; the dashboard and the linked sources
  // set it as well.
  const projectNoticeText = signal('');

  const configured = computed(() => setupStatus.value?.configured === true);
  const selectedWorkspaceId = computed(() => setupStatus.value?.workspaceId ?? undefined);
  const selectedWorkspace = computed(() =>
    statusWorkspaces.value.find((workspace) => workspace.id === selectedWorkspaceId.value),
  );
  const selectedIssue = computed(() => selectedWorkspace.value?.issue ?? undefined);
  const remoteOnly = computed(() => setupStatus.value?.syncMode === 'remote_only');
  const displayName = computed(() => projectDisplayName(setupStatus.value));
  const screen = computed<'loading' | 'setup' | 'dashboard'>(() => {
    if (initialLoading.value) return 'loading';
    if (!configured.value || addingProject.value) return 'setup';
    return 'dashboard';
  });

  return {
    ...setup,
    initialLoading,
    addingProject,
    reconnectingProject,
    statusWorkspaces,
    activityFeed,
    currentErrorCode,
    attentionText,
    progressLabel,
    progressStage,
    automaticSyncEnabled,
    autoSyncBusy,
    trayLabel,
    setupErrorText,
    currentVersion,
    availableVersion,
    canInstallUpdate,
    lastUpdateCheckAt,
    updateCheckBusy,
    connectionPhase,
    connectionGeneration,
    destinationErrorText,
    readmeEditing,
    projectNoticeText,
    configured,
    selectedWorkspaceId,
    selectedWorkspace,
    selectedIssue,
    remoteOnly,
    displayName,
    screen,
  };
}

export type AppState = ReturnType<typeof createAppState>;

/** The project rail's state: its menus, the account state it shares with the setup card, and
 *  the version chip's (updates.ts). */
export function createRailState() {
  return {
    switchingProjectId: signal<string | undefined>(undefined),
    removingProjectId: signal<string | undefined>(undefined),
    projectMenu: signal<{ project: ProjectSummaryView; x: number; y: number } | undefined>(
      undefined,
    ),
    projectMenuErrorText: signal(''),
    accountMenuOpen: signal(false),
    accountBusy: signal(false),
    accountErrorText: signal(''),
    signedOutHere: signal(false),
    updateInstalling: signal(false),
    updateToastText: signal(''),
    updateToastError: signal(false),
  };
}

export type RailState = ReturnType<typeof createRailState>;
