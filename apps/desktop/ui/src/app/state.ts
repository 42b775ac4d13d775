// The application-wide state the screens share, as signals. The root view creates it once
// per page load; nothing outlives the page.

import { computed, signal, Signal, type ReadonlySignal } from '@preact/signals';
import { projectDisplayName } from '../lib/project';
import type { ActivityView, ProjectSummaryView } from '../types';
import { createAccountState } from './accountState';
import { createProjectNoticeState } from './projectNotices';
import { createSetupCardState } from './setupCard';
import { createSetupStatusOwner } from './setupStatus';
import { createSyncStatusState } from './syncStatus';
import { createVersionState } from './versions';

export type { ConnectionPhase } from './setupCard';

export function createAppState() {
  // The setup status and the reconnection request change only through the intents of their
  // owner; the other signals several modules write sit behind the setter of their module.
  const setup = createSetupStatusOwner();
  const syncStatus = createSyncStatusState();
  const setupCard = createSetupCardState();
  const notices = createProjectNoticeState();
  const versions = createVersionState();
  const { setupStatus, configured } = setup;
  const { statusWorkspaces } = syncStatus;
  const { addingProject } = setupCard;
  const initialLoading = signal(true);
  const activityFeed = signal<ActivityView[]>([]);
  const autoSyncBusy = signal(false);
  const availableVersion = signal('');
  // Whether the running program can install an update where it runs (else the chip offers the
  // download page).
  const canInstallUpdate = signal(true);
  const lastUpdateCheckAt = signal(0);
  const updateCheckBusy = signal(false);
  // Owned by the readme editor; the rail and the setup card respect it.
  const readmeEditing = signal(false);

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
    ...syncStatus,
    ...setupCard,
    ...notices,
    ...versions,
    initialLoading,
    activityFeed,
    autoSyncBusy,
    availableVersion,
    canInstallUpdate,
    lastUpdateCheckAt,
    updateCheckBusy,
    readmeEditing,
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

/** The signals of a state object, read-only, without its setters and intents. */
export type ReadOnlySignals<T> = {
  readonly [Key in keyof T as T[Key] extends ReadonlySignal<unknown> ? Key : never]: T[Key] extends ReadonlySignal<
    infer V
  >
    ? ReadonlySignal<V>
    : never;
};

/** What a view may read of a state object: the same signals, typed read-only, and nothing that
 *  writes them (a view calls the actions of its screen). */
export function readOnlySignals<T extends object>(owner: T): ReadOnlySignals<T> {
  const slice: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(owner)) {
    if (value instanceof Signal) slice[key] = value;
  }
  return slice as ReadOnlySignals<T>;
}

/** The shared state as the views read it. */
export type PageState = ReadOnlySignals<AppState>;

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
    ...createAccountState(),
    updateInstalling: signal(false),
    updateToastText: signal(''),
    updateToastError: signal(false),
  };
}

export type RailState = ReturnType<typeof createRailState>;
