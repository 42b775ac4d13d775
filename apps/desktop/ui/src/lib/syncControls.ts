// What the sync controls show and do, decided from the shared state without the page: the
// offline folder behind an error code, whether staged changes wait for review, whether the
// review may apply them, and the status toggle's text, label, title, classes and action.

import type { ActivityView, SetupMappingView } from '../types';
import { containsAny, fragmentsOfAnyCode } from './errorText';
import type { ConflictFileGroup } from './evidence';
import { mappingKindLabel, progressStageLabel } from './labels';

const offlineKinds: readonly (readonly [string, string])[] = [
  ['shared_files_unavailable', 'shared_files'],
  ['knowledge_base_unavailable', 'knowledge_base'],
  ['code_context_unavailable', 'code_context'],
];

/** The mapping an error code says is offline, if the project has one of that kind. */
export function offlineMappingFor(
  code: string,
  mappings: readonly SetupMappingView[] | null | undefined,
): SetupMappingView | undefined {
  const kind = offlineKinds.find(([fragment]) => code.includes(fragment))?.[1];
  if (kind === undefined) return undefined;
  return (mappings ?? []).find((mapping) => mapping.kind === kind);
}

export function offlineMappingLabelOf(mapping: SetupMappingView | undefined): string {
  return mapping ? mappingKindLabel(mapping.kind) : '本地目录';
}

const syncRecordKinds = new Set(['incoming_staged', 'sync_completed', 'sync_checked']);
const verifiedSyncRecordKinds = new Set(['sync_completed', 'sync_checked']);

/** The project's newest record of a sync that reached the repository (the feed is newest
 *  first). */
export function newestSyncRecord(projectActivity: readonly ActivityView[]): ActivityView | undefined {
  return projectActivity.find((record) => syncRecordKinds.has(record.kind));
}

/** Staged changes wait: the status says so, or the project's newest sync record is a
 *  staging. */
export function isConflictPending(code: string, projectActivity: readonly ActivityView[]): boolean {
  if (containsAny(code, fragmentsOfAnyCode('conflicts_staged'))) return true;
  return newestSyncRecord(projectActivity)?.kind === 'incoming_staged';
}

/** A sync of the project has been verified: its activity holds a completed or checked sync.
 *  (Its status cannot tell: a project enters the status as "verified" before any sync.) */
export function hasVerifiedSync(projectActivity: readonly ActivityView[]): boolean {
  return projectActivity.some((record) => verifiedSyncRecordKinds.has(record.kind));
}

export function stagedRecordOf(
  pending: boolean,
  projectActivity: readonly ActivityView[],
): ActivityView | undefined {
  if (!pending) return undefined;
  return projectActivity.find((record) => record.kind === 'incoming_staged');
}

/** The record lists every change it found: its review was not cut short and it holds as
 *  many evidence items as it counted. */
export function isRecordComplete(record: ActivityView | undefined): boolean {
  if (!record) return false;
  if (record.coverage?.truncated === true) return false;
  const listed = Array.isArray(record.evidence) ? record.evidence.length : 0;
  const total = record.evidenceTotal;
  return typeof total !== 'number' || total <= listed;
}

export function allGroupsOneSided(groups: readonly ConflictFileGroup[]): boolean {
  return groups.length > 0 && groups.every((group) => group.origin === 'local' || group.origin === 'github');
}

/** Applying accepts every one-sided change the backend finds, remote deletions included,
 *  so it is offered only when the review shows all of them and none is two-sided. */
export function canApplyDetectedChanges(
  record: ActivityView | undefined,
  groups: readonly ConflictFileGroup[],
): boolean {
  return isRecordComplete(record) && allGroupsOneSided(groups);
}

/** "{n} 个文件状态不一致" and "{m} 处差异" of the review's summary. */
export function conflictCounts(
  record: ActivityView | undefined,
  groups: readonly ConflictFileGroup[],
): { files: number; differences: number } {
  const files = typeof record?.coverage?.totalFiles === 'number' ? record.coverage.totalFiles : groups.length;
  const listed = Array.isArray(record?.evidence) ? record.evidence.length : 0;
  const differences = typeof record?.evidenceTotal === 'number' ? record.evidenceTotal : listed;
  return { files, differences };
}

export interface ToggleInputs {
  conflictPending: boolean;
  reauthorizationNeeded: boolean;
  reconnectingMapping: boolean;
  /** Automatic sync is being turned on (its first sync) or off. */
  autoSyncBusy: boolean;
  /** The label of the offline mapping, or undefined while no mapping is offline. */
  offlineMappingLabel: string | undefined;
  automaticSyncEnabled: boolean;
  /** The `state` of the selected project's status entry, if it has one. */
  workspaceState: string | undefined;
  currentErrorCode: string;
  progressStage: string;
}

export type ToggleAction =
  | 'openConflictReview'
  | 'reconnectOfflineMapping'
  | 'reconnectGitHub'
  | 'disableAutomaticSync'
  | 'enableAutomaticSync';

export function statusToggleLabel(inputs: ToggleInputs): string {
  if (inputs.conflictPending) return '需处理';
  if (inputs.reauthorizationNeeded) return '需登录';
  if (inputs.reconnectingMapping) return '正在连接';
  if (inputs.offlineMappingLabel !== undefined) return `${inputs.offlineMappingLabel}离线`;
  if (inputs.automaticSyncEnabled) {
    if (inputs.workspaceState === 'attention') return '需处理';
    if (inputs.workspaceState === 'syncing') return '同步中';
    if (inputs.workspaceState === 'verified') return '已同步';
  }
  return '未开启';
}

export interface ToggleView {
  text: string;
  label: string;
  title: string;
  className: string;
  action: ToggleAction;
  /** The toggle waits for its own work: drawn as working, not as unavailable. */
  busy: boolean;
}

export function statusToggleView(inputs: ToggleInputs): ToggleView {
  const stateLabel = statusToggleLabel(inputs);
  const offline = inputs.offlineMappingLabel;
  const classes = ['status-dot', 'status-toggle'];
  if (!inputs.automaticSyncEnabled) classes.push('idle');
  if (inputs.workspaceState === 'attention' || inputs.reauthorizationNeeded || inputs.currentErrorCode !== '') {
    classes.push('attention');
  }

  let label: string;
  let title: string;
  if (inputs.conflictPending) {
    label = '处理同步冲突';
    title = '处理同步';
  } else if (offline !== undefined) {
    label = `重新连接${offline}，当前离线`;
    title = `重新连接${offline}`;
  } else if (inputs.automaticSyncEnabled) {
    label = `关闭自动同步，当前${stateLabel}`;
    title = '点击关闭自动同步';
  } else {
    label = `开启自动同步，当前${stateLabel}`;
    title = inputs.currentErrorCode !== '' ? '点击重新检查并开启同步' : '点击开启自动同步';
  }

  let action: ToggleAction;
  if (inputs.conflictPending) action = 'openConflictReview';
  else if (offline !== undefined) action = 'reconnectOfflineMapping';
  else if (inputs.reauthorizationNeeded) action = 'reconnectGitHub';
  else if (inputs.automaticSyncEnabled) action = 'disableAutomaticSync';
  else action = 'enableAutomaticSync';

  const text = progressStageLabel(inputs.progressStage) || stateLabel;
  const busy = inputs.autoSyncBusy || inputs.reconnectingMapping;
  if (busy) {
    // What runs, not what a press would do: the toggle takes no press until it ends.
    classes.push('busy');
    if (inputs.reconnectingMapping) label = `正在重新连接${offline ?? '本地目录'}`;
    else if (inputs.automaticSyncEnabled) label = '正在关闭自动同步';
    else label = `正在开启自动同步，${text}`;
  }

  return { text, label, title, className: classes.join(' '), action, busy };
}

/** The banner's check button reads as its notice names it: "立即检查" where the notice asks
 *  the user to press that, "重新检查" otherwise. */
export function bannerCheckButtonText(notice: string): string {
  return notice.includes('“立即检查”') ? '立即检查' : '重新检查';
}
