// The project rail: switching, removal with its confirmation and menu, the account menu,
// the version chip with its toasts and installing, and the page grid at its breakpoints.

import type { Dialog } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  browserSuite,
  configuredStatus,
  project,
  settle,
  statusView,
  until,
  type Opened,
  type Script,
} from './harness';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const plans = project('p1', '年度计划', 'team/plans');
const notes = project('p2', '研究笔记', 'lab/notes');
const first = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plans, notes]);
const second = configuredStatus({ workspaceId: 'p2', repositoryFullName: 'lab/notes', repositoryId: 21 }, [plans, notes]);

function script(automaticSync: boolean, extra: Script = {}): Script {
  return {
    setup_status: [{ value: first }],
    automatic_sync_preference: [{ value: automaticSync }],
    daemon_status: [
      { value: statusView([{ id: 'p1', state: 'verified' }, { id: 'p2', state: 'attention', errorCode: 'sync_failed' }]) },
    ],
    daemon_activity: [{ value: [] }],
    ...extra,
  };
}

async function openRail(automaticSync: boolean, extra: Script = {}, width = 1024): Promise<Opened> {
  const opened = await suite.open({ script: script(automaticSync, extra), width });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  return opened;
}

const entry = (opened: Opened, name: string) => opened.page.getByRole('button', { name: new RegExp(`^${name}，`) });

/** A context-menu gesture on an element, reported at the given pointer position. */
async function rightClickAt(target: ReturnType<typeof entry>, x: number, y: number) {
  await target.evaluate(
    (element, [clientX, clientY]) =>
      element.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX, clientY })),
    [x, y] as const,
  );
}

/** Answers the next confirmation dialog and returns its text. */
function answerDialog(opened: Opened, accept: boolean): Promise<string> {
  return new Promise((resolve) => {
    opened.page.once('dialog', (dialog: Dialog) => {
      resolve(dialog.message());
      void (accept ? dialog.accept() : dialog.dismiss());
    });
  });
}

describe('projects', () => {
  test('entries show their state, the selected one is current, and a click switches', async () => {
    const opened = await openRail(true, {
      select_project: [{ hold: 'switch' }, { error: 'sync_in_progress' }, { error: 'workspace_not_configured' }],
    });
    await until(async () => (await opened.page.locator('.project-state.attention').count()) === 1, 'state dots');
    expect(await opened.page.locator('.project-state.verified').count()).toBe(1);
    expect(await entry(opened, '年度计划').getAttribute('aria-current')).toBe('page');
    expect(await entry(opened, '研究笔记').getAttribute('aria-current')).toBeNull();

    // The selected project again does nothing.
    await entry(opened, '年度计划').click();
    await entry(opened, '研究笔记').click();
    await opened.page.getByRole('img', { name: '正在切换' }).waitFor();
    expect(await entry(opened, '年度计划').isDisabled()).toBe(true);
    expect((await opened.calls('select_project')).map((c) => c.args)).toEqual([{ workspaceId: 'p2' }]);
    const readsBefore = (await opened.calls('daemon_status')).length;
    await opened.release('switch', { value: second });
    await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
    await until(async () => (await opened.calls('daemon_status')).length === readsBefore + 1, 'status after switch');
    expect(await entry(opened, '研究笔记').getAttribute('aria-current')).toBe('page');

    await entry(opened, '年度计划').click();
    await opened.page.getByText('正在同步文件，完成后即可切换项目。').waitFor();
    await entry(opened, '年度计划').click();
    await opened.page.getByText('无法切换项目，请稍后重试。').waitFor();
    await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
  });

  test('a project without a status entry has a dot without a state class; with sync off no status is read after a switch', async () => {
    const opened = await openRail(false, {
      daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
      select_project: [{ value: second }],
    });
    await until(async () => (await opened.page.locator('.project-state.verified').count()) === 1, 'dot');
    expect(await opened.page.locator('.project-state').evaluateAll((dots) => dots.map((d) => d.className))).toEqual([
      'project-state verified',
      'project-state',
    ]);
    await entry(opened, '研究笔记').click();
    await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
    await settle(opened.page);
    expect(await opened.calls('daemon_status')).toHaveLength(1);
  });

  test('choosing the selected project while adding one returns to the dashboard without a command', async () => {
    const opened = await openRail(false, { resume_github_connection: [{ hold: 'resume' }] });
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await opened.page.getByRole('heading', { name: '添加项目' }).waitFor();
    await entry(opened, '年度计划').click();
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    expect(await opened.calls('select_project')).toHaveLength(0);
    // The abandoned read ends without effect, and a new addition can start.
    await opened.release('resume', { error: 'github_connection_failed' });
    await settle(opened.page);
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  });

  test('the menu is placed at the pointer, kept inside the window', async () => {
    const opened = await openRail(false);
    const menu = opened.page.getByRole('menu', { name: '研究笔记 项目操作' });
    for (const [x, y, left, top] of [
      [100, 120, 100, 120],
      [5000, 5000, 1024 - 196, 768 - 104],
      [1, 2, 8, 8],
    ]) {
      await rightClickAt(entry(opened, '研究笔记'), x, y);
      await menu.waitFor();
      expect(await menu.evaluate((m) => [m.getBoundingClientRect().left, m.getBoundingClientRect().top])).toEqual([
        left,
        top,
      ]);
      await opened.page.getByRole('button', { name: '关闭项目菜单' }).click();
      await until(async () => (await menu.count()) === 0, 'menu closed');
    }
  });

  test('removal asks first; declining does nothing, a failure keeps the menu open', async () => {
    const opened = await openRail(false, {
      remove_project: [{ error: 'sync_in_progress' }, { error: 'setup_unavailable' }],
    });
    await entry(opened, '研究笔记').click({ button: 'right' });
    const remove = opened.page.getByRole('menuitem', { name: '从列表移除' });
    const declined = answerDialog(opened, false);
    await remove.click();
    expect(await declined).toBe('从 Kestravon 列表移除“研究笔记”？不会删除 GitHub 仓库或本地目录。');
    await settle(opened.page);
    expect(await opened.calls('remove_project')).toHaveLength(0);
    void answerDialog(opened, true);
    await remove.click();
    await opened.page.getByText('同步完成后再移除。').waitFor();
    void answerDialog(opened, true);
    await remove.click();
    await opened.page.getByText('暂时无法移除，请重试。').waitFor();
    expect((await opened.calls('remove_project')).map((c) => c.args)).toEqual([{ workspaceId: 'p2' }, { workspaceId: 'p2' }]);
  });

  test('removing the selected project of two shows the other; removing the last shows the setup card', async () => {
    const onlyNotes = configuredStatus({ workspaceId: 'p2', repositoryFullName: 'lab/notes', repositoryId: 21 }, [notes]);
    const opened = await openRail(true, {
      remove_project: [{ value: onlyNotes }, { value: { configured: false, syncMode: 'remote_only', mappings: [], linkedSources: [], projects: [] } }],
    });
    void answerDialog(opened, true);
    await entry(opened, '年度计划').click({ button: 'right' });
    await opened.page.getByRole('menuitem', { name: '从列表移除' }).click();
    await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
    expect(await opened.page.getByRole('menu').count()).toBe(0);
    void answerDialog(opened, true);
    await entry(opened, '研究笔记').click({ button: 'right' });
    await opened.page.getByRole('menuitem', { name: '从列表移除' }).click();
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.page.getByRole('list', { name: '产品保障' }).waitFor();
  });

  test('no menu opens while a removal runs', async () => {
    const opened = await openRail(false, { remove_project: [{ hold: 'remove' }] });
    void answerDialog(opened, true);
    await entry(opened, '研究笔记').click({ button: 'right' });
    await opened.page.getByRole('menuitem', { name: '从列表移除' }).click();
    await opened.page.getByRole('menuitem', { name: '正在移除…' }).waitFor();
    await rightClickAt(entry(opened, '年度计划'), 50, 50);
    await settle(opened.page);
    expect(await opened.page.getByRole('menu', { name: '年度计划 项目操作' }).count()).toBe(0);
    await opened.release('remove', { error: 'setup_unavailable' });
    await opened.page.getByRole('menuitem', { name: '从列表移除' }).waitFor();
  });
});

describe('the account menu', () => {
  const identity = (opened: Opened) => opened.page.locator('.rail-account-identity');
  const focused = (opened: Opened) => opened.page.evaluate(() => document.activeElement?.textContent ?? '');

  test('from the keyboard: Tab reaches its buttons next, Escape closes it and gives the focus back', async () => {
    const opened = await openRail(false);
    await identity(opened).focus();
    await opened.page.keyboard.press('Enter');
    const menu = opened.page.getByRole('group', { name: 'GitHub 登录管理' });
    await menu.waitFor();
    expect(await identity(opened).getAttribute('aria-expanded')).toBe('true');
    await opened.page.keyboard.press('Tab');
    expect(await focused(opened)).toBe('切换账号');
    await opened.page.keyboard.press('Tab');
    expect(await focused(opened)).toBe('退出本机');

    await opened.page.keyboard.press('Escape');
    await until(async () => (await menu.count()) === 0, 'menu closed');
    expect(await identity(opened).getAttribute('aria-expanded')).toBe('false');
    expect(await opened.page.evaluate(() => document.activeElement?.className)).toBe('rail-account-identity');
    // Escape with the menu closed leaves the focus where it is.
    await opened.page.keyboard.press('Escape');
    expect(await opened.page.evaluate(() => document.activeElement?.className)).toBe('rail-account-identity');
  });

  test('signing out turns automatic sync off when it is on, and shows the signed-out state', async () => {
    const opened = await openRail(true, {
      disconnect_github_account: [{ value: null }],
      disable_automatic_sync: [{ error: 'sync_preference_unavailable' }],
    });
    await identity(opened).click();
    await opened.page.getByRole('group', { name: 'GitHub 登录管理' }).getByText('@octo').waitFor();
    const asked = answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '退出本机' }).click();
    expect(await asked).toBe(
      '退出只会清除这台 Mac 上 Kestravon 保存的 GitHub 凭证，并暂停自动同步；不会删除项目、仓库或本地文件。确认退出吗？',
    );
    await identity(opened).getByText('GitHub · 已退出').waitFor();
    expect(await opened.calls('disconnect_github_account')).toHaveLength(1);
    expect(await opened.calls('disable_automatic_sync')).toHaveLength(1);
    await identity(opened).click();
    await opened.page.getByText('本机已退出').waitFor();
    expect(await opened.page.getByRole('button', { name: '退出本机' }).isDisabled()).toBe(true);
  });

  test('a reload after signing out shows the signed-out rail the backend reports, and a reload signed in the account', async () => {
    const opened = await openRail(false, { disconnect_github_account: [{ value: null }] });
    await identity(opened).click();
    void answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '退出本机' }).click();
    await identity(opened).getByText('GitHub · 已退出').waitFor();

    // The backend now keeps no credential: what it answers after the reload is all the page has.
    const signedOut = { ...first, githubSignedOut: true };
    await opened.page.addInitScript((view) => {
      (window as unknown as { __ipc: { set(cmd: string, answers: unknown[]): void } }).__ipc.set('setup_status', [{ value: view }]);
    }, signedOut);
    await opened.page.reload();
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    await identity(opened).getByText('GitHub · 已退出').waitFor();
    expect(await opened.calls('setup_status')).not.toHaveLength(0);
    // Its text is drawn whole, not cut where it says the state.
    const service = identity(opened).locator('.rail-account-service');
    expect(await service.evaluate((element) => element.scrollWidth <= element.clientWidth)).toBe(true);
    await identity(opened).click();
    await opened.page.getByText('本机已退出').waitFor();
    expect(await opened.page.getByRole('button', { name: '退出本机' }).isDisabled()).toBe(true);
    await opened.page.locator('.status-toggle').getByText('需登录').waitFor();

    // Signed in again (by another window, say): the next reload shows the account.
    await opened.page.addInitScript((view) => {
      (window as unknown as { __ipc: { set(cmd: string, answers: unknown[]): void } }).__ipc.set('setup_status', [{ value: view }]);
    }, { ...first, githubSignedOut: false });
    await opened.page.reload();
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    await identity(opened).getByText('@octo').waitFor();
    expect(await identity(opened).locator('span').textContent()).toBe('GitHub');
  });

  test('signing out with automatic sync off leaves it alone; a failed disconnection says so', async () => {
    const opened = await openRail(false, {
      disconnect_github_account: [{ error: 'credential_storage_interaction_required' }, { value: null }],
    });
    await identity(opened).click();
    void answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '退出本机' }).click();
    await opened.page.getByText('无法清除本机 GitHub 凭证，请解锁 Mac 后重试。').waitFor();
    void answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '退出本机' }).click();
    await identity(opened).getByText('GitHub · 已退出').waitFor();
    expect(await opened.calls('disable_automatic_sync')).toHaveLength(0);
  });

  test('switching the account re-authorises: the same repository brings the dashboard back with the new login', async () => {
    const repository = { id: 11, installationId: 7, fullName: 'team/plans', private: true };
    const opened = await openRail(true, {
      disconnect_github_account: [{ value: null }],
      disable_automatic_sync: [{ value: statusView([]) }],
      begin_github_connection: [
        { value: { userCode: 'ABCD-EFGH', verificationUri: 'https://github.com/login/device', expiresInSeconds: 900, pollIntervalSeconds: 5 } },
      ],
      poll_github_connection: [
        { value: { status: 'connected', account: { login: 'maria', avatarUrl: 'a' }, repositories: [repository] } },
      ],
    });
    await identity(opened).click();
    const asked = answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '切换账号' }).click();
    expect(await asked).toBe(
      '切换 GitHub 账号会清除本机当前凭证并暂停同步。已添加项目、GitHub 仓库和本地文件都不会删除。继续吗？',
    );
    await opened.page.getByText('ABCD-EFGH').waitFor();
    expect(await opened.calls('disable_automatic_sync')).toHaveLength(1);
    await opened.advance(5000);
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    await identity(opened).getByText('@maria').waitFor();
    // Connected again: the rail no longer says signed out, nor the dashboard that a sign-in
    // is needed.
    expect(await identity(opened).locator('span').textContent()).toBe('GitHub');
    await opened.page.locator('.status-toggle').getByText('未开启').waitFor();
  });

  test('switching to an account that does not reach the project keeps the card open', async () => {
    const opened = await openRail(false, {
      disconnect_github_account: [{ value: null }],
      begin_github_connection: [
        { value: { userCode: 'ABCD-EFGH', verificationUri: 'https://github.com/login/device', expiresInSeconds: 900, pollIntervalSeconds: 5 } },
      ],
      poll_github_connection: [
        {
          value: {
            status: 'connected',
            account: { login: 'maria', avatarUrl: 'a' },
            repositories: [{ id: 50, installationId: 3, fullName: 'maria/own', private: true }],
          },
        },
      ],
    });
    await identity(opened).click();
    void answerDialog(opened, true);
    await opened.page.getByRole('button', { name: '切换账号' }).click();
    await opened.page.getByText('ABCD-EFGH').waitFor();
    await opened.advance(5000);
    await opened.page
      .getByText('当前授权账号或仓库与已保存的同步盘不匹配。请选择正确仓库和两个本地目录，或取消更改后重新登录。')
      .waitFor();
    await opened.page.getByRole('heading', { name: '添加项目' }).waitFor();
  });
});

describe('the version chip', () => {
  test('a manual check shows its toasts, each cleared 3,600 ms after it was set', async () => {
    const opened = await openRail(false, {
      update_status: [{ hold: 'check' }, { error: 'update_unavailable' }],
    });
    const chip = opened.page.getByRole('button', { name: '检查 Kestravon 更新，当前版本 0.3.30' });
    expect(await chip.textContent()).toBe('v0.3.30');
    await chip.click();
    const toast = opened.page.locator('.update-check-toast');
    await toast.getByText('正在检查 Kestravon 更新…').waitFor();
    expect(await chip.textContent()).toBe('检查中…');
    // A second check while one runs is refused without a toast.
    await opened.advance(2500);
    await settle(opened.page);
    expect(await opened.calls('update_status')).toHaveLength(1);
    await opened.advance(1000);
    await opened.release('check', { value: { currentVersion: '0.3.30', availableVersion: null } });
    await toast.getByText('Kestravon 0.3.30 已是最新版本。').waitFor();
    expect(await toast.getAttribute('role')).toBe('status');
    await opened.advance(3599);
    await settle(opened.page);
    expect(await toast.count()).toBe(1);
    await opened.advance(1);
    await until(async () => (await toast.count()) === 0, 'toast cleared');

    await chip.click();
    await toast.getByText('暂时无法检查更新，请确认网络后重试。').waitFor();
    expect(await toast.getAttribute('class')).toBe('update-check-toast error');
    expect(await toast.getAttribute('role')).toBe('alert');
  });

  test('a found update is offered; installing disables the chip and a failure gives it back', async () => {
    const opened = await openRail(false, {
      update_status: [{ value: { currentVersion: '0.3.30', availableVersion: '0.4.1' } }],
      install_available_update: [{ hold: 'install' }],
    });
    await opened.page.getByRole('button', { name: '检查 Kestravon 更新，当前版本 0.3.30' }).click();
    await opened.page.locator('.update-check-toast').getByText('发现新版本 0.4.1，可点击版本按钮安装。').waitFor();
    const chip = opened.page.locator('.update-chip');
    expect(await chip.textContent()).toBe('更新 v0.4.1');
    await chip.click();
    await until(async () => (await chip.textContent()) === '更新中', 'installing');
    expect(await chip.isDisabled()).toBe(true);
    await opened.release('install', { error: 'update_install_failed' });
    await until(async () => (await chip.textContent()) === '更新 v0.4.1', 'chip back');
    expect(await opened.page.locator('.update-check-toast').textContent()).toBe('发现新版本 0.4.1，可点击版本按钮安装。');
  });
});

describe('the version chip where the program cannot install', () => {
  // The backend says so when the program runs from anything but an installation of its own
  // (the build tree, a changed release folder, a packaged copy).
  const notInstallable = { currentVersion: '0.3.30', availableVersion: '0.4.1', canInstall: false };

  test('the chip says the update exists and opens the download page instead of installing', async () => {
    const opened = await suite.open({
      script: {
        ...script(false),
        update_status: [{ value: notInstallable }],
        'plugin:opener|open_url': [{ value: null }, { error: 'Not allowed to open url' }],
      },
      downloadPage: 'https://downloads.example.test/kestravon',
    });
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    await opened.page.getByRole('button', { name: '检查 Kestravon 更新，当前版本 0.3.30' }).click();
    const toast = opened.page.locator('.update-check-toast');
    await toast.getByText('发现新版本 0.4.1。这里无法自动安装，可点击版本按钮打开下载页。').waitFor();
    const chip = opened.page.getByRole('button', { name: 'Kestravon 0.4.1 可以下载，这里无法自动安装；打开下载页' });
    expect(await chip.textContent()).toBe('下载 v0.4.1');
    expect(await chip.getAttribute('title')).toBe('这里无法自动安装，点击打开下载页');

    await chip.click();
    await until(async () => (await opened.calls('plugin:opener|open_url')).length === 1, 'download page opened');
    expect((await opened.calls('plugin:opener|open_url'))[0].args).toEqual({ url: 'https://downloads.example.test/kestravon' });
    expect(await opened.calls('install_available_update')).toHaveLength(0);
    expect(await chip.isDisabled()).toBe(false);

    // A failure to open it says so rather than doing nothing.
    await opened.advance(3600);
    await chip.click();
    await toast.getByText('无法打开下载页，请检查默认浏览器设置后重试。').waitFor();
    expect(await toast.getAttribute('role')).toBe('alert');
    expect(await opened.calls('install_available_update')).toHaveLength(0);
  });

  test("the setup card's rail offers the same download, found by the silent check", async () => {
    const opened = await suite.open({ script: { update_status: [{ value: notInstallable }] } });
    await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    await opened.advance(2500);
    const chip = opened.page.locator('.update-chip.rail-version');
    await until(async () => (await chip.count()) === 1, 'chip shown');
    expect(await chip.textContent()).toBe('下载 Kestravon 0.4.1');
    await chip.click();
    await until(async () => (await opened.calls('plugin:opener|open_url')).length === 1, 'download page opened');
    expect((await opened.calls('plugin:opener|open_url'))[0].args).toEqual({ url: 'https://kestravon.app' });
    expect(await opened.calls('install_available_update')).toHaveLength(0);
  });
});

describe('page grid', () => {
  async function railBox(opened: Opened) {
    return opened.page.locator('aside.rail').evaluate((rail) => {
      const box = rail.getBoundingClientRect();
      return { width: box.width, height: box.height, display: getComputedStyle(rail).display };
    });
  }

  test.each([
    [1024, 220],
    [981, 220],
    [980, 196],
    [761, 196],
  ])('at %d px a configured rail is a %d px column', async (width, railWidth) => {
    const opened = await openRail(false, {}, width);
    const box = await railBox(opened);
    expect(box.width).toBe(railWidth);
    expect(box.height).toBe(768);
  });

  test('at 760 px a configured rail is a 64 px top bar with its account line folded: the version chip goes into the menu', async () => {
    const opened = await openRail(false, {}, 760);
    const box = await railBox(opened);
    expect(box).toEqual({ width: 760, height: 64, display: 'flex' });
    expect(await opened.page.locator('.rail-account-identity').isVisible()).toBe(true);
    expect(await opened.page.locator('.rail-account > .version-check-button').isVisible()).toBe(false);
    expect(await opened.page.locator('.brand-name').isVisible()).toBe(false);
    const entryBox = await entry(opened, '年度计划').boundingBox();
    expect([entryBox?.width, entryBox?.height]).toEqual([168, 40]);
  });

  test('without a project the rail is 280 px, and hidden at 760 px', async () => {
    const wide = await suite.open({ width: 761 });
    await wide.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    expect((await railBox(wide)).width).toBe(280);
    const narrow = await suite.open({ width: 760 });
    await narrow.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    expect((await railBox(narrow)).display).toBe('none');
  });

  test('a long project name ends in an ellipsis without widening the rail', async () => {
    const longName = project('p1', '一个非常非常非常非常非常非常长的项目名称用来检查省略号', 'team/a-very-long-repository-name-that-goes-on');
    const opened = await suite.open({
      script: {
        ...script(false),
        setup_status: [{ value: configuredStatus({ workspaceId: 'p1', repositoryFullName: longName.repositoryFullName }, [longName, notes]) }],
      },
    });
    await opened.page.locator('.project-navigation-copy strong').first().waitFor();
    const fits = await opened.page.locator('.project-navigation-copy strong').first().evaluate((el) => ({
      clipped: el.scrollWidth > el.clientWidth,
      overflow: getComputedStyle(el).textOverflow,
    }));
    expect(fits).toEqual({ clipped: true, overflow: 'ellipsis' });
    expect((await railBox(opened)).width).toBe(220);
  });
});
