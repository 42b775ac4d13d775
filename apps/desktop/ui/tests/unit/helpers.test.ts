import { describe, expect, test } from 'vitest';
import { commandMessage, bridgeFailureText } from '../../src/bridge';
import {
  appInstallationAddress,
  deviceLoginAddress,
  deviceLoginDisplayAddress,
  gitHubWebFromBase,
  gitHubWebFromSettings,
  isDeviceLoginAddress,
  isValidNewRepositoryName,
  isValidNewRepositoryOwner,
  newRepositoryAddress,
  normalizeRepositoryInput,
  parseRepositoryReference,
  repositoryWebAddress,
  type GitHubWeb,
} from '../../src/lib/github';
import {
  linkedSourceKindLabel,
  mappingKindLabel,
  progressStageLabel,
  syncStateMarkerClass,
  syncStateToggleLabel,
} from '../../src/lib/labels';
import { projectDisplayName } from '../../src/lib/project';
import { clipText, formatFileSize, formatShortDateTime } from '../../src/lib/text';
import { trayLabelFor } from '../../src/lib/tray';

const web = gitHubWebFromBase('https://github.com/') as GitHubWeb;
const loopback = gitHubWebFromBase('http://127.0.0.1:8123/') as GitHubWeb;

describe('clipText', () => {
  test.each([
    ['x'.repeat(121), `${'x'.repeat(119)}…`],
    ['x'.repeat(120), 'x'.repeat(120)],
    [' \n\t ', ''],
    ['  a \n\n b  ', 'a b'],
  ])('%j', (text, clipped) => {
    expect(clipText(text)).toBe(clipped);
  });
  test('absent text and a given limit', () => {
    expect(clipText(undefined)).toBe('');
    expect(clipText('abcdef', 4)).toBe('abc…');
  });
});

describe('formatFileSize', () => {
  test.each([
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [10239, '10.0 KB'],
    [10240, '10 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GiB'],
  ])('%d bytes', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
  test('absent gives empty', () => {
    expect(formatFileSize(undefined)).toBe('');
    expect(formatFileSize(null)).toBe('');
  });
});

test('formatShortDateTime: numeric month and day, two-digit time; an invalid value as it came', () => {
  expect(formatShortDateTime(Date.UTC(2026, 2, 5, 4, 7))).toBe('3/5 04:07');
  expect(formatShortDateTime('2026-11-30T18:45:00Z')).toBe('11/30 18:45');
  expect(formatShortDateTime('yesterday')).toBe('yesterday');
  expect(formatShortDateTime(undefined)).toBe('');
});

describe('normalizeRepositoryInput', () => {
  test.each([
    ['team/plans', 'team/plans'],
    ['  team/plans.git ', 'team/plans'],
    ['team/Plans.GIT', 'team/Plans'],
    ['https://github.com/Team/plans', 'Team/plans'],
    ['HTTPS://GitHub.com/team/plans/', 'team/plans'],
    ['github.com/team/plans', 'team/plans'],
    ['GITHUB.COM/team/plans.git', 'team/plans'],
    ['/team/plans/', 'team/plans'],
    ['https://github.com/team/plans?tab=readme', undefined],
    ['https://github.com/team/plans#readme', undefined],
    ['http://github.com/team/plans', undefined],
    ['https://gitlab.com/team/plans', undefined],
    ['https://github.com/team/plans/tree/main', undefined],
    ['team/plans/extra', undefined],
    ['team', undefined],
    ['team/.git', undefined],
    ['team/pl ans', undefined],
    ['', undefined],
    ['   ', undefined],
  ])('%j', (text, reference) => {
    expect(normalizeRepositoryInput(web, text)).toBe(reference);
  });

  test('a loopback base admits its own http addresses and host prefix', () => {
    expect(normalizeRepositoryInput(loopback, 'http://127.0.0.1:8123/team/plans')).toBe('team/plans');
    expect(normalizeRepositoryInput(loopback, '127.0.0.1:8123/team/plans')).toBe('team/plans');
    expect(normalizeRepositoryInput(loopback, 'https://github.com/team/plans')).toBeUndefined();
  });
});

describe('parseRepositoryReference', () => {
  test('an owner and a name give the reference and its web address', () => {
    expect(parseRepositoryReference(web, ' team/plans ')).toEqual({
      reference: 'team/plans',
      webAddress: 'https://github.com/team/plans',
    });
  });
  test.each(['team', 'team/plans/x', 'team/pl ans', '/plans', 'https://github.com/team/plans'])('%j fails', (text) => {
    expect(() => parseRepositoryReference(web, text)).toThrowError('github_repository_reference_invalid');
  });
});

describe('GitHub web base', () => {
  test.each([
    ['https://github.com/', 'https://github.com/'],
    ['https://github.example.com', 'https://github.example.com/'],
    ['http://127.0.0.1:8123/', 'http://127.0.0.1:8123/'],
    ['http://localhost:9000/', 'http://localhost:9000/'],
    ['http://[::1]:9000/', 'http://[::1]:9000/'],
    ['http://github.com/', undefined],
    ['http://10.0.0.5:8080/', undefined],
    ['https://github.com/prefix/', undefined],
    ['https://user@github.com/', undefined],
    ['ftp://github.com/', undefined],
    ['not a url', undefined],
  ])('%j', (base, accepted) => {
    expect(gitHubWebFromBase(base)?.base).toBe(accepted);
  });

  test('settings fall back to production when absent or unusable', () => {
    expect(gitHubWebFromSettings(undefined).base).toBe('https://github.com/');
    expect(gitHubWebFromSettings({ githubWebBase: 'http://evil.example/' }).base).toBe('https://github.com/');
    expect(gitHubWebFromSettings({ githubWebBase: 'http://127.0.0.1:4000/' }).base).toBe('http://127.0.0.1:4000/');
  });

  test('the four pages the card opens', () => {
    expect(deviceLoginAddress(web)).toBe('https://github.com/login/device');
    expect(deviceLoginDisplayAddress(web)).toBe('github.com/login/device');
    expect(appInstallationAddress(web)).toBe('https://github.com/apps/kestravon-sync/installations/new');
    expect(newRepositoryAddress(web, 'team', 'finance-context')).toBe(
      'https://github.com/new?owner=team&name=finance-context&visibility=private',
    );
    expect(repositoryWebAddress(web, 'team/plans')).toBe('https://github.com/team/plans');
    expect(deviceLoginAddress(loopback)).toBe('http://127.0.0.1:8123/login/device');
    expect(deviceLoginDisplayAddress(loopback)).toBe('127.0.0.1:8123/login/device');
  });

  test.each([
    ['https://github.com/login/device', true],
    ['https://github.com:443/login/device', true],
    ['https://github.com/login/device/', false],
    ['https://github.com/login', false],
    ['http://github.com/login/device', false],
    ['https://github.com:8443/login/device', false],
    ['https://evil.example/login/device', false],
    ['https://github.com.evil.example/login/device', false],
    ['not a url', false],
  ])('device-login address %j', (address, accepted) => {
    expect(isDeviceLoginAddress(web, address)).toBe(accepted);
  });

  test.each([
    ['a', true],
    ['team-1', true],
    [`a${'b'.repeat(38)}`, true],
    [`a${'b'.repeat(39)}`, false],
    ['-team', false],
    ['te_am', false],
  ])('new repository owner %j', (owner, valid) => {
    expect(isValidNewRepositoryOwner(owner)).toBe(valid);
  });

  test.each([
    ['finance-context', true],
    ['a.b_c-d', true],
    ['x'.repeat(100), true],
    ['x'.repeat(101), false],
    ['my repo', false],
    ['', false],
  ])('new repository name %j', (name, valid) => {
    expect(isValidNewRepositoryName(name)).toBe(valid);
  });
});

describe('trayLabelFor', () => {
  const w = (id: string, state: string) => ({ id, state });
  test.each([
    [[], '暂无已连接文件夹'],
    [[w('a', 'verified'), w('b', 'remote_only')], '全部已同步'],
    [[w('a', 'remote_only'), w('b', 'remote_only')], '仅查看云端'],
    [[w('a', 'remote_only'), w('b', 'attention'), w('c', 'syncing')], '需要处理'],
    [[w('a', 'verified'), w('b', 'syncing')], '正在同步'],
  ])('%j', (workspaces, label) => {
    expect(trayLabelFor(workspaces)).toBe(label);
  });
});

test('label tables', () => {
  expect(['checking_directories', 'authorizing_github', 'synchronizing_files', 'recording_changes', 'other'].map(progressStageLabel)).toEqual(
    ['检查目录', '验证权限', '同步文件', '生成记录', ''],
  );
  expect(['shared_files', 'knowledge_base', 'code_context'].map(mappingKindLabel)).toEqual(['项目资料', '项目知识', '历史快照']);
  expect(['git_repository', 'local_directory', 'feishu_document', 'website', 'other'].map(linkedSourceKindLabel)).toEqual(
    ['Git 仓库', '本地目录', '飞书文档', '网站', '其他'],
  );
  expect(['verified', 'syncing', 'attention', 'remote_only', undefined].map(syncStateMarkerClass)).toEqual(
    ['verified', 'syncing', 'attention', 'remote-only', ''],
  );
  expect(['verified', 'syncing', 'attention', 'remote_only', undefined].map(syncStateToggleLabel)).toEqual(
    ['已同步', '同步中', '需处理', '仅云端', '未开启'],
  );
});

describe('projectDisplayName', () => {
  const base = { configured: true, workspaceId: 'p1', repositoryFullName: 'team/plans' };
  test.each([
    [{ ...base, projects: [{ workspaceId: 'p1', displayName: '  年度计划 ', repositoryFullName: 'team/plans' }] }, '年度计划'],
    [{ ...base, projects: [{ workspaceId: 'p1', displayName: '  ', repositoryFullName: 'team/plans' }] }, 'plans'],
    [{ ...base, projects: [] }, 'plans'],
    [{ configured: true, workspaceId: 'p1', projects: [] }, '项目'],
    [undefined, '项目'],
  ])('%#', (status, name) => {
    expect(projectDisplayName(status)).toBe(name);
  });
});

describe('command messages', () => {
  test('absent keys are left out, null is sent', () => {
    expect(commandMessage('save_linked_source', { workspaceId: undefined, sourceId: 's1', url: null, name: 'n' })).toEqual({
      cmd: 'save_linked_source',
      args: { sourceId: 's1', url: null, name: 'n' },
    });
    expect(commandMessage('setup_status')).toEqual({ cmd: 'setup_status', args: {} });
  });

  test("the bridge's Error rejection becomes its bare text", () => {
    expect(bridgeFailureText(new Error('sync_in_progress'))).toBe('sync_in_progress');
    expect(bridgeFailureText('Command plugin:window|set_title not allowed by ACL')).toBe(
      'Command plugin:window|set_title not allowed by ACL',
    );
  });
});
