// The setup card's usage step and saving: cloud only or synced local folders, joining a
// project or importing into it, the two folders with their confirmations, and saving the
// setup, after which the new project's documents or cloud files are read and automatic sync
// goes on for it when it is on.

import { computed } from '@preact/signals';
import { failureText, fallbackText } from '../../lib/errorText';
import { completeSetupFailureText } from '../../lib/setupText';
import type { CloudActions } from '../cloud';
import type { DocumentActions } from '../documents';
import type { Environment } from '../environment';
import type { AppState } from '../state';
import type { NumberedStatusAnswer, StatusActions } from '../status';
import type { RepositoryActions } from './repository';
import {
  clearConfirmations,
  clearCreationForm,
  clearFolders,
  clearRepositoryAids,
  type SetupState,
} from './state';

export function createUsageActions({
  state,
  setup,
  env,
  repositoryActions,
  statusActions,
  documentActions,
  cloudActions,
}: {
  state: AppState;
  setup: SetupState;
  env: Environment;
  repositoryActions: Pick<RepositoryActions, 'selectedRepository'>;
  statusActions: Pick<StatusActions, 'refreshStatusAfterFailure' | 'refreshAfterOwnSync' | 'runStatusCommand'>;
  documentActions: Pick<DocumentActions, 'forgetDocuments' | 'loadProjectDocuments'>;
  cloudActions: Pick<CloudActions, 'openForNewRemoteProject'>;
}) {
  const invoke = env.invoke;

  const bothFoldersChosen = computed(
    () => setup.sharedFolder.value !== undefined && setup.knowledgeFolder.value !== undefined,
  );
  const saveDisabled = computed(() => {
    if (setup.completingSetup.value || !repositoryActions.selectedRepository.value) return true;
    if (!setup.localDirectorySync.value) return false;
    const shared = setup.sharedFolder.value;
    const knowledge = setup.knowledgeFolder.value;
    if (!shared || !knowledge) return true;
    if (setup.joinMode.value === 'join') return !shared.empty || !knowledge.empty;
    return (
      (!shared.empty && !setup.allowExistingSharedFiles.value) ||
      (!knowledge.empty && !setup.allowExistingKnowledgeFiles.value)
    );
  });

  function chooseUsage(local: boolean) {
    if (local && repositoryActions.selectedRepository.value?.installationId === 0) {
      state.setSetupErrorText('公开仓库未授予写入或同步权限，只能选择“仅查看云端”。');
      return;
    }
    setup.localDirectorySync.value = local;
    state.setSetupErrorText('');
    if (!local) {
      clearFolders(setup);
      clearConfirmations(setup);
    }
  }

  function chooseJoinMode(mode: 'join' | 'import') {
    setup.joinMode.value = mode;
    clearConfirmations(setup);
    state.setSetupErrorText('');
  }

  async function chooseFolder(kind: 'shared_files' | 'knowledge_base') {
    if (setup.folderPickerKind.value !== undefined) return;
    setup.folderPickerKind.value = kind;
    state.setSetupErrorText('');
    try {
      const folder = await invoke('choose_sync_folder', {
        mappingKind: kind,
      });
      if (folder) {
        if (kind === 'shared_files') {
          setup.sharedFolder.value = folder;
          setup.allowExistingSharedFiles.value = false;
        } else {
          setup.knowledgeFolder.value = folder;
          setup.allowExistingKnowledgeFiles.value = false;
        }
      }
    } catch {
      state.setSetupErrorText(fallbackText.chooseSyncFolder);
    } finally {
      setup.folderPickerKind.value = undefined;
    }
  }

  /** Whether the files already in the folder of `kind` may be imported. */
  function allowExistingFiles(kind: 'shared_files' | 'knowledge_base', allowed: boolean) {
    if (kind === 'shared_files') setup.allowExistingSharedFiles.value = allowed;
    else setup.allowExistingKnowledgeFiles.value = allowed;
  }

  async function completeSetup() {
    const repositoryId = setup.selectedRepositoryId.value;
    const local = setup.localDirectorySync.value;
    if (repositoryId === undefined || setup.completingSetup.value) return;
    if (local && !bothFoldersChosen.value) return;
    setup.completingSetup.value = true;
    state.setSetupErrorText('');
    try {
      const status = await invoke('complete_workspace_setup', {
        repositoryId,
        localDirectorySync: local,
        allowExistingSharedFiles: setup.allowExistingSharedFiles.value,
        allowExistingKnowledgeFiles: setup.allowExistingKnowledgeFiles.value,
      });
      state.applySetupAnswer(status);
      setup.devicePrompt.value = undefined;
      clearFolders(setup);
      state.setAddingProject(false);
      clearCreationForm(setup, { keepOwner: true });
      clearRepositoryAids(setup);
      documentActions.forgetDocuments();
      if (status.syncMode === 'remote_only') await cloudActions.openForNewRemoteProject();
      else await documentActions.loadProjectDocuments();
      if (state.automaticSyncEnabled.value && status.syncMode !== 'remote_only') {
        // The setup is saved by now: a failed first sync of the new project is the project's
        // status (automatic sync stays on and tries again), never a setup that was not saved.
        let enabled: NumberedStatusAnswer;
        try {
          enabled = await statusActions.runStatusCommand('enable_automatic_sync');
        } catch (failure) {
          await statusActions.refreshStatusAfterFailure(failureText(failure));
          return;
        }
        if (enabled.claim()) state.applyStatusAnswer(enabled.answer);
        await statusActions.refreshAfterOwnSync();
      }
    } catch (failure) {
      state.setSetupErrorText(completeSetupFailureText(failureText(failure), local));
    } finally {
      setup.completingSetup.value = false;
    }
  }

  return {
    bothFoldersChosen,
    saveDisabled,
    chooseUsage,
    chooseJoinMode,
    chooseFolder,
    allowExistingFiles,
    completeSetup,
  };
}

export type UsageActions = ReturnType<typeof createUsageActions>;
