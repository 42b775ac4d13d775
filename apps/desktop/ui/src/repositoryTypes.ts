// The backend's views of the repository browser and of the project documents, as the page
// reads them (camelCase JSON keys).

export interface CloudEntryView {
  path: string;
  name: string;
  kind: 'folder' | 'file' | string;
  size?: number | null;
  sha: string;
}

export interface CloudTreeView {
  repositoryFullName?: string;
  branch: string;
  /** The listed commit; null for a repository without one (an empty repository). */
  revision: string | null;
  entries: CloudEntryView[];
}

export interface CloudCommitView {
  sha: string;
  shortSha?: string | null;
  message?: string | null;
  authorName?: string | null;
  authoredAt?: string | null;
}

export type PreviewKind = 'markdown' | 'text' | 'image' | 'pdf' | 'office' | 'binary' | string;

export interface CloudFileView {
  path: string;
  name: string;
  size: number;
  sha: string;
  previewKind: PreviewKind;
  content?: string | null;
  previewLimited: boolean;
  history: CloudCommitView[];
}

export interface ProjectDocumentView {
  name: string;
  content: string;
  exists: boolean;
}

export interface ProjectDocumentsView {
  projectName: string;
  readme: ProjectDocumentView;
  agents: ProjectDocumentView;
  project: ProjectDocumentView;
  contextIndex: ProjectDocumentView;
}

export type DocumentTab = 'readme' | 'agents' | 'project' | 'contextIndex';
