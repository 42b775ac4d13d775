// The page by keyboard alone: where the focus goes after an action whose control goes away or
// waits, the readme editor's Escape, the project menu opened from the keyboard, and the arrow
// keys in the radio groups and the tab lists.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, configuredStatus, project, statusView, until, type Opened } from './harness';
import { dashboardScript, evidence, openDashboard, stagedRecord } from './records';
import { dashboardScript as documentsScript, notesProject, plansProject, projectDocuments } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

/** What has the focus: its role or tag and its accessible text, or "body" when nothing has. */
function focused(opened: Opened): Promise<string> {
  return opened.page.evaluate(() => {
    const element = document.activeElement;
    if (!element || element === document.body) return 'body';
    const label = element.getAttribute('aria-label') ?? element.textContent?.trim() ?? '';
    return `${element.getAttribute('role') ?? element.tagName.toLowerCase()} ${label}`;
  });
}

const account = { login: 'octo', avatarUrl: 'https://avatars.example/octo' };
const plans = { id: 11, installationId: 7, fullName: 'octo/plans', private: true };
const saved = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'octo/plans' }, [project('p1', '年度计划', 'octo/plans')]);

/** Signed in on a fresh card, the one repository preselected. */
async function signedIn(script: Record<string, unknown[]> = {}): Promise<Opened> {
  const opened = await suite.open({
    script: {
      begin_github_connection: [
        { value: { userCode: 'WDJB-MJHT', verificationUri: 'https://github.com/login/device', expiresInSeconds: 900, pollIntervalSeconds: 5 } },
      ],
      poll_github_connection: [{ value: { status: 'connected', account, repositories: [plans] } }],
      inspect_public_github_repository: [{ error: 'public_repository_not_found_or_private' }],
      ...(script as Record<string, never>),
    },
  });
  await opened.page.locator('.connect-button').click();
  await opened.page.getByText('WDJB-MJHT').waitFor();
  await opened.advance(5000);
  await opened.page.getByText('当前登录身份').waitFor();
  return opened;
}

describe('the focus after an action', () => {
  test('saving the folders moves it to the dashboard that replaced the card', async () => {
    const opened = await signedIn({
      choose_sync_folder: [{ value: { path: '/home/mia/资料', empty: true } }, { value: { path: '/home/mia/知识', empty: true } }],
      complete_workspace_setup: [{ value: saved }],
      automatic_sync_preference: [{ value: false }],
      daemon_status: [{ value: statusView([]) }],
      daemon_activity: [{ value: [] }],
    });
    const { page } = opened;
    await page.getByRole('radio', { name: '关联本地目录' }).click();
    await page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await page.getByRole('button', { name: /选择项目知识目录/ }).click();
    const save = page.getByRole('button', { name: '保存同步盘设置' });
    await save.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: '年度计划' }).waitFor();
    await until(async () => (await focused(opened)) !== 'body', 'the focus placed');
    expect(await focused(opened)).toBe('h1 年度计划');
  });

  test('the first sync keeps it on the toggle while it runs and after', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ automaticSync: false, extra: { enable_automatic_sync: [{ hold: 'enable' }] } }),
    );
    const toggle = opened.page.locator('.status-toggle');
    await toggle.focus();
    await opened.page.keyboard.press('Enter');
    await until(async () => (await opened.heldCount('enable')) === 1, 'enabling held');
    expect(await toggle.isDisabled()).toBe(true);
    expect(await toggle.evaluate((element) => element === document.activeElement)).toBe(true);
    await opened.release('enable', { value: statusView([{ id: 'p1', state: 'verified' }]) });
    await until(async () => !(await toggle.isDisabled()), 'toggle free');
    expect(await focused(opened)).toBe('button 关闭自动同步，当前已同步');
    // A press while it waits does nothing.
    await opened.script('disable_automatic_sync', [{ hold: 'disable' }]);
    await opened.page.keyboard.press('Enter');
    await until(async () => (await opened.heldCount('disable')) === 1, 'disabling held');
    await opened.page.keyboard.press('Enter');
    expect(await opened.calls('disable_automatic_sync')).toHaveLength(1);
  });

  test('a sync that stages changes moves it from "立即同步" to the banner\'s action', async () => {
    const opened = await openDashboard(suite, dashboardScript({ extra: { daemon_sync_now: [{ hold: 'sync' }] } }));
    const { page } = opened;
    const syncNow = page.getByRole('button', { name: '立即同步' });
    await syncNow.focus();
    await page.keyboard.press('Enter');
    await until(async () => (await opened.heldCount('sync')) === 1, 'sync held');
    expect(await focused(opened)).toBe('button 正在同步…');
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }]) }]);
    await opened.script('daemon_activity', [{ value: [stagedRecord([evidence({ path: 'project-files/a.docx', operation: 'deleted' })])] }]);
    await opened.release('sync', { value: 'abc123' });
    await page.locator('.activity-attention').getByRole('button', { name: '处理同步', exact: true }).waitFor();
    await until(async () => (await focused(opened)) !== 'body', 'the focus placed');
    expect(await focused(opened)).toBe('button 处理同步');
  });

  test('"手动编辑" gives it to the editor; Escape leaves the editor as "取消" does and gives it back', async () => {
    const readme = '# plans\n<!-- kestravon-project-readme:v1 -->\n\n团队的年度计划。\n';
    const opened = await suite.open({
      script: documentsScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject, notesProject]), {
        project_documents: [{ value: projectDocuments({ readme }) }],
      }),
    });
    const { page } = opened;
    await page.getByRole('heading', { name: '年度计划' }).waitFor();
    await page.getByRole('button', { name: '预览项目资料' }).click();
    const edit = page.getByRole('button', { name: '手动编辑' });
    await edit.focus();
    await page.keyboard.press('Enter');
    const editor = page.locator('#project-readme-editor');
    await editor.waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('project-readme-editor');
    await page.keyboard.type('草稿');
    await page.keyboard.press('Escape');
    await until(async () => (await editor.count()) === 0, 'editor closed');
    expect(await focused(opened)).toBe('button 手动编辑');
    await page.keyboard.press('Enter');
    expect(await editor.inputValue()).toBe(readme);
  });
});

describe('menus and groups by keyboard', () => {
  test('the project menu opens from the keyboard with the focus inside; Escape closes it and gives the focus back', async () => {
    const opened = await openDashboard(suite, dashboardScript());
    const { page } = opened;
    const entry = page.getByRole('button', { name: '年度计划，team/plans' });
    for (const key of ['ContextMenu', 'Shift+F10']) {
      await entry.focus();
      await page.keyboard.press(key);
      await page.getByRole('menu', { name: '年度计划 项目操作' }).waitFor();
      expect(await focused(opened)).toBe('menuitem 从列表移除');
      await page.keyboard.press('Escape');
      await until(async () => (await page.getByRole('menu').count()) === 0, 'menu closed');
      expect(await focused(opened)).toBe('button 年度计划，team/plans');
    }
  });

  test('the arrow keys move within the radio groups and check what they reach', async () => {
    const opened = await signedIn();
    const { page } = opened;
    const local = page.getByRole('radio', { name: '关联本地目录' });
    const remote = page.getByRole('radio', { name: '仅查看云端' });
    await remote.click();
    expect(await remote.getAttribute('aria-checked')).toBe('true');
    await page.keyboard.press('ArrowRight');
    expect(await local.getAttribute('aria-checked')).toBe('true');
    expect(await focused(opened)).toBe('radio 关联本地目录');
    await page.keyboard.press('ArrowRight');
    expect(await focused(opened)).toBe('radio 仅查看云端');
    await page.keyboard.press('ArrowLeft');
    expect(await focused(opened)).toBe('radio 关联本地目录');
    // Only the checked radio of a group is a Tab stop.
    expect(await remote.getAttribute('tabindex')).toBe('-1');
    const join = page.getByRole('radio', { name: '加入已有项目' });
    await join.focus();
    await page.keyboard.press('ArrowDown');
    expect(await page.getByRole('radio', { name: '创建或导入' }).getAttribute('aria-checked')).toBe('true');
    await page.keyboard.press('Home');
    expect(await join.getAttribute('aria-checked')).toBe('true');
    const existing = page.getByRole('radio', { name: /选择已有仓库/ });
    await existing.focus();
    await page.keyboard.press('ArrowRight');
    expect(await page.getByRole('radio', { name: /新建私有仓库/ }).getAttribute('aria-checked')).toBe('true');
  });

  test('the arrow keys move between the record tabs and select what they reach', async () => {
    const opened = await openDashboard(suite, dashboardScript());
    const { page } = opened;
    const tabs = page.getByRole('tablist', { name: '项目记录类型' });
    await tabs.getByRole('tab', { name: /最近动态/ }).focus();
    await page.keyboard.press('ArrowRight');
    expect(await tabs.getByRole('tab', { name: /重要变化/ }).getAttribute('aria-selected')).toBe('true');
    expect(await focused(opened)).toMatch(/^tab 重要变化/);
    await page.keyboard.press('End');
    expect(await tabs.getByRole('tab', { name: /知识沉淀/ }).getAttribute('aria-selected')).toBe('true');
    await page.keyboard.press('ArrowRight');
    expect(await tabs.getByRole('tab', { name: /最近动态/ }).getAttribute('aria-selected')).toBe('true');
    await page.keyboard.press('ArrowLeft');
    expect(await focused(opened)).toMatch(/^tab 知识沉淀/);
    expect(await tabs.getByRole('tab', { name: /最近动态/ }).getAttribute('tabindex')).toBe('-1');
  });
});
