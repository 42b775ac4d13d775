// The setup card's state, and the groups of it that the card's actions reset together.

import { signal } from '@preact/signals';
import type { DeviceFlowPrompt, FolderCandidate, GitHubAccount, GitHubRepository } from '../../types';

export interface Notice {
  text: string;
  error: boolean;
}

export const noNotice: Notice = { text: '', error: false };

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

export function clearCreationForm(setup: SetupState, { keepOwner }: { keepOwner: boolean }) {
  if (!keepOwner) setup.newRepositoryOwner.value = '';
  setup.newRepositoryName.value = '';
  setup.creatingRepository.value = false;
  setup.awaitingNewRepository.value = false;
  setup.creationNotice.value = noNotice;
}

/** Search, explanation, App-grant wait, known names and the notices. */
export function clearRepositoryAids(setup: SetupState) {
  setup.repositorySearch.value = '';
  setup.authorizationPanelOpen.value = false;
  setup.awaitingAppGrants.value = false;
  setup.knownRepositoryNames.value = [];
  setup.authorizationNotice.value = noNotice;
  setup.publicNotice.value = noNotice;
}

export function clearFolders(setup: SetupState) {
  setup.sharedFolder.value = undefined;
  setup.knowledgeFolder.value = undefined;
}

export function clearConfirmations(setup: SetupState) {
  setup.allowExistingSharedFiles.value = false;
  setup.allowExistingKnowledgeFiles.value = false;
}

export function clearSelection(setup: SetupState) {
  setup.selectedRepositoryId.value = undefined;
  setup.repositoryUrlInput.value = '';
}

/** The connected account and what came with it: its repositories and their owners, the
 *  chosen repository and the creation form. */
export function clearAccount(setup: SetupState) {
  setup.connectedAccount.value = undefined;
  setup.repositoryChoices.value = [];
  setup.repositoryOwners.value = [];
  clearSelection(setup);
  clearCreationForm(setup, { keepOwner: false });
}
