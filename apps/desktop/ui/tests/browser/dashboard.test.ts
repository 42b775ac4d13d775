// The dashboard's header and cards: renaming, the repository and folder buttons, copying a
// path, an offline folder, the layout upgrade, the automation rules and a remote-only
// project.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, settle, statusView, until, type Opened, type OpenOptions } from './harness';
import { dashboardScript, openDashboard, setupStatusOf } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const clipboard = 'plugin:clipboard-manager|write_text';

const renamed = {
  ...setupStatusOf(),
  projects: [{ workspaceId: 'p1', displayName: '  新的计划 ', repositoryFullName: 'team/plans' }],
};

describe('renaming the project', () => {
  test('the editor takes the focus, refuses a blank name and closes with Escape', async () => {
    const opened = await openDashboard(suite, dashboardScript());
    const { page } = opened;
    await page.getByRole('button', { name: '重命名项目' }).click();
    const input = page.getByLabel('项目名称');
    expect(await input.inputValue()).toBe('年度计划');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('project-name-input');
    expect(await input.getAttribute('maxlength')).toBe('60');
    await input.fill('   ');
    expect(await page.getByRole('button', { name: '保存', exact: true }).isDisabled()).toBe(true);
    await input.press('Enter');
    await input.press('Escape');
    await page.getByRole('heading', { name: '年度计划' }).waitFor();
    expect(await opened.calls('rename_project')).toHaveLength(0);

    // Reopened, it starts again from the title.
    await page.getByRole('button', { name: '重命名项目' }).click();
    expect(await page.getByLabel('项目名称').inputValue()).toBe('年度计划');
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('heading', { name: '年度计划' }).waitFor();
  });

  test('a save sends the trimmed name; both failure texts keep the editor open', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        extra: {
          rename_project: [{ error: 'sync_in_progress' }, { error: 'project_name_invalid' }, { hold: 'rename' }],
        },
      }),
    );
    const { page } = opened;
    await page.getByRole('button', { name: '重命名项目' }).click();
    await page.getByLabel('项目名称').fill('  新的计划 ');
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByRole('alert').getByText('正在同步，完成后再修改项目名称。').waitFor();
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByRole('alert').getByText('项目名称需为 1–60 个字符，且不能包含换行。').waitFor();
    expect(await page.getByText('正在同步，完成后再修改项目名称。').count()).toBe(0);

    await page.getByRole('button', { name: '保存', exact: true }).click();
    await page.getByRole('button', { name: '保存中' }).waitFor();
    expect(await page.getByRole('button', { name: '取消' }).isDisabled()).toBe(true);
    expect(await page.getByRole('alert').count()).toBe(0);
    await opened.release('rename', { value: renamed });
    await page.getByRole('heading', { name: '新的计划' }).waitFor();
    expect((await opened.calls('rename_project')).map((call) => call.args)).toEqual(
      Array(3).fill({ workspaceId: 'p1', displayName: '新的计划' }),
    );
  });
});

test('the rename notice shows only inside an open documents panel, which clears it when it opens', async () => {
  const opened = await openDashboard(suite, dashboardScript({ extra: { rename_project: [{ value: renamed }] } }));
  const { page } = opened;
  const notice = page.locator('.project-document-notice');
  const rename = async (name: string) => {
    await page.getByRole('button', { name: '重命名项目' }).click();
    await page.getByLabel('项目名称').fill(name);
    await page.getByRole('button', { name: '保存', exact: true }).click();
    await until(async () => (await page.locator('.project-name-editor').count()) === 0, 'editor closed');
  };
  await rename('新的计划');
  expect(await notice.count()).toBe(0);
  await page.getByRole('button', { name: '预览项目资料' }).click();
  await page.locator('.project-document-panel').waitFor();
  expect(await notice.count()).toBe(0);

  await rename('新的计划');
  expect(await notice.textContent()).toBe('项目显示名称已更新；GitHub 仓库名保持不变。');
  await page.getByRole('button', { name: '收起项目资料' }).click();
  expect(await notice.count()).toBe(0);
});

describe('the repository line and the folders', () => {
  test('the repository and folder buttons call their commands and show their failure texts', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        extra: {
          open_configured_repository: [{ error: 'opener_failed' }, { value: null }],
          open_configured_mapping: [{ error: 'configured_mapping_unavailable' }],
        },
      }),
    );
    const { page } = opened;
    expect(await page.locator('.repository-name').getAttribute('title')).toBe('team/plans');
    await page.getByRole('button', { name: '在 GitHub 打开 team/plans' }).click();
    await page.getByRole('alert').getByText('无法打开 GitHub 仓库网页，请检查默认浏览器设置后重试。').waitFor();
    await page.getByRole('button', { name: '在 GitHub 打开 team/plans' }).click();
    await until(async () => (await page.locator('.destination-error').count()) === 0, 'error cleared');

    const open = page.getByRole('button', { name: '打开项目知识目录' });
    expect(await open.getAttribute('title')).toBe('打开本地目录：/home/u/notes');
    await open.click();
    await page.getByText('无法打开这个本地目录。目录可能已被移动或当前不可访问，请检查映射设置。').waitFor();
    expect((await opened.calls('open_configured_repository'))[0].args).toEqual({ workspaceId: 'p1' });
    expect((await opened.calls('open_configured_mapping'))[0].args).toEqual({ mappingId: 'm2', workspaceId: 'p1' });
  });

  test('a copied path shows its check mark for 1,600 ms, restarted by a newer copy', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({ extra: { [clipboard]: [{ value: null }, { value: null }, { value: null }, { error: 'clipboard_failed' }] } }),
    );
    const { page } = opened;
    const files = page.getByRole('button', { name: '复制项目资料路径' });
    const notes = page.getByRole('button', { name: '复制项目知识路径' });
    await files.click();
    await until(async () => (await files.getAttribute('title')) === '已复制路径', 'copied');
    expect(await files.getAttribute('class')).toContain('copied');
    await opened.advance(1599);
    expect(await files.getAttribute('title')).toBe('已复制路径');
    await opened.advance(1);
    await until(async () => (await files.getAttribute('title')) === '复制本地路径：/home/u/files', 'cleared');

    await files.click();
    await until(async () => (await files.getAttribute('title')) === '已复制路径', 'copied again');
    await opened.advance(1000);
    await notes.click();
    await until(async () => (await notes.getAttribute('title')) === '已复制路径', 'second copied');
    expect(await files.getAttribute('title')).toBe('复制本地路径：/home/u/files');
    await opened.advance(1599);
    expect(await notes.getAttribute('title')).toBe('已复制路径');
    await opened.advance(1);
    await until(async () => !(await notes.getAttribute('class'))?.includes('copied'), 'second cleared');

    await files.click();
    await page.getByRole('alert').getByText('无法复制目录路径，请稍后重试。').waitFor();
    expect((await opened.calls(clipboard)).map((call) => call.args.text)).toEqual([
      '/home/u/files',
      '/home/u/files',
      '/home/u/notes',
      '/home/u/files',
    ]);
  });

  test('an offline project-files folder: its card reconnects, then sync runs again', async () => {
    const opened = await openDashboard(
      suite,
      dashboardScript({
        workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_shared_files_unavailable' }],
        extra: {
          reconnect_configured_mapping: [{ error: 'mapping_reconnect_target_missing' }, { error: 'mount_failed' }, { hold: 'mount' }],
          daemon_sync_now: [{ value: 'abc' }],
        },
      }),
    );
    const { page } = opened;
    const card = page.locator('.mapping-paths .path').first();
    await until(async () => (await card.getAttribute('class')) === 'path offline', 'offline card');
    expect(await page.locator('.mapping-state-dot.offline').count()).toBe(1);
    const reconnect = page.getByRole('button', { name: '重新连接项目资料目录' });
    expect(await reconnect.getAttribute('title')).toBe('重新连接离线目录：/home/u/files');
    await page.getByRole('heading', { name: '项目资料目录离线' }).waitFor();

    await reconnect.click();
    await page
      .getByText('项目资料仍然离线。Kestravon 没有找到与此目录匹配的 SMB 地址；请先在 Finder 的“前往 → 连接服务器”连接一次，再返回重试。')
      .waitFor();
    await reconnect.click();
    await page
      .getByText('项目资料仍然离线。macOS 未能恢复网络磁盘，请确认 NAS 在线、网络或 Tailscale 可用，并核对系统保存的 SMB 凭据。')
      .waitFor();

    await reconnect.click();
    await page.getByText('项目资料正在通过 macOS 重新连接网络磁盘…').waitFor();
    expect(await reconnect.isDisabled()).toBe(true);
    const toggle = page.locator('.status-toggle');
    expect(await toggle.textContent()).toBe('正在连接');
    expect(await toggle.isDisabled()).toBe(true);
    await page.getByRole('button', { name: '正在连接…' }).waitFor();
    expect((await opened.calls('reconnect_configured_mapping')).map((call) => call.args)).toEqual(
      Array(3).fill({ mappingId: 'm1', workspaceId: 'p1' }),
    );
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.release('mount', { value: setupStatusOf() });
    await until(async () => (await opened.calls('daemon_sync_now')).length === 1, 'sync after reconnecting');
    await until(async () => (await page.locator('.path.offline').count()) === 0, 'online again');
    expect(await toggle.textContent()).toBe('已同步');
  });

  test('a remote-only project shows its note and marker and neither linked sources nor rules', async () => {
    await openDashboard(
      suite,
      dashboardScript({
        workspaces: [{ id: 'p1', state: 'remote_only' }],
        setup: { syncMode: 'remote_only', mappings: [], localRoot: null },
      }),
    ).then(async ({ page }) => {
      await page.getByText('仅查看云端', { exact: true }).waitFor();
      await page.getByText('未关联本地目录，不执行上传、下载或自动提交').waitFor();
      expect(await page.getByRole('status', { name: '当前仅查看云端' }).textContent()).toBe('仅云端');
      expect(await page.locator('.linked-sources, .automation-rules, .mapping-paths').count()).toBe(0);
      await page.getByText('云端项目已连接').waitFor();
      await page.getByText('team/plans · 仅查看云端').waitFor();
      await page.getByText('文件列表和版本直接来自 GitHub；此项目不会在本机运行同步。').waitFor();
    });
  });
});

describe('the layout upgrade', () => {
  const legacy = setupStatusOf({
    mappings: [
      { id: 'm1', kind: 'shared_files', localRoot: '/home/u/files', remotePrefix: 'shared-files' },
      { id: 'm2', kind: 'knowledge_base', localRoot: '/home/u/notes', remotePrefix: 'project-knowledge' },
    ],
  });

  test('the failure texts, then an upgrade that leaves the banner with its done text and no button', async () => {
    const opened = await openDashboard(suite, {
      ...dashboardScript({
        extra: {
          upgrade_repository_layout: [
            { error: 'sync_reauthorization_required' },
            { error: 'sync_network_unavailable' },
            { error: 'layout_upgrade_ambiguous' },
            { error: 'layout_upgrade_remote_changed' },
            { error: 'sync_repository_unavailable' },
            { error: 'sync_in_progress' },
            { hold: 'upgrade' },
          ],
        },
      }),
      setup_status: [{ value: legacy }],
    });
    const { page } = opened;
    await page.getByRole('heading', { name: '升级项目目录' }).waitFor();
    await page.getByLabel('目录迁移规则').getByText('project-files/').waitFor();
    const button = page.getByRole('button', { name: '升级结构' });
    for (const text of [
      'GitHub 授权已失效，请重新连接后再升级。',
      '暂时无法连接 GitHub，项目没有发生变化。',
      '仓库中同时存在新旧目录，Kestravon 已停止升级，请先核对仓库结构。',
      '迁移期间 GitHub 出现了新提交，Kestravon 没有覆盖它。请重新检查后再试。',
      'GitHub 上已找不到这个仓库，或它已不在 GitHub App 的访问范围内，项目没有发生变化。请恢复仓库或 App 的访问权限后再升级，也可以将这个项目从列表移除，或重新绑定到其他仓库。',
      '项目结构升级未完成，原目录和本地文件均保持不变。',
    ]) {
      await button.click();
      await page.locator('.layout-upgrade-error').getByText(text).waitFor();
    }
    await button.click();
    await page.getByRole('button', { name: '正在安全迁移…' }).waitFor();
    expect(await page.locator('.layout-upgrade-error').count()).toBe(0);
    const reads = (await opened.calls('daemon_status')).length;
    await opened.release('upgrade', { value: setupStatusOf() });
    await page.getByRole('heading', { name: '项目目录已升级' }).waitFor();
    await page.getByText('项目目录已升级；本地文件夹位置没有改变。').waitFor();
    expect(await page.locator('.layout-upgrade button').count()).toBe(0);
    await until(async () => (await opened.calls('daemon_status')).length === reads + 1, 'status read after the upgrade');
    expect((await opened.calls('upgrade_repository_layout'))[0].args).toEqual({ workspaceId: 'p1' });
  });

  test('an upgrade drops the cloud listing, back at the root and not read again, and reads the documents again', async () => {
    const listing = {
      repositoryFullName: 'team/plans',
      branch: 'main',
      revision: 'a1b2c3d4e5f60718293a4b5c6d7e8f9012345678',
      entries: [
        { path: 'shared-files', name: 'shared-files', kind: 'folder', size: null, sha: 'a'.repeat(40) },
        { path: 'shared-files/plan.md', name: 'plan.md', kind: 'file', size: 10, sha: 'b'.repeat(40) },
      ],
    };
    const opened = await openDashboard(suite, {
      ...dashboardScript({ extra: { upgrade_repository_layout: [{ value: setupStatusOf() }], cloud_tree: [{ value: listing }] } }),
      setup_status: [{ value: legacy }],
    });
    const { page } = opened;
    await page.getByRole('button', { name: '浏览云端文件' }).click();
    const entries = page.locator('#cloud-browser .cloud-file-list button');
    await entries.first().click();
    await page.locator('#cloud-browser').getByRole('button', { name: '文件 plan.md' }).waitFor();
    const documentReads = (await opened.calls('project_documents')).length;
    await page.getByRole('button', { name: '升级结构' }).click();
    await page.getByRole('heading', { name: '项目目录已升级' }).waitFor();
    await until(async () => (await opened.calls('project_documents')).length === documentReads + 1, 'documents read again');
    expect(await entries.count()).toBe(0);
    expect(await opened.calls('cloud_tree')).toHaveLength(1);
    await page.getByRole('button', { name: '刷新云端目录' }).click();
    await until(async () => (await opened.calls('cloud_tree')).length === 2, 'listing read on request');
    // Read again, the listing starts at the root: its one folder, not the file inside it.
    await page.locator('#cloud-browser').getByRole('button', { name: '文件夹 shared-files' }).waitFor();
    expect(await page.locator('#cloud-browser').getByRole('button', { name: '文件 plan.md' }).count()).toBe(0);
  });

  test('a project on the new layout shows no banner', async () => {
    const { page } = await openDashboard(suite, dashboardScript());
    expect(await page.locator('.layout-upgrade').count()).toBe(0);
  });
});

test('the automation rules open and close their detail', async () => {
  const { page } = await openDashboard(suite, dashboardScript());
  const toggle = page.getByRole('button', { name: '查看全部自动规则' });
  expect(await toggle.getAttribute('title')).toBe('查看全部规则');
  expect(await toggle.getAttribute('aria-expanded')).toBe('false');
  await page.getByLabel('关键自动规则').getByText('不自动改知识').waitFor();
  await toggle.click();
  const close = page.getByRole('button', { name: '收起自动规则' });
  expect(await close.getAttribute('aria-expanded')).toBe('true');
  expect(await close.textContent()).toBe('收起');
  const detail = page.locator('#automation-rules-detail');
  expect(await detail.locator('h3').allTextContents()).toEqual(['01同步保护', '02内容审阅', '03商业与知识', '04隐私与记录']);
  expect(await page.locator('.automation-rules').getAttribute('class')).toBe('automation-rules expanded');
  await close.click();
  await settle(page);
  expect(await detail.count()).toBe(0);
});

async function openedWithDialogs(options: OpenOptions = {}): Promise<Opened> {
  return openDashboard(
    suite,
    dashboardScript({
      setup: {
        linkedSources: [
          { id: 'src-1', kind: 'git_repository', name: '订单服务', url: 'https://github.com/team/orders', localRoot: '/home/u/orders', role: null },
          { id: 'src-2', kind: 'local_directory', name: '图纸', url: null, localRoot: '/home/u/drawings', role: null },
        ],
      },
      extra: { [clipboard]: [{ hold: 'copy' }, { error: 'clipboard_failed' }, { value: null }] },
    }),
    options,
  );
}

describe('the prompt dialogs', () => {
  test('the invitation: focus, prompt, copy states, Escape and the focus returning', async () => {
    const opened = await openedWithDialogs({ downloadPage: 'https://downloads.example.test/kestravon' });
    const { page } = opened;
    const invite = page.getByRole('button', { name: '邀请成员加入项目 team/plans' });
    await invite.click();
    const dialog = page.getByRole('dialog', { name: '让新成员安装并绑定项目' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('关闭邀请成员');
    const prompt = await dialog.locator('#project-share-prompt').inputValue();
    expect(prompt).toContain('需要绑定的项目仓库：https://github.com/team/plans');
    // The download page is the one the shell names.
    expect(prompt).toContain('1. 从 https://downloads.example.test/kestravon 获取最新版 Kestravon；先读取 /version.json');
    expect(prompt).not.toContain('kestravon.app');
    expect(prompt).toContain('- "订单服务"（git_repository）："https://github.com/team/orders"');
    expect(prompt).not.toContain('图纸');
    await dialog.getByText('提示词只包含仓库地址和安全步骤，不包含你的本地路径、GitHub 凭据或文件内容。').waitFor();

    await dialog.getByRole('button', { name: '复制给 Agent' }).click();
    const copying = dialog.getByRole('button', { name: '正在复制…' });
    await copying.waitFor();
    expect(await copying.isDisabled()).toBe(true);
    await opened.release('copy', { value: null });
    await dialog.getByRole('button', { name: '已复制', exact: true }).waitFor();
    await dialog.getByText('已复制，可以直接粘贴给 Agent。').waitFor();
    expect((await opened.calls(clipboard))[0].args).toEqual({ text: prompt });

    await dialog.getByRole('button', { name: '已复制', exact: true }).click();
    await dialog.getByText('复制失败，请选择上方文字手动复制。').waitFor();
    await dialog.getByRole('button', { name: '复制给 Agent' }).waitFor();

    await page.keyboard.press('Escape');
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'closed');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('邀请成员加入项目 team/plans');

    // Reopened, the copy state starts afresh; "取消" closes too.
    await invite.click();
    await dialog.getByRole('button', { name: '复制给 Agent' }).waitFor();
    await dialog.getByRole('button', { name: '取消' }).click();
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'closed by cancel');
  });

  test.each([
    ['invitation', '邀请成员加入项目 team/plans', '让新成员安装并绑定项目', '关闭邀请成员', '复制给 Agent'],
    ['agent', '把项目上下文交给 Agent team/plans', '交给 Agent 继续工作', '关闭给 Agent', '复制本机提示词'],
  ])('the %s dialog keeps the keyboard focus inside it; the page behind is inert', async (_, opener, heading, close, copy) => {
    const opened = await openedWithDialogs();
    const { page } = opened;
    const behind = () =>
      page.evaluate(() => [document.querySelector('aside.rail'), document.querySelector('section.content')].map((e) => (e as HTMLElement).inert));
    expect(await behind()).toEqual([false, false]);
    await page.getByRole('button', { name: opener }).click();
    await page.getByRole('dialog', { name: heading }).waitFor();
    expect(await behind()).toEqual([true, true]);
    const focus = () =>
      page.evaluate(() => {
        const active = document.activeElement as HTMLElement | null;
        return {
          inside: Boolean(active?.closest('[role="dialog"]')),
          name: active?.getAttribute('aria-label') ?? active?.textContent?.trim() ?? '',
        };
      });
    expect(await focus()).toEqual({ inside: true, name: close });

    // Forwards past the last control and back to the close button, never onto the page.
    const seen: string[] = [];
    for (let press = 0; press < 10; press += 1) {
      await page.keyboard.press('Tab');
      const now = await focus();
      expect(now.inside, `Tab ${press + 1} to ${now.name}`).toBe(true);
      seen.push(now.name);
      if (now.name === close) break;
    }
    expect(seen.at(-2)).toBe(copy);
    expect(seen.at(-1)).toBe(close);
    // Backwards from the first control to the last.
    await page.keyboard.press('Shift+Tab');
    expect(await focus()).toEqual({ inside: true, name: copy });
    await page.keyboard.press('Tab');
    expect(await focus()).toEqual({ inside: true, name: close });

    // The close button gives the focus back to the control that opened the dialog.
    await page.keyboard.press('Enter');
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'closed');
    expect(await behind()).toEqual([false, false]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(opener);
  });

  test('the agent dialog: the two environments, their prompts and copy states', async () => {
    const opened = await openedWithDialogs();
    const { page } = opened;
    const agent = page.getByRole('button', { name: '把项目上下文交给 Agent team/plans' });
    await agent.click();
    const dialog = page.getByRole('dialog', { name: '交给 Agent 继续工作' });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('关闭给 Agent');
    const local = dialog.getByRole('button', { name: /本机 Agent/ });
    const cloud = dialog.getByRole('button', { name: /云端 Agent/ });
    expect([await local.getAttribute('aria-pressed'), await cloud.getAttribute('aria-pressed')]).toEqual(['true', 'false']);
    await dialog.getByText('包含当前设备的本地路径，只能交给这台 Mac 上的 Agent，不要发送到云端对话。').waitFor();
    const localPrompt = await dialog.locator('#agent-context-prompt').inputValue();
    expect(localPrompt).toContain('- 项目资料（project-files/）："/home/u/files"');
    expect(localPrompt).toContain('- "图纸"（local_directory）：本机路径 "/home/u/drawings"');

    await dialog.getByRole('button', { name: '复制本机提示词' }).click();
    await opened.release('copy', { value: null });
    await dialog.getByRole('button', { name: '✓ 已复制' }).waitFor();
    await dialog.getByText('已复制，可以粘贴后直接补充问题。').waitFor();

    // A new environment resets the copy state.
    await cloud.click();
    await dialog.getByRole('button', { name: '复制云端提示词' }).waitFor();
    expect(await cloud.getAttribute('class')).toBe('active');
    await dialog.getByText('云端 Agent 提示词').waitFor();
    const cloudPrompt = await dialog.locator('#agent-context-prompt').inputValue();
    expect(cloudPrompt).not.toContain('/home/u');
    expect(await dialog.locator('.scope-note').getAttribute('class')).toBe('scope-note');
    await dialog.getByRole('button', { name: '复制云端提示词' }).click();
    await dialog.getByText('复制失败，请选择上方文字手动复制。').waitFor();
    await dialog.getByRole('button', { name: '复制云端提示词' }).click();
    await dialog.getByRole('button', { name: '✓ 已复制' }).waitFor();
    expect((await opened.calls(clipboard)).map((call) => call.args.text)).toEqual([localPrompt, cloudPrompt, cloudPrompt]);

    await page.keyboard.press('Escape');
    await until(async () => (await page.getByRole('dialog').count()) === 0, 'closed');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('把项目上下文交给 Agent team/plans');
    // Reopened, it starts in the local environment.
    await agent.click();
    await dialog.getByRole('button', { name: '复制本机提示词' }).waitFor();
  });
});
