import { afterAll, afterEach, beforeAll, test } from 'vitest';
import { browserSuite, configuredStatus, project, statusView, type Opened } from '../browser/harness';
import { evidence, record, stagedRecord } from '../browser/records';
import { shoot } from './shoot';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const widths = [1024, 980, 761, 760];

const account = { login: 'octo', avatarUrl: 'https://avatars.example/octo' };
const repositories = [
  { id: 11, installationId: 7, fullName: 'octo/plans', private: true },
  { id: 12, installationId: 7, fullName: 'team/handbook', private: false },
  { id: 13, installationId: 8, fullName: 'lab/research-archive-with-a-long-name', private: true },
];

async function signedIn(width: number): Promise<Opened> {
  const opened = await suite.open({
    width,
    script: {
      begin_github_connection: [
        { value: { userCode: 'WDJB-MJHT', verificationUri: 'https://github.com/login/device', expiresInSeconds: 900, pollIntervalSeconds: 5 } },
      ],
      poll_github_connection: [{ value: { status: 'connected', account, repositories } }],
    },
  });
  await opened.page.locator('.connect-button').click();
  await opened.page.getByText('WDJB-MJHT').waitFor();
  return opened;
}

test.each(widths)('screens at %d px', async (width) => {
  const start = await suite.open({ width });
  await start.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
  await start.advance(2500);
  await shoot(start, 'setup-start', width);

  const code = await signedIn(width);
  await shoot(code, 'setup-device-code', width);
  await code.advance(5000);
  await code.page.getByText('当前登录身份').waitFor();
  await code.page.locator('#repository-url').fill('someone/open-data');
  await shoot(code, 'setup-repository', width);
  await code.page.getByRole('radio', { name: /新建私有仓库/ }).click();
  await code.page.getByLabel('新仓库名称').fill('finance-context');
  await code.page.locator('#repository-url').fill('');
  await shoot(code, 'setup-new-repository', width);
  await code.page.getByRole('radio', { name: /选择已有仓库/ }).click();
  await code.page.getByRole('option', { name: '选择仓库 octo/plans' }).click();
  await code.page.getByRole('radio', { name: '关联本地目录' }).click();
  await code.page.locator('.setup-intent').scrollIntoViewIfNeeded();
  await shoot(code, 'setup-usage', width);

  const projects = [
    project('p1', '年度计划', 'team/plans'),
    project('p2', '研究笔记与一个很长很长的项目名称', 'lab/research-archive-with-a-long-name'),
    project('p3', '', 'octo/handbook'),
  ];
  const dashboard = await suite.open({
    width,
    script: {
      setup_status: [{ value: configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, projects) }],
      automatic_sync_preference: [{ value: true }],
      daemon_status: [
        {
          value: statusView([
            { id: 'p1', state: 'attention', errorCode: 'sync_network_unavailable' },
            { id: 'p2', state: 'syncing' },
            { id: 'p3', state: 'remote_only' },
          ]),
        },
      ],
      daemon_activity: [{ value: [] }],
    },
  });
  await dashboard.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await dashboard.page.getByText('暂时无法连接 GitHub', { exact: false }).waitFor();
  if (width > 760) await dashboard.page.locator('.rail-account-identity').click();
  await shoot(dashboard, 'dashboard', width);
});

const busyFeed = [
  stagedRecord([
    evidence({ path: 'project-files/合同/框架协议.docx', operation: 'deleted', origin: 'local', fileFormat: 'docx' }),
    evidence({ path: 'project-files/报价/2026 报价单.xlsx', operation: 'modified', origin: 'github', fileFormat: 'xlsx', location: 'Sheet1!B4', before: '单价 120', after: '单价 135' }),
    evidence({ path: 'project-knowledge/决策记录.md', mappingId: 'm2', area: '项目知识', operation: 'added', origin: 'github', after: '# 决策记录' }),
  ], { businessImpact: '报价调整影响客户交付节奏。', risk: '合同删除需要确认。' }),
  record('sync-2', {
    title: '更新了报价与交付计划',
    summary: '项目资料中 2 个文件有变化。',
    importance: 'important',
    generatedBy: 'rules_v2',
    commitId: '3f9c2a7e5b1d4c6a8e0f2b4d6a8c0e2f4a6b8c0d',
    businessCategories: ['定价财务', '客户交付'],
    businessImpact: '报价上调 12%。',
    engineeringImpact: '无',
    risk: '需通知客户。',
    evidence: [
      evidence({ path: 'project-files/报价/2026 报价单.xlsx', fileFormat: 'xlsx', location: 'Sheet1!B4', before: '单价 120', after: '单价 135' }),
      evidence({ path: 'project-files/人事/薪酬.xlsx', fileFormat: 'xlsx', redacted: true, before: '[敏感内容已隐藏]', after: '[敏感内容已隐藏]' }),
    ],
    evidenceTotal: 2,
    sensitivity: 'restricted',
  }),
  record('sync-3', { kind: 'sync_checked', knowledgeStatus: 'suggested', importance: 'knowledge_candidate', title: '新增客户案例', summary: '建议沉淀为项目知识。' }),
];

test.each([1024, 760, 600])('dashboard sections at %d px', async (width) => {
  const projects = [project('p1', '年度计划', 'team/plans'), project('p2', '研究笔记', 'lab/notes')];
  const linkedSources = [
    { id: 'src-1', kind: 'git_repository', name: '订单服务', url: 'https://github.com/team/orders', localRoot: '/home/u/code/orders', role: '后端服务与架构文档' },
    { id: 'src-2', kind: 'feishu_document', name: '客户群公告', url: 'https://example.feishu.cn/docx/abc', localRoot: null, role: null },
  ];
  const dashboard = await suite.open({
    width,
    script: {
      setup_status: [{ value: configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, projects, { linkedSources }) }],
      automatic_sync_preference: [{ value: true }],
      daemon_status: [{ value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }, { id: 'p2', state: 'verified' }]) }],
      daemon_activity: [{ value: busyFeed }],
    },
  });
  await dashboard.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await dashboard.page.locator('.activity-attention').waitFor();
  await shoot(dashboard, 'dashboard-overview', width);
  await dashboard.page.getByRole('button', { name: '处理同步', exact: true }).click();
  await dashboard.page.getByRole('button', { name: /查看变更证据/ }).first().click();
  await dashboard.page.getByRole('button', { name: '查看全部自动规则' }).click();
  await shoot(dashboard, 'dashboard-sections', width);

  await dashboard.page.getByRole('button', { name: /把项目上下文交给 Agent/ }).click();
  await dashboard.page.getByRole('dialog', { name: '交给 Agent 继续工作' }).waitFor();
  await shoot(dashboard, 'dashboard-agent-dialog', width);
  await dashboard.page.keyboard.press('Escape');
  await dashboard.page.getByRole('button', { name: /邀请成员加入项目/ }).click();
  await shoot(dashboard, 'dashboard-invite-dialog', width);
  await dashboard.page.keyboard.press('Escape');
  await dashboard.page.getByRole('button', { name: '＋ 添加' }).click();
  await dashboard.page.locator('.linked-source-editor').scrollIntoViewIfNeeded();
  await shoot(dashboard, 'dashboard-linked-source-editor', width);
});
