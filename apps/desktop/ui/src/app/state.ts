// The application-wide state the screens share, as signals. The root view creates it once
// per page load; nothing outlives the page.

import { computed, signal } from '@preact/signals';
import { projectDisplayName } from '../lib/project';
import type {
  ActivityView,
  DeviceFlowPrompt,
  FolderCandidate,
  GitHubAccount,
  GitHubRepository,
  ProjectSummaryView,
  SetupStatusView,
  WorkspaceView,
} from '../types';

export type ConnectionPhase =
  | 'idle'
  | 'checking_storage'
  | 'opening_github'
  | 'waiting_github'
  | 'cancelling';

export interface Notice {
  text: string;
  error: boolean;
}

export const noNotice: Notice = { text: '', error: false };

export function createAppState() {
  const setupStatus = signal<SetupStatusView | undefined>(undefined);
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
  const reauthorizationNeeded = signal(false);
  const trayLabel = signal<string | undefined>(undefined);
  const setupErrorText = signal('');
  const currentVersion = signal('');
  const availableVersion = signal('');
  const lastUpdateCheckAt = signal(0);
  const updateCheckBusy = signal(false);
  const connectionPhase = signal<ConnectionPhase>('idle');
  const connectionGeneration = signal(0);
  // Owned by the dashboard and the readme editor; the rail and the setup card clear or
  // respect them.
  const destinationErrorText = signal('');
  const readmeEditing = signal(false);
  // The documents panel's success line; renaming and the linked sources set it too.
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
    setupStatus,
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
    reauthorizationNeeded,
    trayLabel,
    setupErrorText,
    currentVersion,
    availableVersion,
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

/** The setup card's own state. It lives as long as the page, so that a connected account
 *  stays known while the card is hidden. */
export function createSetupState() {
  return {
    devicePrompt: signal<DeviceFlowPrompt | undefined>(undefined),
    storageReady: signal(false),
    storageRetryPending: signal(false),
    storageRetryDeadline: signal<number | undefined>(undefined),
    connectedAccount: signal<GitHubAccount | undefined>(undefined),
    repositoryChoices: signal<GitHubRepository[]>([]),
    repositoryOwners: signal<string[]>([]),
    selectedRepositoryId: signal<number | undefined>(undefined),
    repositoryUrlInput: signal(''),
    repositorySearch: signal(''),
    creatingRepository: signal(false),
    awaitingNewRepository: signal(false),
    newRepositoryOwner: signal(''),
    newRepositoryName: signal(''),
    creationNotice: signal<Notice>(noNotice),
    authorizationPanelOpen: signal(false),
    awaitingAppGrants: signal(false),
    knownRepositoryNames: signal<string[]>([]),
    authorizationNotice: signal<Notice>(noNotice),
    verifyingPublicRepository: signal(false),
    publicNotice: signal<Notice>(noNotice),
    localDirectorySync: signal(false),
    joinMode: signal<'join' | 'import'>('join'),
    sharedFolder: signal<FolderCandidate | undefined>(undefined),
    knowledgeFolder: signal<FolderCandidate | undefined>(undefined),
    allowExistingSharedFiles: signal(false),
    allowExistingKnowledgeFiles: signal(false),
    folderPickerKind: signal<'shared_files' | 'knowledge_base' | undefined>(undefined),
    completingSetup: signal(false),
  };
}

export type SetupState = ReturnType<typeof createSetupState>;

/** The project rail's state and the account state it shares with the setup card. */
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
