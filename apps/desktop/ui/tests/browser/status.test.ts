// When the page asks: creation, the status poll and its tray labels, the failure path, the
// window-focus handler, the silent update check, and overlapping status reads.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  browserSuite,
  distDir,
  configuredStatus,
  focusWindow,
  project,
  settle,
  startTime,
  statusView,
  trayLabels,
  until,
  type Opened,
  type Script,
} from './harness';

// A page that loads the built script but lacks the element it mounts into.
const builtPage = readFileSync(path.join(distDir, 'index.html'), 'utf8');
const withoutRoot = builtPage.replace('<div id="app"></div>', '');

const suite = browserSuite({ beforeAll, afterAll, afterEach }, { '/without-root.html': withoutRoot });

const plans = project('p1', '年度计划', 'team/plans');
const notes = project('p2', '', 'team/notes');
const configured = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plans, notes]);

function configuredScript(automaticSync: boolean, statuses: unknown[]): Script {
  return {
    setup_status: [{ value: configured }],
    automatic_sync_preference: [{ value: automaticSync }],
    daemon_status: statuses.map((value) => ({ value })),
    daemon_activity: [{ value: [] }],
  };
}

async function openDashboard(script: Script): Promise<Opened> {
  const opened = await suite.open({ script });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  return opened;
}

async function commandsSent(opened: Opened): Promise<string[]> {
  return (await opened.calls()).map((call) => call.cmd);
}

describe('start-up', () => {
  test('with no project configured nothing is read and no tray label is sent', async () => {
    const opened = await suite.open();
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.advance(10_000);
    await focusWindow(opened.page);
    await opened.advance(10_000);
    await settle(opened.page);
    expect(await commandsSent(opened)).toEqual(['plugin:app|version', 'setup_status', 'update_status', 'setup_status']);
    expect(await opened.page.title()).toBe('Kestravon · 安心同步每一份文件');
  });

  test('without its root element the page stops with an error and shows nothing', async () => {
    const opened = await suite.open({ path: '/without-root.html' });
    suite.allowErrors(opened);
    await until(() => opened.errors.length > 0, 'page error');
    expect(opened.errors).toEqual(['Kestravon application root is missing']);
    expect(await opened.page.locator('main').count()).toBe(0);
    expect(await opened.calls()).toEqual([]);
  });

  test('the loading view shows until the first setup status arrives', async () => {
    const opened = await suite.open({ script: { setup_status: [{ hold: 'setup' }] } });
    await opened.page.getByText('正在准备 Kestravon…').waitFor();
    expect(await opened.page.locator('#page-title').count()).toBe(0);
    await opened.release('setup', { value: configured });
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  });

  test('a failed setup-status read shows the setup card with its error line', async () => {
    const opened = await suite.open({ script: { setup_status: [{ error: 'setup_unavailable' }] } });
    await opened.page.getByRole('alert').getByText('无法读取 Kestravon 的项目列表，也无法修复它。请确认 Kestravon 的数据文件夹可写、磁盘仍有空间，然后重新打开应用。').waitFor();
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
  });

  test('the silent update check runs once 2,500 ms after creation and shows nothing', async () => {
    const opened = await suite.open({
      script: { update_status: [{ value: { currentVersion: '0.3.30', availableVersion: '0.4.0' } }] },
    });
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.advance(2499);
    expect(await opened.calls('update_status')).toHaveLength(0);
    await opened.advance(1);
    await until(async () => (await opened.calls('update_status')).length === 1, 'update check');
    expect((await opened.calls('update_status'))[0].at).toBe(startTime + 2500);
    await opened.page.getByRole('button', { name: '更新到 Kestravon 0.4.0' }).waitFor();
    expect(await opened.page.locator('.update-check-toast').count()).toBe(0);
  });
});

describe('the status poll', () => {
  test('reads status and activity every 3,000 ms and sends the tray label of each read', async () => {
    const opened = await openDashboard(
      configuredScript(true, [
        statusView([{ id: 'p1', state: 'verified' }, { id: 'p2', state: 'remote_only' }]),
        statusView([{ id: 'p1', state: 'syncing' }, { id: 'p2', state: 'remote_only' }]),
        statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }, { id: 'p2', state: 'verified' }]),
        statusView([{ id: 'p1', state: 'remote_only' }, { id: 'p2', state: 'remote_only' }]),
      ]),
    );
    await until(async () => (await trayLabels(opened)).length === 1, 'first tray label');
    for (let tick = 0; tick < 3; tick += 1) {
      await opened.advance(3000);
      await settle(opened.page);
    }
    await until(async () => (await trayLabels(opened)).length === 4, 'four tray labels');
    const reads = await opened.calls('daemon_status');
    expect(reads.map((call) => call.at - startTime)).toEqual([0, 3000, 6000, 9000]);
    expect((await opened.calls('daemon_activity')).map((call) => call.at - startTime)).toEqual([0, 3000, 6000, 9000]);
    expect(await trayLabels(opened)).toEqual(['全部已同步', '正在同步', '需要处理', '仅查看云端']);
  });

  test('the selected project\'s error code becomes the attention notice', async () => {
    const opened = await openDashboard(
      configuredScript(true, [
        statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_shared_files_unavailable' }]),
        statusView([{ id: 'p1', state: 'verified' }, { id: 'p2', state: 'attention', errorCode: 'sync_failed' }]),
      ]),
    );
    await opened.page
      .getByText('项目资料当前不可访问：/home/u/files。如果它位于 NAS/SMB 网络卷，可点击“重新连接”让 macOS 尝试恢复。')
      .waitFor();
    await opened.advance(3000);
    await until(async () => (await opened.page.locator('.activity-attention').count()) === 0, 'notice cleared');
  });

  test('a push GitHub refused shows GitHub\'s reason with the notice', async () => {
    const reason = 'error: GH006: Protected branch update failed for refs/heads/main.';
    const opened = await openDashboard(
      configuredScript(true, [
        statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_push_refused', refusal: reason }]),
      ]),
    );
    await opened.page.getByText(`GitHub 的说明：${reason}`, { exact: false }).waitFor();
    await opened.page.getByText('GitHub 拒绝了这次上传', { exact: false }).waitFor();
  });

  test('with automatic sync off the status is read at load and at each focus, never by a timer', async () => {
    const opened = await openDashboard(configuredScript(false, [statusView([{ id: 'p1', state: 'verified' }])]));
    await until(async () => (await trayLabels(opened)).length === 1, 'tray label');
    await opened.advance(12_000);
    await settle(opened.page);
    expect(await opened.calls('daemon_status')).toHaveLength(1);
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('daemon_status')).length === 2, 'read at focus');
    await opened.advance(12_000);
    await settle(opened.page);
    expect(await opened.calls('daemon_status')).toHaveLength(2);
  });

  test('a failed read sends "需要处理" and shows the service notice; the poll goes on and the next read replaces both', async () => {
    const opened = await openDashboard({
      ...configuredScript(true, [statusView([{ id: 'p1', state: 'verified' }])]),
      daemon_activity: [{ error: 'sync_unavailable' }, { value: [] }],
    });
    await opened.page.getByText('无法连接同步服务，请稍后重试。').waitFor();
    expect(await trayLabels(opened)).toEqual(['需要处理']);
    await opened.advance(3000);
    await until(async () => (await trayLabels(opened)).length === 2, 'second label');
    expect(await trayLabels(opened)).toEqual(['需要处理', '全部已同步']);
    await until(async () => (await opened.page.locator('.activity-attention').count()) === 0, 'notice cleared');
  });

  test('a failed tray update shows the service notice although the status was read', async () => {
    const opened = await openDashboard({
      ...configuredScript(true, [statusView([{ id: 'p1', state: 'verified' }])]),
      set_tray_status: [{ error: 'tray_unavailable' }],
    });
    await opened.page.getByText('无法连接同步服务，请稍后重试。').waitFor();
    expect(await trayLabels(opened)).toEqual(['全部已同步', '需要处理']);
  });

  test('a slow read is not piled on by later ticks, and an answer older than one applied is dropped', async () => {
    const opened = await openDashboard({
      ...configuredScript(true, []),
      daemon_status: [
        { value: statusView([{ id: 'p1', state: 'verified' }]) },
        { hold: 'slow' },
        { value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_network_unavailable' }]) },
      ],
    });
    await until(async () => (await trayLabels(opened)).length === 1, 'first read');
    await opened.advance(3000);
    await until(async () => (await opened.heldCount('slow')) === 1, 'slow read under way');
    await opened.advance(9000);
    await settle(opened.page);
    expect(await opened.calls('daemon_status')).toHaveLength(2);

    // A focus reads afresh and gets the newer state first.
    await focusWindow(opened.page);
    await opened.page.getByText('暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。').waitFor();
    expect(await trayLabels(opened)).toEqual(['全部已同步', '需要处理']);

    // The older read ends last and changes nothing.
    await opened.release('slow', { value: statusView([{ id: 'p1', state: 'verified' }]) });
    await settle(opened.page);
    await settle(opened.page);
    expect(await trayLabels(opened)).toEqual(['全部已同步', '需要处理']);
    await opened.page.getByText('暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。').waitFor();

    // With nothing in flight, the ticks read again.
    await opened.advance(3000);
    await until(async () => (await opened.calls('daemon_status')).length === 4, 'poll resumed');
  });

  test('each focus restarts the poll\'s period', async () => {
    const opened = await openDashboard(configuredScript(true, [statusView([{ id: 'p1', state: 'verified' }])]));
    await until(async () => (await trayLabels(opened)).length === 1, 'first read');
    await opened.advance(2000);
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('daemon_status')).length === 2, 'focus read');
    await opened.advance(2000);
    await settle(opened.page);
    expect(await opened.calls('daemon_status')).toHaveLength(2);
    await opened.advance(1000);
    await until(async () => (await opened.calls('daemon_status')).length === 3, 'tick after restart');
    expect((await opened.calls('daemon_status')).map((call) => call.at - startTime)).toEqual([0, 2000, 5000]);
  });
});

describe('window focus and the update check', () => {
  test('a focus 900,000 ms after the last check does not check; 900,001 ms does', async () => {
    const opened = await suite.open();
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.advance(2500);
    await until(async () => (await opened.calls('update_status')).length === 1, 'first check');
    await opened.advance(900_000);
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('setup_status')).length === 2, 'focus read');
    expect(await opened.calls('update_status')).toHaveLength(1);
    await opened.advance(1);
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('update_status')).length === 2, 'focus check');
  });

  test('a failed silent check shows nothing and still counts as the last check', async () => {
    const opened = await suite.open({ script: { update_status: [{ error: 'update_unavailable' }] } });
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.advance(2500);
    await until(async () => (await opened.calls('update_status')).length === 1, 'first check');
    await opened.advance(600_000);
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('setup_status')).length === 2, 'focus read');
    expect(await opened.calls('update_status')).toHaveLength(1);
    expect(await opened.page.locator('.update-check-toast').count()).toBe(0);
  });

  test('a focus before the first check has ended starts one', async () => {
    const opened = await suite.open();
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('update_status')).length === 1, 'check at focus');
    expect((await opened.calls('update_status'))[0].at).toBe(startTime);
  });
});
