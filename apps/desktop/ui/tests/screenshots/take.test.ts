import { afterAll, afterEach, beforeAll, test } from 'vitest';
import { browserSuite, configuredStatus, project, statusView, type Opened } from '../browser/harness';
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
