// The backend's views as the page reads them. Keys are the backend's camelCase JSON keys;
// the one snake_case key is the poll's `retry_after_seconds`.

export type MappingKind = 'shared_files' | 'knowledge_base' | 'code_context';

export interface SetupMappingView {
  id: string;
  kind: MappingKind;
  localRoot: string;
  remotePrefix: string;
}

export interface LinkedSourceView {
  id: string;
  kind: string;
  name: string;
  url?: string | null;
  localRoot?: string | null;
  role?: string | null;
}

export interface ProjectSummaryView {
  workspaceId: string;
  displayName: string;
  repositoryFullName: string;
}

export interface SetupStatusView {
  configured: boolean;
  workspaceId?: string | null;
  githubLogin?: string | null;
  repositoryId?: number | null;
  installationId?: number | null;
  repositoryFullName?: string | null;
  syncMode?: 'local_directories' | 'remote_only' | string;
  localRoot?: string | null;
  mappings?: SetupMappingView[];
  linkedSources?: LinkedSourceView[];
  projects?: ProjectSummaryView[];
  /** The keychain is known to hold no GitHub credential; false while that is unknown. */
  githubSignedOut?: boolean;
  /** What start-up put back in place of a damaged project list, told in one answer only. */
  restoredProjectList?: RestoredProjectListView | null;
}

export interface RestoredProjectListView {
  source: 'backup' | 'project_folders' | string;
  projects: number;
}

export type SyncState = 'verified' | 'syncing' | 'attention' | 'remote_only' | string;

export interface SyncIssueView {
  code: string;
  mappingId?: string | null;
  location?: string | null;
  path?: string | null;
  bytes?: number | null;
  canReveal?: boolean;
  /** For "sync_too_many_files": how many files the project has. */
  files?: number | null;
}

export interface WorkspaceView {
  id: string;
  state: SyncState;
  errorCode?: string | null;
  issue?: SyncIssueView | null;
  /** What GitHub said when it refused the project's push, while errorCode is that refusal's. */
  refusal?: string | null;
}

export interface SyncProgressView {
  workspaceId: string;
  stage: string;
  label: string;
}

export interface StatusView {
  workspaces: WorkspaceView[];
  errorCode?: string | null;
  progress?: SyncProgressView | null;
}

export type ChangeOperation = 'added' | 'modified' | 'deleted' | 'conflicted' | 'renamed';
export type ChangeOrigin = 'local' | 'github' | 'both' | 'unknown';

export interface ChangeEvidence {
  path: string;
  mappingId: string;
  area: string;
  previousPath?: string | null;
  operation: ChangeOperation | string;
  origin?: ChangeOrigin | string | null;
  fileFormat?: string | null;
  /** "metadata" when the review read only the file's metadata (its values are sizes). */
  parser?: string | null;
  location?: string | null;
  before?: string | null;
  after?: string | null;
  redacted?: boolean;
}

export interface ReviewCoverage {
  totalFiles: number;
  contentReviewed: number;
  metadataOnly: number;
  unsupported: number;
  truncated: boolean;
  note?: string | null;
}

export interface ActivityView {
  id: string;
  kind: string;
  workspaceId?: string | null;
  title: string;
  summary: string;
  importance?: 'routine' | 'important' | 'knowledge_candidate' | string;
  knowledgeStatus?: 'not_applicable' | 'suggested' | string;
  businessImpact?: string | null;
  engineeringImpact?: string | null;
  risk?: string | null;
  generatedBy?: string;
  commitId?: string | null;
  occurredAt: number;
  evidence?: ChangeEvidence[];
  evidenceTotal?: number | null;
  coverage?: ReviewCoverage | null;
  businessCategories?: string[];
  sensitivity?: 'normal' | 'confidential' | 'restricted' | string;
}

export interface UpdateStatus {
  currentVersion: string;
  availableVersion?: string | null;
  /** Whether this run can install an update; a backend that does not say can. */
  canInstall?: boolean;
}

export interface DeviceFlowPrompt {
  userCode: string;
  verificationUri: string;
  expiresInSeconds: number;
  pollIntervalSeconds: number;
}

export interface GitHubAccount {
  login: string;
  avatarUrl: string;
  /** Installations of the App whose repositories could not be listed (suspended, or refusing
   *  their list); absent when there are none. */
  installationsLeftOut?: number;
}

export interface GitHubRepository {
  id: number;
  installationId: number;
  fullName: string;
  private: boolean;
}

export type DeviceFlowPoll =
  | { status: 'pending'; retry_after_seconds: number }
  | { status: 'connected'; account: GitHubAccount; repositories: GitHubRepository[] }
  | { status: string; [key: string]: unknown };

export interface FolderCandidate {
  path: string;
  empty: boolean;
}
