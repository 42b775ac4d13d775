// The root view's controller: the shared state, the actions of each screen and the page's
// life (creation and teardown). Views read the signals and call the actions.

import type { ReadonlySignal } from '@preact/signals';
import type { Invoke } from '../bridge';
import type { GitHubWeb } from '../lib/github';
import { createActivityActions, createActivityState, type ActivityActions, type ActivityState } from './activity';
import { createDashboardActions, createDashboardState, type DashboardActions, type DashboardState } from './dashboard';
import { createDialogActions, createDialogState, type DialogActions, type DialogState } from './dialogs';
import {
  createLinkedSourceActions,
  createLinkedSourceState,
  type LinkedSourceActions,
  type LinkedSourceState,
} from './linkedSources';
import { createRailActions, type RailActions } from './rail';
import { createSetupActions, type SetupActions } from './setup';
import { createAppState, createRailState, createSetupState } from './state';
import type { AppState, RailState, SetupState } from './state';
import { createStatusActions, firstUpdateCheckDelay, type StatusActions } from './status';
import { createSyncActions, createSyncState, type SyncActions, type SyncState } from './sync';

export interface Environment {
  invoke: Invoke;
  web: GitHubWeb;
  /** The system's confirmation dialog. */
  confirm(text: string): boolean;
  /** The window's inner size in pixels. */
  viewport(): { width: number; height: number };
  /** Registers the window-focus handler; returns its removal. */
  onWindowFocus(handler: () => void): () => void;
}

/** The cloud browser's state that the dashboard header reads. */
export interface CloudBrowserState {
  readonly cloudBrowserOpen: ReadonlySignal<boolean>;
  readonly cloudTreeLoading: ReadonlySignal<boolean>;
}

/** What the dashboard asks of the cloud browser, which owns its state: the header button,
 *  the conflict review's GitHub version and the reset after a layout upgrade. */
export interface CloudBrowserOperations {
  toggleCloudBrowser(): void;
  /** Shows the file in the browser; throws "conflict_cloud_file_missing" when the listing
   *  holds no such file. */
  showInCloudBrowser(path: string): Promise<void>;
  /** Drops the listing and returns to the root, without a new read. */
  dropListing(): void;
}

/** What the dashboard asks of the project documents panel. */
export interface ProjectDocumentsOperations {
  loadProjectDocuments(): Promise<void>;
}

export interface App {
  env: Environment;
  state: AppState;
  setup: SetupState;
  rail: RailState;
  dashboard: DashboardState;
  activity: ActivityState;
  sync: SyncState;
  dialogs: DialogState;
  linkedSources: LinkedSourceState;
  status: StatusActions;
  setupActions: SetupActions;
  railActions: RailActions;
  dashboardActions: DashboardActions;
  activityActions: ActivityActions;
  syncActions: SyncActions;
  dialogActions: DialogActions;
  linkedSourceActions: LinkedSourceActions;
  /** Filled by the cloud browser and the documents panel; until then their calls are left out. */
  cloud?: CloudBrowserState;
  cloudActions?: CloudBrowserOperations;
  documentActions?: ProjectDocumentsOperations;
}

export function createApp(env: Environment) {
  const app = {
    env,
    state: createAppState(),
    setup: createSetupState(),
    rail: createRailState(),
    dashboard: createDashboardState(),
    activity: createActivityState(),
    sync: createSyncState(),
    dialogs: createDialogState(),
    linkedSources: createLinkedSourceState(),
  } as App;
  app.status = createStatusActions(app);
  app.setupActions = createSetupActions(app);
  app.railActions = createRailActions(app);
  app.dashboardActions = createDashboardActions(app);
  app.activityActions = createActivityActions(app);
  app.syncActions = createSyncActions(app);
  app.dialogActions = createDialogActions(app);
  app.linkedSourceActions = createLinkedSourceActions(app);

  let removeFocusHandler: (() => void) | undefined;

  /** The four creation steps, each started without waiting for the one before. */
  function start() {
    removeFocusHandler = env.onWindowFocus(() => app.status.handleWindowFocus());
    env
      .invoke<string>('plugin:app|version')
      .then((version) => {
        if (typeof version === 'string') app.state.currentVersion.value = version;
      })
      .catch(() => undefined);
    void app.status.loadSetupStatus();
    // Not cancelled by teardown: the check only reads.
    setTimeout(() => void app.status.checkForUpdate(false), firstUpdateCheckDelay);
  }

  function dispose() {
    removeFocusHandler?.();
    removeFocusHandler = undefined;
    app.state.connectionGeneration.value += 1;
    app.setupActions.clearHeldAuthorization();
    app.railActions.clearToast();
    app.dashboardActions.clearTimers();
    app.syncActions.clearTimers();
    app.status.stopStatusPolling();
    env.invoke('cancel_github_connection').catch(() => undefined);
  }

  return { ...app, start, dispose };
}

export type Kestravon = ReturnType<typeof createApp>;
