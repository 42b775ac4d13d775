// The setup card after sign-in: the repository step (list, search, link field, public check,
// App grants, new private repository), the usage step, saving, adding and cancelling.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  browserSuite,
  configuredStatus,
  focusWindow,
  project,
  settle,
  statusView,
  until,
  type Opened,
  type Script,
} from './harness';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const account = { login: 'octo', avatarUrl: 'https://avatars.example/octo' };
const plans = { id: 11, installationId: 7, fullName: 'octo/plans', private: true };
const handbook = { id: 12, installationId: 7, fullName: 'team/handbook', private: false };
const research = { id: 13, installationId: 8, fullName: 'lab/Research', private: true };
const connected = (repositories: unknown[]) => ({ status: 'connected', account, repositories });

const prompt = {
  userCode: 'WDJB-MJHT',
  verificationUri: 'https://github.com/login/device',
  expiresInSeconds: 900,
  pollIntervalSeconds: 5,
};

/** Signs in on a fresh card; the poll answers `repositories`. */
async function signedIn(repositories: unknown[], script: Script = {}): Promise<Opened> {
  const opened = await suite.open({
    script: {
      begin_github_connection: [{ value: prompt }],
      poll_github_connection: [{ value: connected(repositories) }],
      ...script,
    },
  });
  await opened.page.locator('.connect-button').click();
  await opened.page.getByText('WDJB-MJHT').waitFor();
  await opened.advance(5000);
  await opened.page.getByText('当前登录身份').waitFor();
  return opened;
}

const choice = (opened: Opened, fullName: string) =>
  opened.page.getByRole('option', { name: `选择仓库 ${fullName}` });

async function choiceNames(opened: Opened): Promise<string[]> {
  return opened.page.locator('.repository-choice-copy strong').allTextContents();
}

const linkField = (opened: Opened) => opened.page.locator('#repository-url');
const hint = (opened: Opened) => opened.page.locator('.repository-hint');

describe('the repository step', () => {
  test('the list filters by owner or name, and a choice fills the link field', async () => {
    const opened = await signedIn([plans, handbook, research]);
    expect(await choiceNames(opened)).toEqual(['octo/plans', 'team/handbook', 'lab/Research']);
    expect(await opened.page.locator('.repository-choice.selected').count()).toBe(0);
    await opened.page.getByPlaceholder('搜索 Owner 或仓库名').fill('  RESEARCH ');
    expect(await choiceNames(opened)).toEqual(['lab/Research']);
    await opened.page.getByPlaceholder('搜索 Owner 或仓库名').fill('team');
    expect(await choiceNames(opened)).toEqual(['team/handbook']);
    await opened.page.getByPlaceholder('搜索 Owner 或仓库名').fill('zzz');
    await opened.page.getByText('没有匹配的仓库').waitFor();
    await opened.page.getByPlaceholder('搜索 Owner 或仓库名').fill('');
    await choice(opened, 'team/handbook').click();
    expect(await linkField(opened).inputValue()).toBe('https://github.com/team/handbook');
    expect(await hint(opened).textContent()).toBe('✓ 已确认访问 team/handbook · 公开仓库');
    await opened.page.locator('.steps li.done').getByText('team/handbook').waitFor();
    expect(await opened.page.locator('.repository-choice.selected .repository-choice-icon').textContent()).toBe('✓');
  });

  test('a single choice is preselected', async () => {
    const opened = await signedIn([plans]);
    expect(await opened.page.locator('.repository-choice.selected').count()).toBe(1);
    expect(await linkField(opened).inputValue()).toBe('https://github.com/octo/plans');
    await opened.page.getByRole('heading', { name: '如何使用这个项目？' }).waitFor();
  });

  test('the link field turns matched or invalid and says why', async () => {
    const opened = await signedIn([plans, handbook]);
    await linkField(opened).fill('https://github.com/OCTO/Plans.git');
    expect(await linkField(opened).getAttribute('class')).toContain('matched');
    expect(await hint(opened).textContent()).toBe('✓ 已确认访问 octo/plans · 私有仓库');
    await opened.page.getByRole('img', { name: '仓库已授权' }).waitFor();
    await linkField(opened).fill('https://github.com/octo/plans?tab=1');
    expect(await linkField(opened).getAttribute('class')).toContain('invalid');
    expect(await hint(opened).textContent()).toBe('请输入完整 GitHub 仓库链接，例如 https://github.com/owner/repository');
    expect(await opened.page.locator('.repository-choice.selected').count()).toBe(0);
    await linkField(opened).fill('');
    expect(await hint(opened).textContent()).toBe('粘贴链接即可；Kestravon 不会访问其他仓库。');
  });

  test('a name longer than GitHub allows is refused in the field, with the reason', async () => {
    const opened = await signedIn([plans, handbook]);
    const verify = opened.page.getByRole('button', { name: '验证公开仓库' });
    await linkField(opened).fill(`https://github.com/someone/${'n'.repeat(101)}`);
    expect(await linkField(opened).getAttribute('class')).toContain('invalid');
    expect(await hint(opened).textContent()).toBe('GitHub 仓库名称最多 100 个字符，这个链接中的名称更长，请检查链接。');
    expect(await verify.count()).toBe(0);
    expect(await opened.page.getByRole('button', { name: '在 GitHub 查看' }).count()).toBe(0);
    // At the limit the repository may exist and can be verified.
    await linkField(opened).fill(`someone/${'n'.repeat(100)}`);
    await verify.waitFor();
    expect(await linkField(opened).getAttribute('class')).not.toContain('invalid');
    expect(await opened.calls('inspect_public_github_repository')).toHaveLength(0);
  });

  test('a public repository verified by its link can only be viewed in the cloud', async () => {
    const opened = await signedIn([plans, handbook], {
      inspect_public_github_repository: [
        { error: 'public_repository_not_found_or_private' },
        { value: { id: 99, installationId: 0, fullName: 'someone/open-data', private: false } },
      ],
      complete_workspace_setup: [{ error: 'network_unavailable' }],
    });
    await choice(opened, 'octo/plans').click();
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await linkField(opened).fill('someone/open-data');
    await opened.page.getByText('这个仓库尚未加入 Kestravon').waitFor();
    await opened.page
      .getByText('如果 someone/open-data 是公开仓库，无需授权即可验证并作为云端只读项目添加；私有仓库必须先获得 GitHub App 安装权限。')
      .waitFor();
    await opened.page.getByRole('button', { name: '验证公开仓库' }).click();
    await opened.page
      .getByText('GitHub 没有公开返回这个仓库。请检查链接；如果它是私有仓库，必须先把 Kestravon GitHub App 安装到仓库所属账户。')
      .waitFor();
    await opened.page.getByRole('button', { name: '验证公开仓库' }).click();
    await opened.page
      .getByText('✓ 已确认 someone/open-data 是公开仓库。Kestravon 只会读取云端内容，不会上传、修改或删除文件。')
      .waitFor();
    expect((await opened.calls('inspect_public_github_repository')).map((c) => c.args)).toEqual([
      { repositoryFullName: 'someone/open-data' },
      { repositoryFullName: 'someone/open-data' },
    ]);
    expect(await choiceNames(opened)).toEqual(['octo/plans', 'someone/open-data', 'team/handbook']);
    expect(await hint(opened).textContent()).toBe('✓ 已确认访问 someone/open-data · 公开仓库 · 云端只读');
    await opened.page.getByRole('img', { name: '公开仓库已确认' }).waitFor();
    await opened.page
      .getByText('这个公开仓库未经安装授权，只读取云端目录、文件内容和版本；不会启用本地同步。')
      .waitFor();
    expect(await opened.page.getByRole('radio', { name: '关联本地目录' }).isDisabled()).toBe(true);
    expect(await opened.page.getByRole('radio', { name: '仅查看云端' }).getAttribute('aria-checked')).toBe('true');
    await opened.page.getByRole('button', { name: '添加并查看云端' }).click();
    await until(async () => (await opened.calls('complete_workspace_setup')).length === 1, 'save');
    expect((await opened.calls('complete_workspace_setup'))[0].args).toEqual({
      repositoryId: 99,
      localDirectorySync: false,
      allowExistingSharedFiles: false,
      allowExistingKnowledgeFiles: false,
    });
  });

  test('a repository page opens at the repository\'s web address', async () => {
    const opened = await signedIn([plans]);
    await linkField(opened).fill('github.com/someone/else');
    await opened.page.getByRole('button', { name: '在 GitHub 查看' }).click();
    await until(async () => (await opened.calls('plugin:opener|open_url')).length === 2, 'opened');
    expect((await opened.calls('plugin:opener|open_url'))[1].args).toEqual({ url: 'https://github.com/someone/else' });
  });
});

describe('App grants', () => {
  async function openExplanation(opened: Opened) {
    await opened.page.getByRole('button', { name: /授权更多仓库/ }).click();
    await opened.page.getByText('私有仓库需要 GitHub App 安装权限').waitFor();
  }

  test('opening the installation page, then a focus finds one new repository and selects it', async () => {
    const opened = await signedIn([plans, handbook], {
      resume_github_connection: [{ value: connected([plans, handbook, research]) }],
    });
    await openExplanation(opened);
    await opened.page.getByText('你连接 Kestravon 的登录身份是 @octo。当前 GitHub App 支持公开安装', { exact: false }).waitFor();
    await opened.page.getByRole('button', { name: '选择账号并授权私有仓库' }).click();
    await opened.page.getByText('GitHub 授权页已打开。选择仓库并保存后返回 Kestravon，这里会自动更新。').waitFor();
    expect((await opened.calls('plugin:opener|open_url')).at(-1)?.args).toEqual({
      url: 'https://github.com/apps/kestravon-sync/installations/new',
    });
    await focusWindow(opened.page);
    await opened.page.getByText('✓ 已新增 1 个授权仓库：lab/Research。').waitFor();
    expect(await opened.page.locator('.repository-choice.selected .repository-choice-copy strong').textContent()).toBe(
      'lab/Research',
    );
  });

  test('checking finds none or two; two are counted and neither is selected', async () => {
    const other = { id: 14, installationId: 8, fullName: 'lab/other', private: true };
    const opened = await signedIn([plans, handbook], {
      resume_github_connection: [
        { value: connected([plans, handbook]) },
        { value: connected([plans, handbook, research, other]) },
      ],
    });
    await openExplanation(opened);
    await opened.page.getByRole('button', { name: '我已完成，立即检查' }).click();
    await opened.page
      .getByText('尚未发现新增仓库。请确认已在 GitHub 点击保存；组织仓库也可能仍在等待 Owner 批准。')
      .waitFor();
    await opened.page.getByRole('button', { name: '我已完成，立即检查' }).click();
    await opened.page.getByText('✓ 已新增 2 个授权仓库。').waitFor();
    expect(await opened.page.locator('.repository-choice.selected').count()).toBe(0);
  });

  test('a failed installation page keeps the card and says so', async () => {
    const opened = await signedIn([plans, handbook], {
      'plugin:opener|open_url': [{ value: null }, { error: 'Not allowed to open url x' }],
    });
    await openExplanation(opened);
    await opened.page.getByRole('button', { name: '选择账号并授权私有仓库' }).click();
    await opened.page
      .getByText('无法打开 GitHub 安全授权页。请检查 macOS 默认浏览器后重试；当前添加项目状态已保留。')
      .waitFor();
    expect(await opened.page.getByRole('button', { name: '选择账号并授权私有仓库' }).isEnabled()).toBe(true);
  });
});

describe('a new private repository', () => {
  test('owners, the name rule, the address opened and the check at the next focus', async () => {
    const created = { id: 20, installationId: 9, fullName: 'team/finance-context', private: true };
    const opened = await signedIn([plans, handbook], {
      resume_github_connection: [{ value: connected([plans, handbook, created]) }],
    });
    await opened.page.getByRole('radio', { name: /新建私有仓库/ }).click();
    const owner = opened.page.getByLabel('新仓库 Owner');
    expect(await owner.locator('option').allTextContents()).toEqual(['octo（个人）', 'team（组织）']);
    expect(await owner.inputValue()).toBe('octo');
    const create = opened.page.getByRole('button', { name: '在 GitHub 新建' });
    expect(await create.isDisabled()).toBe(true);
    await opened.page.getByLabel('新仓库名称').fill('my repo');
    await opened.page.getByText('仓库名只能包含字母、数字、点、横线和下划线。').waitFor();
    expect(await create.isDisabled()).toBe(true);
    await owner.selectOption('team');
    await opened.page.getByLabel('新仓库名称').fill(' finance-context ');
    expect(await opened.page.getByText('仓库名只能包含字母、数字、点、横线和下划线。').count()).toBe(0);
    await create.click();
    await opened.page.getByText('GitHub 已打开。确认创建私有仓库后回到 Kestravon，这里会自动检查。').waitFor();
    expect((await opened.calls('plugin:opener|open_url')).at(-1)?.args).toEqual({
      url: 'https://github.com/new?owner=team&name=finance-context&visibility=private',
    });
    await opened.page.getByRole('button', { name: '等待 GitHub 确认…' }).waitFor();
    await focusWindow(opened.page);
    await opened.page.getByText('✓ 新仓库已创建并获得 Kestravon 授权，可以继续选择项目目录。').waitFor();
    expect(await linkField(opened).inputValue()).toBe('https://github.com/team/finance-context');
    await opened.page.getByRole('heading', { name: '如何使用这个项目？' }).waitFor();
  });

  test('a repository that is not yet reachable after the focus is explained', async () => {
    const opened = await signedIn([plans, handbook], {
      resume_github_connection: [{ value: connected([plans, handbook]) }],
    });
    await opened.page.getByRole('radio', { name: /新建私有仓库/ }).click();
    await opened.page.getByLabel('新仓库名称').fill('later');
    await opened.page.getByRole('button', { name: '在 GitHub 新建' }).click();
    await focusWindow(opened.page);
    await opened.page.getByText('仓库若已创建，还需将它加入 Kestravon GitHub App 的授权范围，再点“重新检查”。').waitFor();
  });
});

describe('the usage step', () => {
  const empty = (path: string) => ({ path, empty: true });
  const full = (path: string) => ({ path, empty: false });

  test('joining needs empty folders; importing needs each non-empty folder confirmed', async () => {
    const opened = await signedIn([plans], {
      choose_sync_folder: [
        { value: full('/home/u/files') },
        { value: empty('/home/u/notes') },
        { value: null },
        { value: empty('/home/u/files2') },
      ],
    });
    const save = opened.page.getByRole('button', { name: '保存同步盘设置' });
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await opened.page.getByText('选择两个本地目录后，Kestravon 才会进行上传、下载和版本记录。').waitFor();
    await opened.page.locator('.steps li.active').getByText('关联本地目录').waitFor();
    expect(await save.isDisabled()).toBe(true);

    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await opened.page.getByText('加入已有项目必须使用空目录。这个目录不会被修改，请重新选择。').waitFor();
    await opened.page.getByRole('button', { name: /选择项目知识目录/ }).click();
    await opened.page.getByText('✓ 空目录，可以安全开始').waitFor();
    expect(await save.isDisabled()).toBe(true);
    await opened.page.locator('.steps li.done').getByText('本地目录已确认').waitFor();

    await opened.page.getByRole('radio', { name: '创建或导入' }).click();
    const confirm = opened.page.getByLabel('确认导入此目录。保存前仍会检查 GitHub；两端都有内容时不会保存。');
    expect(await save.isDisabled()).toBe(true);
    await confirm.check();
    expect(await save.isEnabled()).toBe(true);

    // A cancelled picker changes nothing; a new folder drops that kind's confirmation.
    await opened.page.getByRole('button', { name: /\/home\/u\/files/ }).click();
    await settle(opened.page);
    expect(await confirm.isChecked()).toBe(true);
    await opened.page.getByRole('radio', { name: '加入已有项目' }).click();
    await opened.page.getByRole('button', { name: /\/home\/u\/files/ }).click();
    await opened.page.getByText('✓ 空文件夹，可以安全开始').waitFor();
    expect(await save.isEnabled()).toBe(true);
    expect((await opened.calls('choose_sync_folder')).map((c) => c.args)).toEqual([
      { mappingKind: 'shared_files' },
      { mappingKind: 'knowledge_base' },
      { mappingKind: 'shared_files' },
      { mappingKind: 'shared_files' },
    ]);
  });

  test('a folder that cannot be used says so; choosing cloud-only clears the folders', async () => {
    const opened = await signedIn([plans], {
      choose_sync_folder: [{ error: 'folder_selection_rejected' }, { value: { path: '/home/u/a', empty: true } }],
    });
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await opened.page.getByText('这个目录不能安全地用作同步盘。请选择一个独立文件夹。').waitFor();
    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await opened.page.getByText('/home/u/a').waitFor();
    await opened.page.getByRole('radio', { name: '仅查看云端' }).click();
    await opened.page.getByText('不会关联或创建本地同步目录').waitFor();
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).waitFor();
  });
});

describe('saving', () => {
  test('each failure code of the save has its text, with the fallback by usage', async () => {
    const rows: [string, string][] = [
      ['existing_files_confirmation_required', '请先确认允许同步这个文件夹里的现有文件。'],
      ['initial_divergence', '设置尚未保存：本地文件夹和 GitHub 仓库同时已有内容。请选择一端为空的专用测试目录或仓库。'],
      ['shared_files_both_sides_have_files', '设置尚未保存：项目资料在本地和 GitHub 都已有内容。加入已有项目请改选空目录，Kestravon 再从 GitHub 下载。'],
      ['knowledge_base_both_sides_have_files', '设置尚未保存：项目知识在本地和 GitHub 都已有内容。加入已有项目请改选空目录，原有 Obsidian 目录不会被改动。'],
      ['repository_layout_ambiguous', '设置尚未保存：GitHub 仓库同时存在新旧项目目录，无法判断应使用哪一套。请先整理为一套项目资料和项目知识目录后重试。'],
      ['repository_tree_too_large', '设置尚未保存：仓库文件量超出首次安全检查范围，请先在 GitHub 精简同步仓库。'],
      ['github_preflight_unavailable', '设置尚未保存：暂时无法安全检查 GitHub 现有内容，请稍后重试。'],
      ['sync_portable_path_unsupported', '设置尚未保存：发现无法在 macOS 和 Windows 间安全同步的文件名或重名路径，请调整名称后重试。'],
      ['sync_lfs_unavailable', 'Git LFS 组件当前不可用，请重新安装最新版 Kestravon 后重试。'],
      ['sync_file_too_large', '文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重试。'],
      ['workspace_state_unsafe', '设置尚未保存：所选目录的 Git 管理状态不安全。请先检查目录后重试。'],
      ['unsafe_file', '设置尚未保存：所选目录含链接、硬链接、空文件夹、Git 属性或特殊文件等开发测试模式暂不支持的内容。请先检查目录后重试。'],
      ['network_unavailable', '设置尚未保存：暂时无法完成 GitHub 预检。请检查网络后重试。'],
      ['sync_timed_out', '设置尚未保存：暂时无法完成 GitHub 预检。请检查网络后重试。'],
      ['reauthorization_required', '设置尚未保存：本次 GitHub 登录已失效，请重新连接后重试。'],
      ['repository_already_configured', '这个 GitHub 仓库已经是一个项目，请直接从左侧项目列表打开。'],
      ['folder_mapping_overlaps_project', '所选目录与另一个项目的同步目录重叠。请为每个项目选择彼此独立的目录。'],
      ['project_limit_reached', '当前版本最多管理 50 个项目。'],
      ['setup_unavailable', '无法添加云端项目，请稍后重试。'],
    ];
    const opened = await signedIn([plans], {
      complete_workspace_setup: [...rows.map(([code]) => ({ error: code })), { error: 'setup_unavailable' }],
      choose_sync_folder: [{ value: { path: '/home/u/a', empty: true } }],
    });
    const errorLine = opened.page.locator('.setup-card > .error');
    for (const [, text] of rows) {
      await opened.page.getByRole('button', { name: '添加并查看云端' }).click();
      await errorLine.getByText(text, { exact: true }).waitFor();
    }
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await opened.page.getByRole('button', { name: /选择项目知识目录/ }).click();
    await opened.page.getByRole('button', { name: '保存同步盘设置' }).click();
    await errorLine.getByText('无法保存同步盘设置，请稍后重试。', { exact: true }).waitFor();
  });

  test('a saved project shows the dashboard; with automatic sync on, a local project enables it and reads the status', async () => {
    const plansProject = project('p1', '年度计划', 'octo/plans');
    const notesProject = project('p2', '笔记', 'team/notes');
    const first = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'octo/plans' }, [plansProject]);
    const second = configuredStatus(
      { workspaceId: 'p2', repositoryFullName: 'team/notes', repositoryId: 30 },
      [plansProject, notesProject],
    );
    const notes = { id: 30, installationId: 7, fullName: 'team/notes', private: true };
    const opened = await suite.open({
      script: {
        setup_status: [{ value: first }],
        automatic_sync_preference: [{ value: true }],
        daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
        daemon_activity: [{ value: [] }],
        resume_github_connection: [{ value: connected([plans, notes]) }],
        choose_sync_folder: [{ value: { path: '/home/u/n1', empty: true } }, { value: { path: '/home/u/n2', empty: true } }],
        complete_workspace_setup: [{ value: second }],
        enable_automatic_sync: [{ value: statusView([{ id: 'p1', state: 'verified' }, { id: 'p2', state: 'syncing' }]) }],
      },
    });
    await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await opened.page.getByRole('heading', { name: '添加项目' }).waitFor();
    await opened.page.getByText('新项目', { exact: true }).waitFor();
    // The configured project's repository is left out, so the one left is preselected.
    expect(await choiceNames(opened)).toEqual(['team/notes']);
    expect(await opened.page.locator('.repository-choice.selected').count()).toBe(1);
    await opened.page.getByRole('radio', { name: '关联本地目录' }).click();
    await opened.page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await opened.page.getByRole('button', { name: /选择项目知识目录/ }).click();
    await opened.page.getByRole('button', { name: '保存同步盘设置' }).click();
    await opened.page.getByRole('heading', { name: '笔记' }).waitFor();
    await until(async () => (await opened.calls('daemon_status')).length === 2, 'status read after enabling');
    expect((await opened.calls('complete_workspace_setup'))[0].args).toEqual({
      repositoryId: 30,
      localDirectorySync: true,
      allowExistingSharedFiles: false,
      allowExistingKnowledgeFiles: false,
    });
    expect(await opened.calls('enable_automatic_sync')).toHaveLength(1);
    await opened.page.getByRole('button', { name: '笔记，team/notes' }).waitFor();
  });

  test('a cloud-only project is saved without enabling automatic sync and opens on its cloud files', async () => {
    const first = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'octo/plans' }, [project('p1', '计划', 'octo/plans')]);
    const opened = await suite.open({
      script: {
        setup_status: [{ value: first }],
        automatic_sync_preference: [{ value: true }],
        daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
        daemon_activity: [{ value: [] }],
        resume_github_connection: [{ value: connected([plans, handbook]) }],
        complete_workspace_setup: [
          {
            value: configuredStatus(
              { workspaceId: 'p2', repositoryFullName: 'team/handbook', repositoryId: 12 },
              [project('p1', '计划', 'octo/plans'), project('p2', '', 'team/handbook')],
              { syncMode: 'remote_only', mappings: [] },
            ),
          },
        ],
        cloud_tree: [
          { value: { branch: 'main', revision: 'c'.repeat(40), entries: [{ path: 'guides', name: 'guides', kind: 'folder', size: null, sha: 'd'.repeat(40) }] } },
        ],
      },
    });
    await opened.page.getByRole('heading', { name: '计划' }).waitFor();
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await choice(opened, 'team/handbook').click();
    await opened.page.getByRole('button', { name: '添加并查看云端' }).click();
    await opened.page.getByRole('heading', { name: 'handbook' }).waitFor();
    await opened.page.getByRole('button', { name: '文件夹 guides' }).waitFor();
    expect((await opened.calls('cloud_tree')).map((call) => call.args)).toEqual([{ workspaceId: 'p2' }]);
    expect(await opened.page.locator('.project-information').count()).toBe(0);
    expect(await opened.calls('enable_automatic_sync')).toHaveLength(0);
  });
});

describe('adding and cancelling', () => {
  const configured = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'octo/plans' }, [project('p1', '计划', 'octo/plans')]);

  test('cancelling returns to the dashboard and cancels the connection; the account stays known', async () => {
    const opened = await suite.open({
      script: {
        setup_status: [{ value: configured }],
        automatic_sync_preference: [{ value: false }],
        daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
        daemon_activity: [{ value: [] }],
        resume_github_connection: [{ value: connected([plans, handbook]) }],
      },
    });
    await opened.page.getByRole('heading', { name: '计划' }).waitFor();
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await opened.page.getByText('当前登录身份').waitFor();
    expect(await opened.calls('cancel_github_connection')).toHaveLength(1);
    await opened.page.getByRole('button', { name: '取消添加' }).click();
    await opened.page.getByRole('heading', { name: '计划' }).waitFor();
    await until(async () => (await opened.calls('cancel_github_connection')).length === 2, 'cancel sent');
  });

  test('a stored credential that no longer works shows the connect section with its text', async () => {
    const opened = await suite.open({
      script: {
        setup_status: [{ value: configured }],
        automatic_sync_preference: [{ value: false }],
        daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
        daemon_activity: [{ value: [] }],
        resume_github_connection: [{ error: 'github_connection_failed' }, { error: 'github_provider_unavailable' }],
      },
    });
    await opened.page.getByRole('heading', { name: '计划' }).waitFor();
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await opened.page.getByText('GitHub 授权已失效，请点击“连接 GitHub”重新授权；已有项目不会改变。').waitFor();
    expect(await opened.page.locator('.connect-button').isEnabled()).toBe(true);
    await opened.page.getByRole('button', { name: '取消添加' }).click();
    await opened.page.getByRole('button', { name: '添加项目' }).click();
    await opened.page.getByText('暂时无法读取已授权的 GitHub 仓库。你可以重试，或重新连接 GitHub。').waitFor();
  });
});
