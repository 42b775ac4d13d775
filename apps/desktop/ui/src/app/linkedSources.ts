// The linked sources: the editor that adds and edits a source, choosing its local folder,
// saving, removing and opening. Every success answers a fresh setup status.

import { computed, signal } from '@preact/signals';
import { failedWith, fallbackText } from '../lib/errorText';
import { folderSourceName, linkedSourceFormSendable, linkedSourceSaveDisabled } from '../lib/linkedSources';
import type { FolderCandidate, LinkedSourceView } from '../types';
import type { Environment } from './environment';
import type { AppState } from './state';

export function createLinkedSourceState() {
  return {
    editorOpen: signal(false),
    editingSourceId: signal<string | undefined>(undefined),
    kind: signal('git_repository'),
    name: signal(''),
    url: signal(''),
    role: signal(''),
    folder: signal<FolderCandidate | undefined>(undefined),
    saving: signal(false),
    linkedSourceErrorText: signal(''),
  };
}

export type LinkedSourceState = ReturnType<typeof createLinkedSourceState>;

export function createLinkedSourceActions({
  state,
  linkedSources: editor,
  env,
}: {
  state: AppState;
  linkedSources: LinkedSourceState;
  env: Environment;
}) {

  const saveDisabled = computed(() =>
    linkedSourceSaveDisabled({
      name: editor.name.value,
      url: editor.url.value,
      folderPath: editor.folder.value?.path,
      saving: editor.saving.value,
    }),
  );

  function fillEditor(source: LinkedSourceView | undefined) {
    editor.editingSourceId.value = source?.id;
    editor.kind.value = source?.kind ?? 'git_repository';
    editor.name.value = source?.name ?? '';
    editor.url.value = source?.url ?? '';
    editor.role.value = source?.role ?? '';
    editor.folder.value = source?.localRoot ? { path: source.localRoot, empty: false } : undefined;
    editor.linkedSourceErrorText.value = '';
    editor.editorOpen.value = true;
  }

  function openNewSourceEditor() {
    fillEditor(undefined);
  }

  function editLinkedSource(source: LinkedSourceView) {
    fillEditor(source);
  }

  /** The user changed one of the editor's fields. */
  function editField(field: 'kind' | 'name' | 'url' | 'role', value: string) {
    editor[field].value = value;
  }

  function cancelEditor() {
    if (editor.saving.value) return;
    editor.editorOpen.value = false;
    editor.linkedSourceErrorText.value = '';
  }

  async function chooseSourceFolder() {
    editor.linkedSourceErrorText.value = '';
    try {
      const folder = await env.invoke('choose_linked_source_folder');
      if (!folder) return;
      editor.folder.value = folder;
      if (editor.name.value.trim() === '') editor.name.value = folderSourceName(folder.path);
    } catch {
      editor.linkedSourceErrorText.value = fallbackText.chooseLinkedSourceFolder;
    }
  }

  async function saveLinkedSource() {
    const name = editor.name.value.trim();
    const url = editor.url.value.trim();
    const role = editor.role.value.trim();
    const localRoot = editor.folder.value?.path;
    if (!linkedSourceFormSendable({ name, url, folderPath: localRoot })) return;
    if (editor.saving.value) return;
    editor.saving.value = true;
    editor.linkedSourceErrorText.value = '';
    try {
      state.applySetupAnswer(await env.invoke('save_linked_source', {
        workspaceId: state.selectedWorkspaceId.value,
        sourceId: editor.editingSourceId.value,
        kind: editor.kind.value,
        name,
        url: url === '' ? null : url,
        localRoot: localRoot ?? null,
        role: role === '' ? null : role,
      }));
      editor.editorOpen.value = false;
      state.setProjectNoticeText('关联源已保存；下一次同步会更新 PROJECT.yaml 和上下文索引。');
    } catch (failure) {
      editor.linkedSourceErrorText.value = failedWith(failure, 'save_linked_source', 'sync_in_progress')
        ? '当前正在同步，请稍后再保存。'
        : fallbackText.saveLinkedSource;
    } finally {
      editor.saving.value = false;
    }
  }

  async function removeLinkedSource(source: LinkedSourceView) {
    if (!env.confirm(`移除关联源“${source.name}”？不会删除原仓库、文档或本地目录。`)) return;
    editor.linkedSourceErrorText.value = '';
    try {
      state.applySetupAnswer(await env.invoke('remove_linked_source', {
        workspaceId: state.selectedWorkspaceId.value,
        sourceId: source.id,
      }));
      state.setProjectNoticeText('关联源已移除；原始内容未被删除。下一次同步会更新项目清单。');
    } catch {
      editor.linkedSourceErrorText.value = fallbackText.removeLinkedSource;
    }
  }

  async function openLinkedSource(source: LinkedSourceView) {
    editor.linkedSourceErrorText.value = '';
    try {
      await env.invoke('open_linked_source', {
        workspaceId: state.selectedWorkspaceId.value,
        sourceId: source.id,
      });
    } catch {
      editor.linkedSourceErrorText.value = fallbackText.openLinkedSource;
    }
  }

  return {
    saveDisabled,
    openNewSourceEditor,
    editLinkedSource,
    editField,
    cancelEditor,
    chooseSourceFolder,
    saveLinkedSource,
    removeLinkedSource,
    openLinkedSource,
  };
}

export type LinkedSourceActions = ReturnType<typeof createLinkedSourceActions>;
