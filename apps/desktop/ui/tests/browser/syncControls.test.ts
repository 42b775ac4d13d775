// The sync controls: the status toggle, enabling with its two poll periods and its failure,
// disabling, sync now, and the attention banner with its lines and buttons.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, settle, startTime, statusView, trayLabels, until, type Opened } from './harness';
import { dashboardScript, evidence, openDashboard, record, stagedRecord } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const clipboard = 'plugin:clipboard-manager|write_text';

const toggle = (opened: Opened) => opened.page.locator('.status-toggle');

async function toggleState(opened: Opened) {
  const button = toggle(opened);
  return {
    text: await button.textContent(),
    label: await button.getAttribute('aria-label'),
    title: await button.getAttribute('title'),
    className: await button.getAttribute('class'),
    pressed: await button.getAttribute('aria-pressed'),
  };
}

const readTimes = async (opened: Opened) => (await opened.calls('daemon_status')).map((call) => call.at - startTime);

describe('the status toggle', () => {
  test.each([
    [
      'off',
      false,
      [{ id: 'p1', state: 'verified' }],
      { text: '未开启', label: '开启自动同步，当前未开启', title: '点击开启自动同步', className: 'status-dot status-toggle idle', pressed: 'false' },
    ],
    [
      'on and verified',
      true,
      [{ id: 'p1', state: 'verified' }],
      { text: '已同步', label: '关闭自动同步，当前已同步', title: '点击关闭自动同步', className: 'status-dot status-toggle', pressed: 'true' },
    ],
    [
      'staged changes',
      true,
      [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }],
      { text: '需处理', label: '处理同步冲突', title: '处理同步', className: 'status-dot status-toggle attention', pressed: 'true' },
    ],
    [
      'an expired authorisation',
      true,
      [{ id: 'p1', state: 'attention', errorCode: 'sync_reauthorization_required' }],
      { text: '需登录', label: '关闭自动同步，当前需登录', title: '点击关闭自动同步', className: 'status-dot status-toggle attention', pressed: 'true' },
    ],
    [
      'an offline knowledge folder',
      false,
      [{ id: 'p1', state: 'attention', errorCode: 'sync_knowledge_base_unavailable' }],
      { text: '项目知识离线', label: '重新连接项目知识，当前离线', title: '重新连接项目知识', className: 'status-dot status-toggle idle attention', pressed: 'false' },
    ],
    [
      'off after a failure',
      false,
      [{ id: 'p1', state: 'attention', errorCode: 'sync_failed' }],
      { text: '未开启', label: '开启自动同步，当前未开启', title: '点击重新检查并开启同步', className: 'status-dot status-toggle idle attention', pressed: 'false' },
    ],
  ])('%s', async (_, automaticSync, workspaces, expected) => {
    const opened = await openDashboard(suite, dashboardScript({ automaticSync, workspaces }));
    await until(async () => (await toggle(opened).textContent()) === expected.text, 'toggle text');
    expect(await toggleState(opened)).toEqual(expected);
  });

  test('a progress stage of the project is the text; staged changes open the review', async () => {
    const opened = await openDashboard(suite, {
      ...dashboardScript({ workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }] }),
      daemon_status: [
        {
          value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }], {
            workspaceId: 'p1',
            stage: 'recording_changes',
            label: '正在生成记录',
          }),
        },
      ],
    });
    expect(await toggle(opened).textContent()).toBe('生成记录');
    await opened.page.getByText('正在生成记录').waitFor();
    await toggle(opened).click();
    await opened.page.getByRole('heading', { name: '核对本地与 GitHub 差异' }).waitFor();
    // The toggle opens; it does not close.
    await toggle(opened).click();
    await settle(opened.page);
    expect(await opened.page.locator('#conflict-resolution').count()).toBe(1);
  });
});

describe('enabling automatic sync', () => {
  test('polls every 700 ms while the first sync runs, then every 3,000 ms', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ automaticSync: false, extra: { enable_automatic_sync: [{ hold: 'enable' }] } }),
    );
    const { page } = opened;
    await toggle(opened).click();
    await page.getByText('正在准备首次同步').waitFor();
    await page.getByText('首次同步需要读取目录并生成版本记录，完成后会自动进入后台检查。').waitFor();
    expect(await page.locator('.activity-sync-progress').getAttribute('role')).toBe('status');
    expect(await toggle(opened).isDisabled()).toBe(true);
    expect(await toggle(opened).textContent()).toBe('检查目录');
    await opened.script('daemon_status', [
      {
        value: statusView([{ id: 'p1', state: 'syncing' }], { workspaceId: 'p1', stage: 'synchronizing_files', label: '正在同步文件' }),
      },
    ]);
    for (let tick = 1; tick <= 3; tick += 1) {
      await opened.advance(700);
      await until(async () => (await opened.calls('daemon_status')).length === tick + 1, `fast read ${tick}`);
    }
    expect(await readTimes(opened)).toEqual([0, 700, 1400, 2100]);
    await page.getByText('正在同步文件').waitFor();
    expect(await toggle(opened).textContent()).toBe('同步文件');

    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.release('enable', { value: statusView([{ id: 'p1', state: 'verified' }]) });
    await until(async () => (await opened.calls('daemon_status')).length === 5, 'read after enabling');
    await until(async () => (await toggle(opened).textContent()) === '已同步', 'on');
    expect(await page.locator('.activity-sync-progress').count()).toBe(0);
    expect(await trayLabels(opened)).toContain('全部已同步');
    await opened.advance(2999);
    await settle(page);
    expect(await opened.calls('daemon_status')).toHaveLength(5);
    await opened.advance(1);
    await until(async () => (await opened.calls('daemon_status')).length === 6, 'slow read');
    expect((await readTimes(opened)).slice(4)).toEqual([2100, 5100]);
  });

  test('while a first sync is held the toggle reads as working, at full strength with its stage', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ automaticSync: false, extra: { enable_automatic_sync: [{ hold: 'enable' }] } }),
    );
    const look = () =>
      toggle(opened).evaluate(async (button) => {
        // Buttons ease their background in: the look asserted is the one the toggle settles on.
        await Promise.all(button.getAnimations().map((animation) => animation.finished));
        const style = getComputedStyle(button);
        const mark = button.querySelector('.spinner');
        return {
          opacity: style.opacity,
          cursor: style.cursor,
          color: style.color,
          background: style.backgroundColor,
          turning: mark ? getComputedStyle(mark).animationName : 'none',
        };
      });
    const idle = await look();
    expect(idle.turning).toBe('none');

    await toggle(opened).click();
    await opened.script('daemon_status', [
      { value: statusView([{ id: 'p1', state: 'syncing' }], { workspaceId: 'p1', stage: 'synchronizing_files', label: '正在同步文件' }) },
    ]);
    await opened.advance(700);
    await until(async () => (await toggle(opened).textContent()) === '同步文件', 'the stage shown');
    // Not pressable while it works, but not drawn as an unavailable control either.
    expect(await toggle(opened).isDisabled()).toBe(true);
    expect(await look()).toEqual({
      opacity: '1',
      cursor: 'progress',
      color: 'rgb(35, 77, 135)',
      background: 'rgb(237, 245, 255)',
      turning: 'spin',
    });
    expect(await toggle(opened).getAttribute('aria-busy')).toBe('true');
    expect(await toggle(opened).getAttribute('aria-label')).toBe('正在开启自动同步，同步文件');
    expect(await toggle(opened).getAttribute('class')).toBe('status-dot status-toggle idle busy');

    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.release('enable', { value: statusView([{ id: 'p1', state: 'verified' }]) });
    await until(async () => (await toggle(opened).textContent()) === '已同步', 'on');
    expect(await toggle(opened).getAttribute('aria-busy')).toBe(null);
    expect(await toggle(opened).getAttribute('aria-label')).toBe('关闭自动同步，当前已同步');
    expect((await look()).turning).toBe('none');
  });

  test('a failed first sync shows its text, reads the status once and stops the poll', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ automaticSync: false, extra: { enable_automatic_sync: [{ hold: 'enable' }] } }),
    );
    const { page } = opened;
    await toggle(opened).click();
    await opened.advance(700);
    await until(async () => (await opened.calls('daemon_status')).length === 2, 'fast read');
    const activityReads = (await opened.calls('daemon_activity')).length;
    await opened.release('enable', { error: 'sync_network_unavailable' });
    await page.getByText('暂时无法连接 GitHub。请检查网络后点击“重新检查”。').waitFor();
    await until(async () => (await opened.calls('daemon_status')).length === 3, 'status after the failure');
    expect(await opened.calls('daemon_activity')).toHaveLength(activityReads);
    await until(async () => !(await toggle(opened).isDisabled()), 'toggle free');
    expect(await page.locator('.activity-sync-progress').count()).toBe(0);
    expect(await toggle(opened).getAttribute('title')).toBe('点击重新检查并开启同步');
    await opened.advance(10_000);
    await settle(page);
    expect(await opened.calls('daemon_status')).toHaveLength(3);
  });
});

describe('disabling automatic sync', () => {
  test('sends the tray label "自动同步已关闭" and stops the poll; a failure shows its text', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        extra: {
          disable_automatic_sync: [{ error: 'sync_preference_unavailable' }, { value: statusView([{ id: 'p1', state: 'verified' }]) }],
        },
      }),
    );
    const { page } = opened;
    await toggle(opened).click();
    await page.getByText('暂时无法关闭自动同步，请稍后重试。').waitFor();
    expect(await toggle(opened).getAttribute('aria-pressed')).toBe('true');
    await toggle(opened).click();
    await until(async () => (await toggle(opened).textContent()) === '未开启', 'off');
    expect(await trayLabels(opened)).toEqual(['全部已同步', '自动同步已关闭']);
    expect(await page.getByText('暂时无法关闭自动同步，请稍后重试。').count()).toBe(0);
    const reads = (await opened.calls('daemon_status')).length;
    await opened.advance(9000);
    await settle(page);
    expect(await opened.calls('daemon_status')).toHaveLength(reads);
    await page.getByText('点击右上角“未开启”开始首次同步。').waitFor();
  });

  test('a failed tray update after disabling shows the failure text', async () => {
    const opened = await openDashboard(suite, {
      ...dashboardScript({ extra: { disable_automatic_sync: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }] } }),
      set_tray_status: [{ value: null }, { error: 'tray_unavailable' }],
    });
    await toggle(opened).click();
    await opened.page.getByText('暂时无法关闭自动同步，请稍后重试。').waitFor();
    expect(await toggle(opened).textContent()).toBe('未开启');
  });
});

describe('sync now', () => {
  test.each([
    ['automatic sync off', { automaticSync: false }],
    ['a remote-only project', { workspaces: [{ id: 'p1', state: 'remote_only' }], setup: { syncMode: 'remote_only', mappings: [] } }],
    ['staged changes', { workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }] }],
    ['no status entries', { workspaces: [] }],
  ])('is absent with %s', async (_, options) => {
    const { page } = await openDashboard(suite, dashboardScript(options));
    await page.getByRole('heading', { name: '项目动态' }).waitFor();
    expect(await page.getByRole('button', { name: '立即同步' }).count()).toBe(0);
  });

  test('runs with its progress line; "sync_in_progress" shows nothing; another failure shows its text', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        extra: { daemon_sync_now: [{ hold: 'sync' }, { error: 'sync_in_progress' }, { error: 'sync_lfs_unavailable' }] },
      }),
    );
    const { page } = opened;
    await page.getByRole('button', { name: '立即同步' }).click();
    const running = page.getByRole('button', { name: '正在同步…' });
    await running.waitFor();
    expect(await running.isDisabled()).toBe(true);
    await page.getByText('正在重新检查项目状态').waitFor();
    expect((await opened.calls('daemon_sync_now'))[0].args).toEqual({ workspaceId: 'p1' });
    await opened.release('sync', { value: 'abc123' });
    await page.getByRole('button', { name: '立即同步' }).waitFor();
    expect(await page.locator('.activity-sync-progress').count()).toBe(0);
    expect(await opened.calls('daemon_activity')).toHaveLength(2);

    await page.getByRole('button', { name: '立即同步' }).click();
    await until(async () => (await opened.calls('daemon_activity')).length === 3, 'read after sync_in_progress');
    await page.getByRole('button', { name: '立即同步' }).waitFor();
    expect(await page.locator('.activity-attention').count()).toBe(0);

    // The failure's own code stands when the status carries none.
    await page.getByRole('button', { name: '立即同步' }).click();
    await page.getByText('Git LFS 组件或仓库的 LFS 存储额度当前不可用。请重新安装最新版，或检查 GitHub LFS 配额后重试。').waitFor();
    await until(async () => (await opened.calls('daemon_status')).length === 4, 'status after the failure');
    expect(await opened.calls('daemon_activity')).toHaveLength(3);
  });
});

test.each([
  // A project enters the status as "verified" before its first sync; only a record tells.
  ['sync now, no sync recorded yet', 'daemon_sync_now', true, [{ id: 'p1', state: 'verified' }], [], true],
  ['sync now after a recorded sync', 'daemon_sync_now', true, [{ id: 'p1', state: 'verified' }], [record('sync-0')], false],
  [
    'sync now after a failure that followed a checked sync',
    'daemon_sync_now',
    true,
    [{ id: 'p1', state: 'attention', errorCode: 'sync_network_unavailable' }],
    [record('sync-1', { kind: 'sync_checked' })],
    false,
  ],
  [
    'enabling, never verified, another project\'s sync recorded',
    'enable_automatic_sync',
    false,
    [{ id: 'p1', state: 'attention', errorCode: 'sync_network_unavailable' }],
    [record('sync-2', { workspaceId: 'p2' })],
    true,
  ],
  ['enabling again after a sync', 'enable_automatic_sync', false, [{ id: 'p1', state: 'verified' }], [record('sync-3')], false],
])('the progress line explains a first sync only while none is verified: %s', async (_, command, automaticSync, workspaces, activity, explained) => {
  const opened = await openDashboard(
    suite,
    dashboardScript({ automaticSync, workspaces, activity, extra: { [command]: [{ hold: 'sync' }] } }),
  );
  if (command === 'daemon_sync_now') await opened.page.getByRole('button', { name: '立即同步' }).click();
  else await toggle(opened).click();
  const progress = opened.page.locator('.activity-sync-progress');
  await progress.waitFor();
  const label = command === 'daemon_sync_now' ? '正在重新检查项目状态' : '正在准备首次同步';
  expect(await progress.textContent()).toBe(
    explained ? `${label}首次同步需要读取目录并生成版本记录，完成后会自动进入后台检查。` : label,
  );
  await opened.release('sync', command === 'daemon_sync_now' ? { value: 'abc123' } : { value: statusView(workspaces) });
  await until(async () => (await progress.count()) === 0, 'progress line gone');
});

describe('the attention banner', () => {
  const tooLarge = {
    id: 'p1',
    state: 'attention',
    errorCode: 'sync_file_too_large',
    issue: { code: 'sync_file_too_large', mappingId: 'm1', location: '项目资料', path: 'video/raw.mov', bytes: 6_442_450_944, canReveal: true },
  };

  test('a file too large: its line, the reveal button and the troubleshooting copy for 1,800 ms', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        workspaces: [tooLarge],
        extra: {
          reveal_sync_issue_file: [{ error: 'sync_issue_file_unavailable' }, { value: null }],
          [clipboard]: [{ value: null }, { error: 'clipboard_failed' }],
        },
      }),
    );
    const { page } = opened;
    const banner = page.locator('.activity-attention');
    await banner.getByRole('heading', { name: '同步需要处理' }).waitFor();
    await banner.getByText('下面这个文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重新检查。').waitFor();
    const line = banner.locator('.sync-issue-file');
    expect(await line.getAttribute('title')).toBe('项目资料 / video/raw.mov');
    expect(await line.textContent()).toMatch(/项目资料\s*video\/raw\.mov\s*6\.00 GiB/);

    await banner.getByRole('button', { name: '在 Finder 中显示' }).click();
    await banner.getByText('文件已经移动或删除；请重新检查以刷新状态。').waitFor();
    await banner.getByRole('button', { name: '在 Finder 中显示' }).click();
    await until(async () => (await banner.locator('.sync-issue-reveal-error').count()) === 0, 'reveal error cleared');
    expect((await opened.calls('reveal_sync_issue_file')).map((call) => call.args)).toEqual([{ workspaceId: 'p1' }, { workspaceId: 'p1' }]);

    await banner.getByRole('button', { name: '复制给 Agent' }).click();
    const copied = banner.getByRole('button', { name: '✓ 已复制' });
    await copied.waitFor();
    const prompt = String((await opened.calls(clipboard))[0].args.text);
    expect(prompt).toContain('当前错误码："sync_file_too_large"');
    expect(prompt).toContain('Kestravon 版本："0.3.30"');
    expect(prompt).toContain('- 当前界面未提供逐文件证据。');
    await opened.advance(1799);
    expect(await copied.count()).toBe(1);
    await opened.advance(1);
    await banner.getByRole('button', { name: '复制给 Agent' }).waitFor();
    await banner.getByRole('button', { name: '复制给 Agent' }).click();
    await banner.getByText('暂时无法复制 Agent 排障提示词，请稍后重试。').waitFor();
  });

  test('a refused path: the file or folder is named beneath the notice, without size or reveal button', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        workspaces: [
          {
            id: 'p1',
            state: 'attention',
            errorCode: 'sync_unsafe_file',
            issue: { code: 'sync_unsafe_file', mappingId: null, location: 'GitHub 仓库', path: 'project-files/empty', bytes: 0, canReveal: false },
          },
        ],
      }),
    );
    const { page } = opened;
    const banner = page.locator('.activity-attention');
    await banner.getByText('目录中存在链接、硬链接或不安全的文件系统状态。', { exact: false }).waitFor();
    const line = banner.locator('.sync-issue-file');
    expect(await line.locator('code').textContent()).toBe('project-files/empty');
    expect(await line.locator('span').allTextContents()).toEqual(['GitHub 仓库']);
    expect(await banner.getByRole('button', { name: '在 Finder 中显示' }).count()).toBe(0);
  });

  test('the main action re-checks, reads "正在检查…" while a poll shows the notice again, and turns to "重新连接" after an authorisation failure', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_git_internal_failed' }],
        extra: { daemon_sync_now: [{ hold: 'sync' }] },
      }),
    );
    const { page } = opened;
    const banner = page.locator('.activity-attention');
    await banner.getByText('Kestravon 的私有 Git 同步状态未能自动恢复。', { exact: false }).waitFor();
    expect(await banner.getByRole('button', { name: '在 Finder 中显示' }).count()).toBe(0);
    expect(await banner.locator('.sync-issue-file').count()).toBe(0);
    await banner.getByRole('button', { name: '重新检查' }).click();
    // The request clears the notice; the next poll brings the recorded failure back.
    await until(async () => (await banner.count()) === 0, 'notice cleared');
    await page.getByText('正在重新检查项目状态').waitFor();
    await opened.advance(3000);
    await banner.getByRole('button', { name: '正在检查…' }).waitFor();
    expect(await banner.getByRole('button', { name: '正在检查…' }).isDisabled()).toBe(true);
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_reauthorization_required' }]) }]);
    await opened.release('sync', { error: 'sync_reauthorization_required' });
    await banner.getByText('GitHub 授权已失效，请重新连接账号。目录映射和本地文件不会丢失。').waitFor();
    await banner.getByRole('button', { name: '重新连接', exact: true }).waitFor();
    expect(await toggle(opened).textContent()).toBe('需登录');
  });

  test.each([
    [
      'on: the loop retries, and the button the notice names checks now',
      true,
      '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。',
      '立即检查',
      'daemon_sync_now',
      '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。',
    ],
    [
      'off: nothing retries, and the button the notice names checks and enables',
      false,
      '暂时无法连接 GitHub。请检查网络后点击“重新检查”。',
      '重新检查',
      'enable_automatic_sync',
      // The enabling failed, so the notice also says that automatic sync stays off.
      '暂时无法连接 GitHub。请检查网络后点击“重新检查”。自动同步仍保持关闭；处理后请再次点击同步开关，重新检查并开启。',
    ],
  ])('GitHub out of reach with automatic sync %s', async (_, automaticSync, text, button, command, after) => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        automaticSync,
        workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_network_unavailable' }],
        extra: { [command]: [{ error: 'sync_network_unavailable' }] },
      }),
    );
    const banner = opened.page.locator('.activity-attention');
    await banner.getByText(text, { exact: true }).waitFor();
    const buttons = await banner.locator('.activity-attention-actions button').allTextContents();
    expect(buttons).toEqual([button, '复制给 Agent']);
    await banner.getByRole('button', { name: button, exact: true }).click();
    await until(async () => (await opened.calls(command)).length === 1, command);
    // The failure brings the notice back, with the same button.
    await banner.getByText(after, { exact: true }).waitFor();
    await banner.getByRole('button', { name: button, exact: true }).waitFor();
  });

  test('while changes are staged the banner offers "处理同步" and no copy button', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ activity: [stagedRecord([evidence({ path: 'project-files/a.md' })])] }),
    );
    const { page } = opened;
    const banner = page.locator('.activity-attention');
    await banner
      .getByText('GitHub 与本地文件状态不一致，可能是本地删除、远端更新或两端都修改。Kestravon 已保留本地内容并暂停覆盖。')
      .waitFor();
    expect(await banner.getByRole('button', { name: '复制给 Agent' }).count()).toBe(0);
    const handle = banner.getByRole('button', { name: '处理同步' });
    expect(await handle.getAttribute('aria-expanded')).toBe('false');
    await handle.click();
    await page.getByRole('heading', { name: '核对本地与 GitHub 差异' }).waitFor();
    expect(await handle.getAttribute('aria-expanded')).toBe('true');
    await handle.click();
    await until(async () => (await page.locator('#conflict-resolution').count()) === 0, 'closed');
  });
});
