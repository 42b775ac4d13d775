// The cloud browser: the selected project's repository listing, one folder at a time, the
// chosen file with its preview content and the images of a markdown file.
//
// Every read carries the project it was asked for and a read number; a reset (another
// project, a new setup, an upgraded layout, another folder) takes new numbers, so an answer
// that arrives for a previous project or choice is dropped instead of shown under the new one.

import { computed, signal } from '@preact/signals';
import {
  cloudFailureText,
  entriesByParent,
  parentCloudPath,
  resolveMarkdownImage,
  safeImageSource,
} from '../lib/cloud';
import { failureText, fallbackText, type PageFailureCode } from '../lib/errorText';
import { markdownReader, markdownSlice, readSlice } from '../lib/markdown';
import { yieldToPage } from '../lib/yieldToPage';
import type { CloudEntryView, CloudFileView, CloudTreeView } from '../repositoryTypes';
import type { Environment } from './environment';
import type { AppState } from './state';

/** How many images of one markdown file are read. */
export const markdownImageLimit = 24;

export function createCloudState() {
  const cloudBrowserOpen = signal(false);
  const cloudTree = signal<CloudTreeView | undefined>(undefined);
  const cloudTreeLoading = signal(false);
  const cloudFolderPath = signal('');
  const selectedCloudPath = signal('');
  const cloudFile = signal<CloudFileView | undefined>(undefined);
  const cloudFileLoading = signal(false);
  const localPdfOpened = signal(false);
  const markdownImageSources = signal<ReadonlyMap<string, string>>(new Map());
  const cloudErrorText = signal('');

  // The listing is indexed once per read, so a folder change looks its entries up instead
  // of filtering the whole listing again.
  const folders = computed(() => entriesByParent(cloudTree.value?.entries ?? []));
  const folderPaths = computed(
    () =>
      new Set(
        (cloudTree.value?.entries ?? []).filter((entry) => entry.kind === 'folder').map((entry) => entry.path),
      ),
  );
  const listedEntries = computed(() => folders.value.get(cloudFolderPath.value) ?? []);

  return {
    cloudBrowserOpen,
    cloudTree,
    cloudTreeLoading,
    cloudFolderPath,
    selectedCloudPath,
    cloudFile,
    cloudFileLoading,
    localPdfOpened,
    markdownImageSources,
    cloudErrorText,
    folderPaths,
    listedEntries,
  };
}

export type CloudState = ReturnType<typeof createCloudState>;

/** What the preview shows for a PDF opened from its local copy when the cloud read failed. */
function localPdfView(entry: CloudEntryView): CloudFileView {
  return {
    path: entry.path,
    name: entry.name,
    size: entry.size ?? 0,
    sha: entry.sha,
    previewKind: 'pdf',
    content: null,
    previewLimited: false,
    history: [],
  };
}

export function createCloudActions({
  state,
  cloud,
  env,
}: {
  state: AppState;
  cloud: CloudState;
  env: Environment;
}) {
  let treeRead = 0;
  let fileRead = 0;

  function selectedWorkspaceId(): string | undefined {
    return state.setupStatus.value?.workspaceId ?? undefined;
  }

  function showFailure(failure: unknown) {
    const result = cloudFailureText(failureText(failure));
    cloud.cloudErrorText.value = result.text;
    if (result.reauthorizationNeeded) state.authorizationLost();
  }

  /** Ends the file read under way, if any, without applying its answer. */
  function abandonFileRead() {
    fileRead += 1;
    cloud.cloudFileLoading.value = false;
  }

  function clearChoice() {
    cloud.selectedCloudPath.value = '';
    cloud.cloudErrorText.value = '';
    cloud.cloudFile.value = undefined;
    cloud.localPdfOpened.value = false;
    cloud.markdownImageSources.value = new Map();
  }

  // The read under way, so that a caller that needs its answer (the conflict review's
  // GitHub version) waits for it instead of finding no listing.
  let pendingTreeRead: Promise<void> | undefined;

  function loadCloudTree(): Promise<void> {
    if (!state.configured.value) return Promise.resolve();
    if (cloud.cloudTreeLoading.value && pendingTreeRead) return pendingTreeRead;
    const read = readCloudTree();
    pendingTreeRead = read;
    return read;
  }

  async function readCloudTree(): Promise<void> {
    treeRead += 1;
    const read = treeRead;
    const workspaceId = selectedWorkspaceId();
    const current = () => read === treeRead && selectedWorkspaceId() === workspaceId;
    cloud.cloudTreeLoading.value = true;
    cloud.cloudErrorText.value = '';
    try {
      const tree = await env.invoke('cloud_tree', { workspaceId });
      if (!current()) return;
      const entries = Array.isArray(tree?.entries) ? tree.entries : [];
      cloud.cloudTree.value = { ...tree, entries };
      const folder = cloud.cloudFolderPath.value;
      if (folder !== '' && !cloud.folderPaths.value.has(folder)) cloud.cloudFolderPath.value = '';
      const chosen = cloud.selectedCloudPath.value;
      if (chosen !== '' && !entries.some((entry) => entry.path === chosen)) {
        cloud.selectedCloudPath.value = '';
        cloud.cloudFile.value = undefined;
      }
    } catch (failure) {
      if (!current()) return;
      cloud.cloudTree.value = undefined;
      showFailure(failure);
    } finally {
      if (read === treeRead) cloud.cloudTreeLoading.value = false;
    }
  }

  function openCloudFolder(path: string) {
    if (path !== '' && !cloud.folderPaths.value.has(path)) return;
    cloud.cloudFolderPath.value = path;
    abandonFileRead();
    clearChoice();
  }

  /** Reads the images of the chosen markdown file, all at once, the first 24 references. */
  async function loadMarkdownImages(text: string, current: () => boolean): Promise<void> {
    const tree = cloud.cloudTree.value;
    if (!tree?.revision || !state.configured.value) return;
    const workspaceId = selectedWorkspaceId();
    const references: string[] = [];
    // Every image form starts with "!["; a document without one is not read at all. A long
    // document is read a slice at a time, giving the page back in between, and only up to its
    // last image that is read.
    const reader = text.includes('![') ? markdownReader(text) : undefined;
    while (reader && !reader.done && references.length < markdownImageLimit) {
      for (const block of readSlice(reader, markdownSlice)) {
        if (block.type === 'image' && !references.includes(block.reference)) references.push(block.reference);
      }
      if (!reader.done) await yieldToPage();
      if (!current()) return;
    }
    if (references.length === 0) return;
    const where = {
      entries: tree.entries,
      selectedPath: cloud.selectedCloudPath.value,
      mappings: state.setupStatus.value?.mappings ?? [],
    };
    const pairs = await Promise.all(
      references.slice(0, markdownImageLimit).map(async (reference): Promise<[string, string]> => {
        const entry = resolveMarkdownImage(reference, where);
        // A tree without a revision has no file the backend could read.
        if (!entry || tree.revision === null) return [reference, ''];
        try {
          const image = await env.invoke('cloud_file', {
            path: entry.path,
            revision: tree.revision,
            workspaceId,
          });
          return [reference, image?.previewKind === 'image' ? (safeImageSource(image.content) ?? '') : ''];
        } catch {
          return [reference, ''];
        }
      }),
    );
    if (current()) cloud.markdownImageSources.value = new Map(pairs);
  }

  async function selectCloudEntry(entry: CloudEntryView): Promise<void> {
    if (entry.kind === 'folder') {
      openCloudFolder(entry.path);
      return;
    }
    if (!state.configured.value || cloud.cloudFileLoading.value) return;
    fileRead += 1;
    const read = fileRead;
    const workspaceId = selectedWorkspaceId();
    const current = () =>
      read === fileRead && selectedWorkspaceId() === workspaceId && cloud.selectedCloudPath.value === entry.path;
    cloud.selectedCloudPath.value = entry.path;
    cloud.cloudFile.value = undefined;
    cloud.localPdfOpened.value = false;
    cloud.markdownImageSources.value = new Map();
    cloud.cloudErrorText.value = '';
    cloud.cloudFileLoading.value = true;
    try {
      if (entry.name.toLowerCase().endsWith('.pdf')) {
        let opened = false;
        try {
          opened = (await env.invoke('open_local_cloud_file', { path: entry.path, workspaceId })) === true;
        } catch {
          opened = false;
        }
        if (!current()) return;
        cloud.localPdfOpened.value = opened;
      }
      // A listing without a commit has no files to read.
      const tree = cloud.cloudTree.value;
      if (!tree?.revision) throw 'cloud_tree_missing' satisfies PageFailureCode;
      const file = await env.invoke('cloud_file', {
        path: entry.path,
        revision: tree.revision,
        workspaceId,
      });
      if (!current()) return;
      cloud.cloudFile.value = { ...file, history: Array.isArray(file?.history) ? file.history : [] };
      if (file.previewKind === 'markdown') await loadMarkdownImages(file.content ?? '', current);
    } catch (failure) {
      if (!current()) return;
      if (cloud.localPdfOpened.value) cloud.cloudFile.value = localPdfView(entry);
      else showFailure(failure);
    } finally {
      if (read === fileRead) cloud.cloudFileLoading.value = false;
    }
  }

  async function openCloudFileOnGitHub(): Promise<void> {
    const path = cloud.selectedCloudPath.value;
    const tree = cloud.cloudTree.value;
    if (path === '' || !state.configured.value || !tree?.revision) return;
    cloud.cloudErrorText.value = '';
    try {
      await env.invoke('open_cloud_file', { path, revision: tree.revision, workspaceId: selectedWorkspaceId() });
    } catch {
      cloud.cloudErrorText.value = fallbackText.openCloudFileOnGitHub;
    }
  }

  function toggleCloudBrowser() {
    if (cloud.cloudBrowserOpen.value) {
      cloud.cloudBrowserOpen.value = false;
      return;
    }
    cloud.cloudBrowserOpen.value = true;
    if (!cloud.cloudTree.value) void loadCloudTree();
  }

  function closeCloudBrowser() {
    cloud.cloudBrowserOpen.value = false;
  }

  /** Shows the GitHub version of one file; throws "conflict_cloud_file_missing" when the
   *  listing has no such file. */
  async function showInCloudBrowser(path: string): Promise<void> {
    cloud.cloudBrowserOpen.value = true;
    if (!cloud.cloudTree.value) await loadCloudTree();
    // A listing that could not be read says nothing about the file; the browser shows why.
    if (!cloud.cloudTree.value) throw new Error('cloud_tree_unavailable' satisfies PageFailureCode);
    const entry = cloud.cloudTree.value?.entries.find((candidate) => candidate.kind === 'file' && candidate.path === path);
    if (!entry) throw new Error('conflict_cloud_file_missing' satisfies PageFailureCode);
    cloud.cloudFolderPath.value = parentCloudPath(entry.path);
    await selectCloudEntry(entry);
    env.revealElement('cloud-browser');
  }

  /** Another project is shown (switch, removal): the browser closes and forgets everything. */
  function resetForProject() {
    treeRead += 1;
    cloud.cloudTreeLoading.value = false;
    abandonFileRead();
    cloud.cloudBrowserOpen.value = false;
    cloud.cloudTree.value = undefined;
    cloud.cloudFolderPath.value = '';
    clearChoice();
  }

  /** A remote-only project was just set up: its browser opens on a fresh listing. */
  async function openForNewRemoteProject(): Promise<void> {
    resetForProject();
    cloud.cloudBrowserOpen.value = true;
    await loadCloudTree();
  }

  /** The repository's folders were renamed: the listing is stale and is not read again
   *  until asked. */
  function dropListing() {
    treeRead += 1;
    cloud.cloudTreeLoading.value = false;
    cloud.cloudTree.value = undefined;
    cloud.cloudFolderPath.value = '';
  }

  /** Every setup-status read of a remote-only project opens the browser on a new listing. */
  async function reopenForRemoteOnly(): Promise<void> {
    cloud.cloudBrowserOpen.value = true;
    await loadCloudTree();
  }

  return {
    loadCloudTree,
    openCloudFolder,
    selectCloudEntry,
    openCloudFileOnGitHub,
    toggleCloudBrowser,
    closeCloudBrowser,
    showInCloudBrowser,
    resetForProject,
    openForNewRemoteProject,
    dropListing,
    reopenForRemoteOnly,
  };
}

export type CloudActions = ReturnType<typeof createCloudActions>;
