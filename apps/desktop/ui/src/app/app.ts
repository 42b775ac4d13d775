// The root view's controller: the shared state, the actions of each screen and the page's
// life (creation and teardown). Views read the signals and call the actions.

import type { Invoke } from '../bridge';
import type { GitHubWeb } from '../lib/github';
import { createActivityActions, createActivityState, type ActivityActions, type ActivityState } from './activity';
import { createCloudActions, createCloudState, type CloudActions, type CloudState } from './cloud';
import { createDashboardActions, createDashboardState, type DashboardActions, type DashboardState } from './dashboard';
import { createDialogActions, createDialogState, type DialogActions, type DialogState } from './dialogs';
import {
  createDocumentActions,
  createDocumentsState,
  type DocumentActions,
  type DocumentsState,
} from './documents';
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
  /** The product's download page, named in the invitation prompt. */
  downloadPage: string;
  /** The system's confirmation dialog. */
  confirm(text: string): boolean;
  /** The window's inner size in pixels. */
  viewport(): { width: number; height: number };
  /** Registers the window-focus handler; returns its removal. */
  onWindowFocus(handler: () => void): () => void;
  /** Scrolls the element with this id into view, smoothly, once the page is redrawn. */
  revealElement(id: string): void;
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
  cloud: CloudState;
  documents: DocumentsState;
  status: StatusActions;
  setupActions: SetupActions;
  railActions: RailActions;
  dashboardActions: DashboardActions;
  activityActions: ActivityActions;
  syncActions: SyncActions;
  dialogActions: DialogActions;
  linkedSourceActions: LinkedSourceActions;
  cloudActions: CloudActions;
  documentActions: DocumentActions;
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
    cloud: createCloudState(),
    documents: createDocumentsState(),
  } as App;
  app.status = createStatusActions(app);
  app.setupActions = createSetupActions(app);
  app.railActions = createRailActions(app);
  app.dashboardActions = createDashboardActions(app);
  app.activityActions = createActivityActions(app);
  app.syncActions = createSyncActions(app);
  app.dialogActions = createDialogActions(app);
  app.linkedSourceActions = createLinkedSourceActions(app);
  app.cloudActions = createCloudActions(app);
  app.documentActions = createDocumentActions(app);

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
    app.documentActions.clearTimers();
    app.status.stopStatusPolling();
    env.invoke('cancel_github_connection').catch(() => undefined);
  }

  return { ...app, start, dispose };
}

export type Kestravon = ReturnType<typeof createApp>;
