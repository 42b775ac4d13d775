// The project information section: the four project documents read from the project's
// worktree, the documents panel and its tabs, the readme editor and its save, and the copy
// of the readme instruction for a local agent.
//
// A documents read carries the project it was asked for and a read number; a reset for
// another project takes a new number, so a late answer for the previous project is dropped.
//
// The documents are read again once for every sync that reached the repository: the page's
// own (sync now, resolving, enabling) as it ends, and any other as its record appears in the
// activity the page reads.

import { signal } from '@preact/signals';
import { readmeStartingText, saveReadmeFailureText } from '../lib/documents';
import { failureText, fallbackText, type PageFailureCode } from '../lib/errorText';
import { buildReadmeUpdatePrompt } from '../lib/prompts';
import { newestSyncRecord } from '../lib/syncControls';
import type { DocumentTab, ProjectDocumentsView } from '../repositoryTypes';
import type { ActivityActions } from './activity';
import type { Environment } from './environment';
import type { AppState } from './state';
import type { StatusReads } from './statusReads';

export const readmeCopiedDuration = 1800;
export const readmeSavedNotice = '已保存，将在下次同步上传。';
export const readmeCopiedNotice = '本机 Agent 更新指令已复制。Agent 将修改本地 README，由 Kestravon 负责同步。';

export function createDocumentsState() {
  return {
    projectDocuments: signal<ProjectDocumentsView | undefined>(undefined),
    projectDocumentsLoading: signal(false),
    documentsPanelOpen: signal(false),
    selectedDocumentTab: signal<DocumentTab>('readme'),
    readmeDraft: signal(''),
    readmeSaving: signal(false),
    readmeAgentCopied: signal(false),
    documentErrorText: signal(''),
  };
}

export type DocumentsState = ReturnType<typeof createDocumentsState>;

export function createDocumentActions({
  state,
  documents,
  env,
  statusReads,
  activityActions,
}: {
  state: AppState;
  documents: DocumentsState;
  env: Environment;
  statusReads: Pick<StatusReads, 'lastStatusRead'>;
  activityActions: Pick<ActivityActions, 'projectActivity'>;
}) {
  let documentsRead = 0;
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  // A read was skipped because the editor was open; closing it without a save reads them.
  let skippedWhileEditing = false;
  // The newest sync record of the selected project that the page has seen.
  let seenSyncRecord: { workspaceId: string; recordId: string | undefined } | undefined;
  // After the page's own sync: the number of the last status read issued before it ended.
  // Until a later read has been applied, a new record is that sync's, already read for.
  let ownSyncBeforeRead: number | undefined;

  function selectedWorkspaceId(): string | undefined {
    return state.setupStatus.value?.workspaceId ?? undefined;
  }

  async function loadProjectDocuments(): Promise<void> {
    if (!state.configured.value) return;
    if (state.readmeEditing.value) {
      skippedWhileEditing = true;
      return;
    }
    skippedWhileEditing = false;
    documentsRead += 1;
    const read = documentsRead;
    if (state.remoteOnly.value) {
      documents.projectDocuments.value = undefined;
      documents.projectDocumentsLoading.value = false;
      documents.documentErrorText.value = '';
      return;
    }
    const workspaceId = selectedWorkspaceId();
    const current = () => read === documentsRead && selectedWorkspaceId() === workspaceId;
    documents.projectDocumentsLoading.value = true;
    documents.documentErrorText.value = '';
    try {
      const view = await env.invoke('project_documents', { workspaceId });
      if (!current()) return;
      documents.projectDocuments.value = view;
      // The editor may have opened from the panel while the read was out; its text stays.
      if (!state.readmeEditing.value) documents.readmeDraft.value = view?.readme?.content ?? '';
    } catch {
      if (current()) documents.documentErrorText.value = fallbackText.readProjectDocuments;
    } finally {
      if (read === documentsRead) documents.projectDocumentsLoading.value = false;
    }
  }

  function selectDocumentTab(tab: DocumentTab) {
    documents.selectedDocumentTab.value = tab;
    state.readmeEditing.value = false;
    documents.documentsPanelOpen.value = true;
    documents.documentErrorText.value = '';
    state.setProjectNoticeText('');
  }

  function togglePanel() {
    if (documents.documentsPanelOpen.value) documents.documentsPanelOpen.value = false;
    else selectDocumentTab('readme');
  }

  function startReadmeEdit() {
    const view = documents.projectDocuments.value;
    if (!view) return;
    documents.selectedDocumentTab.value = 'readme';
    const content = view.readme?.content ?? '';
    documents.readmeDraft.value = content !== '' ? content : readmeStartingText(view.projectName ?? '');
    state.readmeEditing.value = true;
    documents.documentsPanelOpen.value = true;
    documents.documentErrorText.value = '';
    state.setProjectNoticeText('');
  }

  function typeReadme(text: string) {
    documents.readmeDraft.value = text;
  }

  function cancelReadmeEdit() {
    documents.readmeDraft.value = documents.projectDocuments.value?.readme?.content ?? '';
    state.readmeEditing.value = false;
    documents.documentErrorText.value = '';
    if (skippedWhileEditing) void loadProjectDocuments();
  }

  /** The page's own sync reached the repository. */
  function afterOwnSync() {
    ownSyncBeforeRead = statusReads.lastStatusRead();
    void loadProjectDocuments();
  }

  /** Status read `sequence` has just brought the activity: a sync record of the selected
   *  project that is newer than the one seen before reads the documents again. The first
   *  record seen for a project follows a read of its own (page load, switch). */
  function noteSyncActivity(sequence: number) {
    const workspaceId = selectedWorkspaceId();
    if (workspaceId === undefined || state.remoteOnly.value) {
      seenSyncRecord = undefined;
      return;
    }
    const newest = newestSyncRecord(activityActions.projectActivity.value)?.id;
    const previous = seenSyncRecord;
    seenSyncRecord = { workspaceId, recordId: newest };
    const ownSync = ownSyncBeforeRead !== undefined;
    if (ownSyncBeforeRead !== undefined && sequence > ownSyncBeforeRead) ownSyncBeforeRead = undefined;
    if (previous?.workspaceId !== workspaceId || newest === undefined || newest === previous.recordId) return;
    if (!ownSync) void loadProjectDocuments();
  }

  async function saveReadme(): Promise<void> {
    if (documents.readmeDraft.value.trim() === '' || documents.readmeSaving.value) return;
    documents.readmeSaving.value = true;
    documents.documentErrorText.value = '';
    state.setProjectNoticeText('');
    try {
      const view = await env.invoke('save_project_readme', {
        contents: documents.readmeDraft.value,
        workspaceId: selectedWorkspaceId(),
      });
      // The saved documents are newer than any read still out.
      documentsRead += 1;
      documents.projectDocumentsLoading.value = false;
      documents.projectDocuments.value = view;
      documents.readmeDraft.value = view?.readme?.content ?? '';
      state.readmeEditing.value = false;
      skippedWhileEditing = false;
      state.setProjectNoticeText(readmeSavedNotice);
    } catch (failure) {
      documents.documentErrorText.value = saveReadmeFailureText(failureText(failure));
    } finally {
      documents.readmeSaving.value = false;
    }
  }

  async function copyReadmeAgentPrompt(): Promise<void> {
    const status = state.setupStatus.value;
    const repositoryFullName = status?.repositoryFullName;
    const workspaceId = status?.workspaceId;
    if (!repositoryFullName || !workspaceId) return;
    documents.documentErrorText.value = '';
    state.setProjectNoticeText('');
    try {
      const prompt = buildReadmeUpdatePrompt(env.web, repositoryFullName, workspaceId);
      if (prompt === '') throw new Error('github_repository_reference_invalid' satisfies PageFailureCode);
      await env.invoke('plugin:clipboard-manager|write_text', { text: prompt });
      if (copiedTimer !== undefined) clearTimeout(copiedTimer);
      documents.readmeAgentCopied.value = true;
      copiedTimer = setTimeout(() => {
        copiedTimer = undefined;
        documents.readmeAgentCopied.value = false;
      }, readmeCopiedDuration);
      state.setProjectNoticeText(readmeCopiedNotice);
    } catch {
      documents.documentErrorText.value = fallbackText.copyReadmePrompt;
    }
  }

  /** Another project is shown (switch, removal): the panel closes and the documents go. */
  function resetForProject() {
    forgetDocuments();
    documents.documentsPanelOpen.value = false;
    documents.documentErrorText.value = '';
    state.setProjectNoticeText('');
  }

  /** A new project was set up: the previous documents are forgotten, and a read still out
   *  for them is dropped. */
  function forgetDocuments() {
    documentsRead += 1;
    documents.projectDocumentsLoading.value = false;
    documents.projectDocuments.value = undefined;
  }

  function clearTimers() {
    if (copiedTimer !== undefined) clearTimeout(copiedTimer);
    copiedTimer = undefined;
  }

  return {
    loadProjectDocuments,
    selectDocumentTab,
    togglePanel,
    startReadmeEdit,
    typeReadme,
    cancelReadmeEdit,
    afterOwnSync,
    noteSyncActivity,
    saveReadme,
    copyReadmeAgentPrompt,
    resetForProject,
    forgetDocuments,
    clearTimers,
  };
}

export type DocumentActions = ReturnType<typeof createDocumentActions>;
