// The root view's controller: the shared state, the actions of each screen and the page's
// life (creation, the window-focus handler and teardown). Views read the signals, read-only,
// and call the actions, which alone write them.
//
// Each screen's actions are created once, in the order below, from the state and exactly the
// actions they call, so every one exists before its first user and none calls back up the
// order: the status reads and the activity first, then the documents, the cloud files and
// the status reads' poll that feeds them, the version chip, the setup card's connection, its
// repository and usage steps and its entries, and last the rail, the dashboard, the conflict
// review and the sync controls, which call into the others.

import { createActivityActions, createActivityState } from './activity';
import { createCloudActions, createCloudState } from './cloud';
import { createConflictReviewActions, createConflictReviewState } from './conflictReview';
import { createDashboardActions, createDashboardState } from './dashboard';
import { createDialogActions, createDialogState } from './dialogs';
import { createDocumentActions, createDocumentsState } from './documents';
import type { Environment } from './environment';
import { createLinkedSourceActions, createLinkedSourceState } from './linkedSources';
import { createRailActions } from './rail';
import { createConnectionActions } from './setup/connection';
import { createSetupActions } from './setup/entries';
import { createRepositoryActions } from './setup/repository';
import { createSetupState } from './setup/state';
import { createUsageActions } from './setup/usage';
import { createAppState, createRailState, readOnlySignals, type PageState } from './state';
import { createStatusActions } from './status';
import { createStatusReads } from './statusReads';
import { createSyncActions, createSyncState } from './sync';
import { createUpdateActions, firstUpdateCheckDelay } from './updates';

export function createApp(env: Environment) {
  const state = createAppState();
  const setup = createSetupState();
  const rail = createRailState();
  const dashboard = createDashboardState();
  const activity = createActivityState();
  const sync = createSyncState();
  const conflictReview = createConflictReviewState();
  const dialogs = createDialogState();
  const linkedSources = createLinkedSourceState();
  const cloud = createCloudState();
  const documents = createDocumentsState();

  const statusReads = createStatusReads();
  const activityActions = createActivityActions({ state, activity });
  const documentActions = createDocumentActions({ state, documents, env, statusReads, activityActions });
  const cloudActions = createCloudActions({ state, cloud, env });
  const statusActions = createStatusActions({ state, rail, env, statusReads, documentActions, cloudActions });
  const updateActions = createUpdateActions({ state, rail, env });

  const connectionActions = createConnectionActions({ state, setup, rail, env });
  const repositoryActions = createRepositoryActions({ state, setup, env, connectionActions });
  const usageActions = createUsageActions({
    state,
    setup,
    env,
    repositoryActions,
    statusActions,
    documentActions,
    cloudActions,
  });
  const setupActions = createSetupActions({ state, setup, rail, env, connectionActions });

  const railActions = createRailActions({
    state,
    rail,
    env,
    setupActions,
    documentActions,
    cloudActions,
    statusActions,
  });
  const dashboardActions = createDashboardActions({
    state,
    dashboard,
    env,
    documentActions,
    cloudActions,
    statusActions,
  });
  const conflictReviewActions = createConflictReviewActions({
    state,
    review: conflictReview,
    env,
    statusActions,
    activityActions,
    cloudActions,
  });
  const syncActions = createSyncActions({
    state,
    sync,
    env,
    statusActions,
    conflictReviewActions,
    setupActions,
  });
  const dialogActions = createDialogActions({ state, dialogs, env });
  const linkedSourceActions = createLinkedSourceActions({ state, linkedSources, env });

  let removeFocusHandler: (() => void) | undefined;

  /** Back in the window: the setup status is read again, a repository step waiting on
   *  GitHub checks for what the user did there, and an old update check runs again. */
  function handleWindowFocus() {
    void statusActions.loadSetupStatus();
    if (setup.awaitingNewRepository.value) void repositoryActions.checkNewRepository();
    else if (setup.awaitingAppGrants.value) void repositoryActions.checkNewAppGrants();
    updateActions.checkForUpdateIfStale();
  }

  /** The four creation steps, each started without waiting for the one before. */
  function start() {
    removeFocusHandler = env.onWindowFocus(handleWindowFocus);
    env
      .invoke('plugin:app|version')
      .then((version) => {
        if (typeof version === 'string') state.setCurrentVersion(version);
      })
      .catch(() => undefined);
    void statusActions.loadSetupStatus();
    // Not cancelled by teardown: the check only reads.
    setTimeout(() => void updateActions.checkForUpdate(false), firstUpdateCheckDelay);
  }

  function dispose() {
    removeFocusHandler?.();
    removeFocusHandler = undefined;
    state.takeConnectionGeneration();
    connectionActions.clearHeldAuthorization();
    updateActions.clearToast();
    dashboardActions.clearTimers();
    conflictReviewActions.clearTimers();
    documentActions.clearTimers();
    statusActions.stopStatusPolling();
    env.invoke('cancel_github_connection').catch(() => undefined);
  }

  return {
    env,
    // The views read the state read-only and change it only through the actions below.
    page: readOnlySignals(state),
    setup: readOnlySignals(setup),
    rail: readOnlySignals(rail),
    dashboard: readOnlySignals(dashboard),
    activity: readOnlySignals(activity),
    sync: readOnlySignals(sync),
    conflictReview: readOnlySignals(conflictReview),
    dialogs: readOnlySignals(dialogs),
    linkedSources: readOnlySignals(linkedSources),
    cloud: readOnlySignals(cloud),
    documents: readOnlySignals(documents),
    statusActions,
    updateActions,
    connectionActions,
    repositoryActions,
    usageActions,
    setupActions,
    railActions,
    dashboardActions,
    activityActions,
    syncActions,
    conflictReviewActions,
    dialogActions,
    linkedSourceActions,
    cloudActions,
    documentActions,
    start,
    dispose,
  };
}

export type Kestravon = ReturnType<typeof createApp>;

/** A view's read of the shared state: the signals it names, read-only. */
export type PageSlice<Key extends keyof PageState> = { page: Pick<PageState, Key> };
