// The prompts against golden texts (tests/unit/goldens), and the inputs that change them.

import { describe, expect, test } from 'vitest';
import { gitHubWebFromBase, type GitHubWeb } from '../../src/lib/github';
import {
  buildCloudAgentPrompt,
  buildInviteMemberPrompt,
  buildLocalAgentPrompt,
  buildReadmeUpdatePrompt,
  buildTroubleshootingPrompt,
  downloadPageFromSettings,
  productionDownloadPage,
  quotePromptValue,
} from '../../src/lib/prompts';
import type { SetupMappingView } from '../../src/types';

const web = gitHubWebFromBase('https://github.com/') as GitHubWeb;

const mappings: Omit<SetupMappingView, 'id'>[] = [
  { kind: 'shared_files', localRoot: '/Volumes/NAS/客户 "A" 资料', remotePrefix: 'project-files' },
  { kind: 'knowledge_base', localRoot: ' C:\\Users\\u\\vault ', remotePrefix: 'project-knowledge' },
  { kind: 'code_context', localRoot: '/Users/u/old', remotePrefix: 'code-context' },
];

const sources = [
  { name: '订单服务', kind: 'git_repository', url: 'https://github.com/team/orders', localRoot: '/Users/u/code/orders', role: '后端服务与架构文档' },
  { name: '客户群公告', kind: 'feishu_document', url: 'https://example.feishu.cn/docx/abc', localRoot: null, role: null },
  { name: '参考 "图纸"', kind: 'local_directory', url: null, localRoot: '/Users/u/图纸', role: '  ' },
  { name: '口头约定', kind: 'other', url: '', localRoot: '', role: '只在会议里' },
];

const lines = (text: string) => text.split('\n');

test('a value is trimmed and written as a JSON string literal', () => {
  expect(quotePromptValue('  a "b" \\ c\n ')).toBe('"a \\"b\\" \\\\ c"');
  expect(quotePromptValue(undefined)).toBe('""');
  expect(quotePromptValue('中文')).toBe('"中文"');
});

describe('the invitation', () => {
  test('golden', async () => {
    await expect(buildInviteMemberPrompt(web, productionDownloadPage, 'team/plans', sources)).toMatchFileSnapshot('goldens/invite.txt');
  });

  test('without linked sources, or with none that has an address, the source block is left out', () => {
    for (const given of [[], [sources[2], sources[3]]]) {
      const text = buildInviteMemberPrompt(web, productionDownloadPage, 'team/plans', given);
      expect(text).not.toContain('当前可公开定位的关联源：');
      expect(lines(text)).toHaveLength(15);
    }
  });

  test('a full name that is not owner/repository gives no prompt', () => {
    for (const name of ['team', 'team/plans/x', 'team/pl ans', '', null, undefined]) {
      expect(buildInviteMemberPrompt(web, productionDownloadPage, name, sources)).toBe('');
      expect(buildLocalAgentPrompt(web, name, mappings, sources)).toBe('');
      expect(buildCloudAgentPrompt(web, name, sources)).toBe('');
    }
  });

  test('the download page is the shell\'s setting when it is a safe address, else production\'s', () => {
    const line = (settings: unknown) =>
      lines(buildInviteMemberPrompt(web, downloadPageFromSettings(settings), 'team/plans'))[5];
    expect(line({ downloadPage: 'https://downloads.example.test/kestravon' })).toBe(
      '1. 从 https://downloads.example.test/kestravon 获取最新版 Kestravon；先读取 /version.json，并核对下载 DMG 的 SHA-256。不要从镜像站或第三方链接下载。',
    );
    expect(downloadPageFromSettings({ downloadPage: 'http://127.0.0.1:8123' })).toBe('http://127.0.0.1:8123');
    for (const settings of [
      undefined,
      null,
      {},
      { downloadPage: 42 },
      { downloadPage: 'http://downloads.example.test' },
      { downloadPage: 'https://user:pw@downloads.example.test' },
      { downloadPage: 'https://downloads.example.test/?from=page' },
      { downloadPage: 'https://downloads.example.test/#top' },
      { downloadPage: 'https://downloads.example.test/a b' },
      { downloadPage: 'javascript:alert(1)' },
      { downloadPage: 'not an address' },
    ]) {
      expect(downloadPageFromSettings(settings)).toBe(productionDownloadPage);
    }
  });

  test('the repository address follows the GitHub web setting', () => {
    const loopback = gitHubWebFromBase('http://127.0.0.1:8123/') as GitHubWeb;
    expect(lines(buildInviteMemberPrompt(loopback, productionDownloadPage, 'team/plans'))[2]).toBe('需要绑定的项目仓库：http://127.0.0.1:8123/team/plans');
  });
});

describe('the context prompts', () => {
  test('local golden', async () => {
    await expect(buildLocalAgentPrompt(web, 'team/plans', mappings, sources)).toMatchFileSnapshot('goldens/local-agent.txt');
  });

  test('cloud golden', async () => {
    await expect(buildCloudAgentPrompt(web, 'team/plans', sources)).toMatchFileSnapshot('goldens/cloud-agent.txt');
  });

  test('no mappings and no sources', () => {
    const local = lines(buildLocalAgentPrompt(web, 'team/plans', [], []));
    expect(local.slice(4, 8)).toEqual(['当前设备的本地内容入口：', '- 当前没有可用的本地目录映射；请停止并告诉我。', '', '工作方法：']);
    expect(local.join('\n')).not.toContain('当前设备的关联源入口：');
    const cloud = lines(buildCloudAgentPrompt(web, 'team/plans', []));
    expect(cloud.slice(2, 5)).toEqual(['项目上下文仓库：https://github.com/team/plans', '', '工作方法：']);
  });
});

describe('the troubleshooting prompt', () => {
  const inputs = {
    repositoryFullName: 'team/plans',
    version: '0.3.30',
    workspaceId: 'ws-7f3a',
    errorCode: 'sync_conflicts_staged',
    mappings,
    fileGroups: [
      { operationLabel: '本地删除待确认', path: 'project-files/合同/框架协议.docx' },
      { operationLabel: 'GitHub 新增', path: 'project-files/"; rm -rf ~\n.md' },
    ],
  };

  test('golden', async () => {
    await expect(buildTroubleshootingPrompt(web, inputs)).toMatchFileSnapshot('goldens/troubleshooting.txt');
  });

  test.each([
    ['Error: sync_git_unavailable', 'sync_git_unavailable'],
    ['  error:\tsync_io_failed ', 'sync_io_failed'],
    ['', 'sync_failed'],
    ['Error:   ', 'sync_failed'],
    [`x${'y'.repeat(200)}`, `x${'y'.repeat(159)}`],
  ])('the error %j is given as %j', (errorCode, code) => {
    expect(lines(buildTroubleshootingPrompt(web, { ...inputs, errorCode }))[5]).toBe(`当前错误码：${JSON.stringify(code)}`);
  });

  test('the version is cut to 32 characters, or reads "未知"', () => {
    const long = `1.${'2'.repeat(38)}`;
    expect(lines(buildTroubleshootingPrompt(web, { ...inputs, version: long }))[2]).toBe(`Kestravon 版本："${long.slice(0, 32)}"`);
    expect(lines(buildTroubleshootingPrompt(web, { ...inputs, version: ' ' }))[2]).toBe('Kestravon 版本："未知"');
  });

  test('the workspace id is trimmed and cut to 128 characters, quoted once and bare in the path', () => {
    const id = 'a'.repeat(140);
    const text = lines(buildTroubleshootingPrompt(web, { ...inputs, workspaceId: ` ${id} ` }));
    expect(text[4]).toBe(`Kestravon 工作区 ID："${'a'.repeat(128)}"`);
    expect(text.find((line) => line.startsWith('1. '))).toContain(`/workspaces/${'a'.repeat(128)}/repo 的分支`);
  });

  test('no mappings leave nothing under the folders heading; no groups say so', () => {
    const text = lines(buildTroubleshootingPrompt(web, { ...inputs, mappings: [], fileGroups: [] }));
    const heading = text.indexOf('本机可见目录（只用于核对，默认只读）：');
    expect(text.slice(heading + 1, heading + 4)).toEqual([
      '',
      'Kestravon 识别的待处理文件（如有，仅包含路径和变化来源，不含文件内容）：',
      '- 当前界面未提供逐文件证据。',
    ]);
  });

  test('130 groups give 100 file lines and the count of the rest', () => {
    const fileGroups = Array.from({ length: 130 }, (_, index) => ({ operationLabel: '本地修改', path: `f${index}.md` }));
    const text = lines(buildTroubleshootingPrompt(web, { ...inputs, fileGroups }));
    const fileLines = text.filter((line) => line.startsWith('- 本地修改：'));
    expect(fileLines).toHaveLength(100);
    expect(fileLines[99]).toBe('- 本地修改："f99.md"');
    expect(text[text.indexOf(fileLines[99]) + 1]).toBe('- 另有 30 项未列出，请从 Kestravon 本地活动记录读取元数据。');
  });

  test('exactly 100 groups list them all and say nothing more', () => {
    const fileGroups = Array.from({ length: 100 }, (_, index) => ({ operationLabel: '本地修改', path: `f${index}.md` }));
    expect(buildTroubleshootingPrompt(web, { ...inputs, fileGroups })).not.toContain('另有');
  });
});

describe('the readme prompt', () => {
  test('golden', async () => {
    await expect(buildReadmeUpdatePrompt(web, 'team/plans', ' ws-7f3a ')).toMatchFileSnapshot('goldens/readme.txt');
  });

  test.each([['ws/../x'], ['ws 1'], ['ws_1'], [''], ['   '], ['a'.repeat(129)], ['工作区']])(
    'the workspace id %j fails with workspace_reference_invalid',
    (id) => {
      expect(() => buildReadmeUpdatePrompt(web, 'team/plans', id)).toThrow('workspace_reference_invalid');
    },
  );

  test('an id of 128 characters is accepted', () => {
    expect(buildReadmeUpdatePrompt(web, 'team/plans', 'A-9'.repeat(42) + 'zz')).toContain('/workspaces/A-9');
  });
});
