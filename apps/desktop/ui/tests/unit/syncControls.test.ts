import { describe, expect, test } from 'vitest';
import { groupEvidenceByFile } from '../../src/lib/evidence';
import {
  bannerCheckButtonText,
  canApplyDetectedChanges,
  conflictCounts,
  hasVerifiedSync,
  isConflictPending,
  newestSyncRecord,
  isRecordComplete,
  offlineMappingFor,
  offlineMappingLabelOf,
  stagedRecordOf,
  statusToggleView,
  type ToggleInputs,
} from '../../src/lib/syncControls';
import type { ActivityView, ChangeEvidence, SetupMappingView } from '../../src/types';

const mappings: SetupMappingView[] = [
  { id: 'm1', kind: 'shared_files', localRoot: '/Volumes/nas/files', remotePrefix: 'project-files' },
  { id: 'm2', kind: 'knowledge_base', localRoot: '/Users/u/vault', remotePrefix: 'project-knowledge' },
];

function record(id: string, kind: string, fields: Partial<ActivityView> = {}): ActivityView {
  return { id, kind, title: '', summary: '', occurredAt: 1, ...fields };
}

function item(path: string, origin: string, operation = 'modified'): ChangeEvidence {
  return { path, mappingId: 'm1', area: '项目资料', operation, origin };
}

describe('the offline folder', () => {
  test.each([
    ['sync_shared_files_unavailable', 'm1', '项目资料'],
    ['sync_knowledge_base_unavailable', 'm2', '项目知识'],
    ['sync_code_context_unavailable', undefined, '本地目录'],
    ['sync_network_unavailable', undefined, '本地目录'],
    ['', undefined, '本地目录'],
  ])('%s', (code, id, label) => {
    const mapping = offlineMappingFor(code, mappings);
    expect(mapping?.id).toBe(id);
    expect(offlineMappingLabelOf(mapping)).toBe(label);
  });
});

describe('staged changes', () => {
  const staged = record('s', 'incoming_staged');
  test.each<[string, string, ActivityView[], boolean, string | undefined]>([
    ['the code says so without a record', 'sync_conflicts_staged', [], true, undefined],
    ['the newest sync record is a staging', '', [record('x', 'restore_requested'), staged], true, 's'],
    ['a later completed sync ends it', '', [record('c', 'sync_completed'), staged], false, undefined],
    ['a later check ends it', '', [record('c', 'sync_checked'), staged], false, undefined],
    ['the code keeps it after a later sync', 'sync_conflicts_staged', [record('c', 'sync_completed'), staged], true, 's'],
    ['no records', '', [], false, undefined],
  ])('%s', (_, code, feed, pending, stagedId) => {
    expect(isConflictPending(code, feed)).toBe(pending);
    expect(stagedRecordOf(pending, feed)?.id).toBe(stagedId);
  });
});

describe('applying detected changes', () => {
  const oneSided = [item('a.md', 'local', 'deleted'), item('b.md', 'github', 'added')];
  const complete = { evidence: oneSided, evidenceTotal: 2, coverage: { totalFiles: 2, contentReviewed: 1, metadataOnly: 1, unsupported: 0, truncated: false } };

  test.each<[string, Partial<ActivityView> | undefined, boolean, boolean]>([
    ['a complete record of one-sided groups', complete, true, true],
    ['a group of origin "both"', { ...complete, evidence: [...oneSided, item('b.md', 'local')], evidenceTotal: 3 }, true, false],
    ['a group of origin "unknown"', { ...complete, evidence: [{ ...item('c.md', 'x'), origin: undefined }], evidenceTotal: 1 }, true, false],
    ['a truncated review', { ...complete, coverage: { ...complete.coverage, truncated: true } }, false, false],
    ['more evidence counted than listed', { ...complete, evidenceTotal: 30 }, false, false],
    ['no evidence total and no coverage', { evidence: oneSided }, true, true],
    ['no evidence at all', { evidence: [], evidenceTotal: 0 }, true, false],
    ['no record', undefined, false, false],
  ])('%s', (_, fields, isComplete, canApply) => {
    const staged = fields ? record('s', 'incoming_staged', fields) : undefined;
    expect(isRecordComplete(staged)).toBe(isComplete);
    expect(canApplyDetectedChanges(staged, groupEvidenceByFile(staged))).toBe(canApply);
  });

  test('the counts come from the coverage and the evidence total, else from what is listed', () => {
    const listed = record('s', 'incoming_staged', { evidence: oneSided });
    expect(conflictCounts(listed, groupEvidenceByFile(listed))).toEqual({ files: 2, differences: 2 });
    const counted = record('s', 'incoming_staged', { ...complete, evidenceTotal: 40, coverage: { ...complete.coverage, totalFiles: 31 } });
    expect(conflictCounts(counted, groupEvidenceByFile(counted))).toEqual({ files: 31, differences: 40 });
    expect(conflictCounts(undefined, [])).toEqual({ files: 0, differences: 0 });
  });
});

describe('the status toggle', () => {
  const idle: ToggleInputs = {
    conflictPending: false,
    reauthorizationNeeded: false,
    reconnectingMapping: false,
    autoSyncBusy: false,
    offlineMappingLabel: undefined,
    automaticSyncEnabled: false,
    workspaceState: undefined,
    currentErrorCode: '',
    progressStage: '',
  };
  const on = { ...idle, automaticSyncEnabled: true, workspaceState: 'verified' };

  test.each<[string, Partial<ToggleInputs>, string, string, string, string, string]>([
    ['off', {}, '未开启', '开启自动同步，当前未开启', '点击开启自动同步', 'status-dot status-toggle idle', 'enableAutomaticSync'],
    ['off with an error code', { currentErrorCode: 'sync_failed' }, '未开启', '开启自动同步，当前未开启', '点击重新检查并开启同步', 'status-dot status-toggle idle attention', 'enableAutomaticSync'],
    ['on and verified', on, '已同步', '关闭自动同步，当前已同步', '点击关闭自动同步', 'status-dot status-toggle', 'disableAutomaticSync'],
    ['on and syncing', { ...on, workspaceState: 'syncing' }, '同步中', '关闭自动同步，当前同步中', '点击关闭自动同步', 'status-dot status-toggle', 'disableAutomaticSync'],
    ['on in attention', { ...on, workspaceState: 'attention' }, '需处理', '关闭自动同步，当前需处理', '点击关闭自动同步', 'status-dot status-toggle attention', 'disableAutomaticSync'],
    ['on without a status entry', { ...on, workspaceState: undefined }, '未开启', '关闭自动同步，当前未开启', '点击关闭自动同步', 'status-dot status-toggle', 'disableAutomaticSync'],
    ['staged changes over everything', { ...on, conflictPending: true, reauthorizationNeeded: true, offlineMappingLabel: '项目资料' }, '需处理', '处理同步冲突', '处理同步', 'status-dot status-toggle attention', 'openConflictReview'],
    ['re-authorisation over an offline folder', { ...on, reauthorizationNeeded: true, offlineMappingLabel: '项目资料' }, '需登录', '重新连接项目资料，当前离线', '重新连接项目资料', 'status-dot status-toggle attention', 'reconnectOfflineMapping'],
    ['re-authorisation while on', { ...on, reauthorizationNeeded: true }, '需登录', '关闭自动同步，当前需登录', '点击关闭自动同步', 'status-dot status-toggle attention', 'reconnectGitHub'],
    ['re-authorisation while off', { reauthorizationNeeded: true }, '需登录', '开启自动同步，当前需登录', '点击开启自动同步', 'status-dot status-toggle idle attention', 'reconnectGitHub'],
    // Busy: drawn as working and named for the work that runs.
    ['a folder being reconnected', { ...on, reconnectingMapping: true, offlineMappingLabel: '项目知识' }, '正在连接', '正在重新连接项目知识', '重新连接项目知识', 'status-dot status-toggle busy', 'reconnectOfflineMapping'],
    ['the first sync of the enabling', { autoSyncBusy: true, progressStage: 'synchronizing_files' }, '同步文件', '正在开启自动同步，同步文件', '点击开启自动同步', 'status-dot status-toggle idle busy', 'enableAutomaticSync'],
    ['the disabling', { ...on, autoSyncBusy: true }, '已同步', '正在关闭自动同步', '点击关闭自动同步', 'status-dot status-toggle busy', 'disableAutomaticSync'],
    ['an offline folder while off', { offlineMappingLabel: '项目资料', currentErrorCode: 'sync_shared_files_unavailable' }, '项目资料离线', '重新连接项目资料，当前离线', '重新连接项目资料', 'status-dot status-toggle idle attention', 'reconnectOfflineMapping'],
  ])('%s', (_, inputs, text, label, title, className, action) => {
    const busy = className.split(' ').includes('busy');
    expect(statusToggleView({ ...idle, ...inputs })).toEqual({ text, label, title, className, action, busy });
  });

  test('a progress stage replaces the text, an unknown stage does not', () => {
    expect(statusToggleView({ ...on, progressStage: 'synchronizing_files' }).text).toBe('同步文件');
    expect(statusToggleView({ ...on, progressStage: 'rebasing' }).text).toBe('已同步');
  });
});

describe('what the sync records say', () => {
  const feed = [record('r-4', 'project_created'), record('r-3', 'incoming_staged'), record('r-2', 'sync_checked')];

  test('the newest sync record is the first that a sync reached the repository with', () => {
    expect(newestSyncRecord(feed)?.id).toBe('r-3');
    expect(newestSyncRecord([record('r-1', 'project_created')])).toBeUndefined();
  });

  test.each([
    ['a checked sync', [record('r-2', 'sync_checked')], true],
    ['a completed sync behind newer records', [record('r-4', 'project_created'), record('r-2', 'sync_completed')], true],
    ['only staged changes', [record('r-3', 'incoming_staged')], false],
    ['nothing yet', [], false],
  ])('a verified sync: %s', (_, records, verified) => {
    expect(hasVerifiedSync(records)).toBe(verified);
  });

  test('the banner\'s check button takes the name its notice gives it', () => {
    expect(bannerCheckButtonText('暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。')).toBe('立即检查');
    expect(bannerCheckButtonText('暂时无法连接 GitHub。请检查网络后点击“重新检查”。')).toBe('重新检查');
    expect(bannerCheckButtonText('Kestravon 的私有 Git 同步状态未能自动恢复。本地文件没有被覆盖；可重新检查一次。')).toBe('重新检查');
  });
});
