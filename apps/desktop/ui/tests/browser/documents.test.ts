// The project information section: the summary, the documents panel with its four tabs and
// empty states, the readme editor and its save texts, the agent instruction copy, the read
// skipped while editing, and a late answer for the previous project.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, configuredStatus, focusWindow, settle, startTime, statusView, until, type Opened, type Script } from './harness';
import {
  dashboardScript as recordsScript,
  evidence,
  openDashboard as openRecordsDashboard,
  record,
  stagedRecord,
} from './records';
import { dashboardScript, notesProject, plansProject, projectDocuments } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const configured = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject, notesProject]);
const notesStatus = configuredStatus({ workspaceId: 'p2', repositoryFullName: 'lab/notes', repositoryId: 21 }, [plansProject, notesProject]);

const readme = '# plans\n<!-- kestravon-project-readme:v1 -->\n\n团队的年度计划。\n\n![封面](cover.png)\n';
const synced = projectDocuments({
  readme,
  agents: '# AGENTS\n\n- 先读 README\n',
  project: 'version: 1\nname: "plans"\n',
  contextIndex: '# CONTEXT INDEX\n',
});

async function openDashboard(extra: Script = {}): Promise<Opened> {
  const opened = await suite.open({ script: dashboardScript(configured, { project_documents: [{ value: synced }], ...extra }) });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  return opened;
}

const section = (opened: Opened) => opened.page.locator('section.project-information');
const summary = (opened: Opened) => section(opened).locator('.project-information-copy > p');
const panelButton = (opened: Opened) => section(opened).locator('.project-information-actions button').first();
const editButton = (opened: Opened) => section(opened).getByRole('button', { name: '维护项目说明' });
const tab = (opened: Opened, name: string) => opened.page.getByRole('tab', { name: new RegExp(`^${name}`) });
const body = (opened: Opened) => opened.page.locator('.project-document-panel');

describe('the section and its panel', () => {
  test('summary, chips and the panel button; the readme preview leaves images out, the project tab is raw text', async () => {
    const opened = await openDashboard({ project_documents: [{ hold: 'documents' }] });
    await summary(opened).getByText('正在读取项目资料…').waitFor();
    expect(await panelButton(opened).isDisabled()).toBe(true);
    expect(await editButton(opened).isDisabled()).toBe(true);
    await opened.release('documents', { value: synced });
    await summary(opened).getByText('团队的年度计划。').waitFor();
    expect(await section(opened).locator('.project-information-title').textContent()).toBe('项目信息READMEAGENTSPROJECTINDEX');
    expect(await section(opened).locator('.document-state.managed').allTextContents()).toEqual(['AGENTS', 'PROJECT', 'INDEX']);
    expect(await section(opened).getAttribute('class')).toBe('project-information');

    expect(await panelButton(opened).getAttribute('aria-label')).toBe('预览项目资料');
    expect(await panelButton(opened).getAttribute('title')).toBe('预览 README 与 AGENTS');
    await panelButton(opened).click();
    expect(await section(opened).getAttribute('class')).toBe('project-information expanded');
    expect(await panelButton(opened).getAttribute('aria-label')).toBe('收起项目资料');
    expect(await panelButton(opened).getAttribute('title')).toBe('收起');
    expect(await opened.page.getByRole('group', { name: '项目文档维护方式' }).textContent()).toBe(
      'README团队维护可手动编辑；本机 Agent 会修改 Kestravon 的本地 README，再由 Kestravon 同步。AGENTS · PROJECT · INDEXRules 自动维护Kestravon 根据目录映射与关联源生成，只读且不消耗 AI Token。',
    );
    expect(await opened.page.getByRole('tablist', { name: '项目资料文档' }).locator('button').allTextContents()).toEqual([
      'README团队',
      'AGENTSRules',
      'PROJECTRules',
      'INDEXRules',
    ]);
    expect(await tab(opened, 'README').getAttribute('aria-selected')).toBe('true');
    expect(await tab(opened, 'README').getAttribute('class')).toBe('active');
    const readmePreview = opened.page.getByRole('region', { name: 'README.md 预览' });
    expect(await readmePreview.evaluate((root) => [...root.children].map((c) => `${c.tagName}:${c.textContent}`))).toEqual([
      'H3:plans',
      'P:团队的年度计划。',
    ]);
    expect(await readmePreview.locator('img, .cloud-missing-asset').count()).toBe(0);
    expect(await body(opened).getByRole('button', { name: '交给 Agent' }).count()).toBe(1);

    await tab(opened, 'PROJECT').click();
    expect(await opened.page.getByRole('region', { name: 'PROJECT.yaml 预览' }).locator('pre.project-yaml').textContent()).toBe(
      'version: 1\nname: "plans"\n',
    );
    expect(await body(opened).getByRole('button', { name: '交给 Agent' }).count()).toBe(0);
    await tab(opened, 'AGENTS').click();
    expect(await opened.page.getByRole('region', { name: 'AGENTS.md 预览' }).locator('ul li').textContent()).toBe('先读 README');
    await panelButton(opened).click();
    expect(await body(opened).count()).toBe(0);
  });

  test('a project never synchronised: each tab says what is missing, and the readme can be created', async () => {
    const opened = await openDashboard({ project_documents: [{ value: projectDocuments({}, 'plans') }] });
    await summary(opened).getByText('集中管理项目资料、项目知识、工作规则与关联源导航。').waitFor();
    await panelButton(opened).click();
    const empty = body(opened).locator('.project-document-empty');
    expect(await empty.textContent()).toBe('README.md 尚未生成可以直接创建项目说明。创建 README');
    for (const [name, file] of [['AGENTS', 'AGENTS.md'], ['PROJECT', 'PROJECT.yaml'], ['INDEX', 'CONTEXT_INDEX.md']]) {
      await tab(opened, name).click();
      expect(await empty.textContent()).toBe(`${file} 尚未生成完成首次同步后，Kestravon 会生成项目规则与机读索引。`);
    }
    await tab(opened, 'README').click();
    await empty.getByRole('button', { name: '创建 README' }).click();
    const editor = opened.page.getByLabel('README.md', { exact: true });
    expect(await editor.inputValue()).toBe('# plans\n\n请在这里说明项目背景、目标和使用方式。\n');
    expect(await editor.getAttribute('maxlength')).toBe('131072');
    expect(await editor.getAttribute('spellcheck')).toBe('false');
    expect(await editor.getAttribute('aria-describedby')).toBe('project-readme-help');
    expect(await opened.page.locator('#project-readme-help').textContent()).toBe('支持 Markdown。保存到本机后，由下一次同步生成 GitHub 版本。');
    await body(opened).getByRole('button', { name: '取消' }).click();
    await empty.waitFor();
  });

  test('an old-layout readme shows the warning chip, the notice and its two buttons, and the fixed summary', async () => {
    const opened = await openDashboard({
      project_documents: [{ value: projectDocuments({ readme: '# plans\n\n我们的三类目录说明。\n' }) }],
    });
    await section(opened).locator('.document-state.warning').getByText('说明待更新').waitFor();
    expect(await summary(opened).textContent()).toBe('集中管理项目资料、项目知识、工作规则与关联源导航。');
    await panelButton(opened).click();
    const notice = body(opened).locator('.project-document-migration');
    expect(await notice.getAttribute('role')).toBe('status');
    expect(await notice.textContent()).toBe('README 包含旧版目录说明Rules 只检查是否过期，不会改写团队内容。复制本机 Agent 更新指令手动编辑');
    expect(await body(opened).getByRole('button', { name: '交给 Agent' }).count()).toBe(0);
    await notice.getByRole('button', { name: '手动编辑' }).click();
    expect(await opened.page.getByLabel('README.md').inputValue()).toBe('# plans\n\n我们的三类目录说明。\n');
  });

  test('a failed read shows its line under the closed section and keeps the documents held', async () => {
    const opened = await openDashboard({ project_documents: [{ value: synced }, { error: 'project_document_unavailable' }] });
    await summary(opened).getByText('团队的年度计划。').waitFor();
    await focusWindow(opened.page);
    await section(opened).locator('.project-document-inline-error').getByText('暂时无法读取项目资料。').waitFor();
    expect(await summary(opened).textContent()).toBe('团队的年度计划。');
    // Opening the panel clears the line; a read failure while it is open shows inside it.
    await panelButton(opened).click();
    expect(await section(opened).getByRole('alert').count()).toBe(0);
    await focusWindow(opened.page);
    await body(opened).locator('.project-document-error').getByText('暂时无法读取项目资料。').waitFor();
  });
});

describe('the readme editor', () => {
  test('saving: blank text cannot be sent, the busy state, the stored form, the failure texts', async () => {
    const stored = projectDocuments({ readme: '# plans\n\n新的说明。\n', agents: '# A\n' });
    const opened = await openDashboard({
      save_project_readme: [
        { error: 'sync_in_progress' },
        { error: 'project_document_empty' },
        { error: 'project_document_invalid' },
        { hold: 'save' },
      ],
    });
    await summary(opened).getByText('团队的年度计划。').waitFor();
    await editButton(opened).click();
    const editor = opened.page.getByLabel('README.md', { exact: true });
    expect(await editor.inputValue()).toBe(readme);
    // While editing, the section's buttons, the tabs and the rail are held still.
    expect(await panelButton(opened).isDisabled()).toBe(true);
    expect(await editButton(opened).isDisabled()).toBe(true);
    expect(await tab(opened, 'AGENTS').isDisabled()).toBe(true);
    expect(await opened.page.getByRole('button', { name: /^研究笔记，/ }).isDisabled()).toBe(true);
    expect(await opened.page.getByRole('button', { name: '添加项目' }).isDisabled()).toBe(true);

    const save = body(opened).getByRole('button', { name: '保存', exact: true });
    await editor.fill('  \n ');
    expect(await save.isDisabled()).toBe(true);
    const typed = '# plans\r\n\r\n新的说明。  \n\n';
    await editor.fill(typed);
    for (const text of ['正在同步文件，请完成后再保存项目说明。', '项目说明不能为空。', '无法保存项目说明，请稍后重试。']) {
      await save.click();
      await body(opened).getByRole('alert').getByText(text).waitFor();
      expect(await editor.inputValue()).toBe(typed.replace(/\r\n?/g, '\n'));
    }
    await save.click();
    await body(opened).getByRole('button', { name: '保存中…' }).waitFor();
    expect(await body(opened).getByRole('button', { name: '取消' }).isDisabled()).toBe(true);
    expect(await body(opened).getByRole('alert').count()).toBe(0);
    await opened.release('save', { value: stored });
    await body(opened).locator('.project-document-notice').getByText('已保存，将在下次同步上传。').waitFor();
    expect(await editor.count()).toBe(0);
    expect(await opened.page.getByRole('region', { name: 'README.md 预览' }).locator('p').textContent()).toBe('新的说明。');
    expect(await summary(opened).textContent()).toBe('新的说明。');
    const sent = (await opened.calls('save_project_readme')).map((c) => c.args);
    expect(sent).toHaveLength(4);
    expect(sent[3]).toEqual({ contents: typed.replace(/\r\n?/g, '\n'), workspaceId: 'p1' });

    // The next opening shows the stored form; cancelling goes back to it.
    await editButton(opened).click();
    expect(await editor.inputValue()).toBe('# plans\n\n新的说明。\n');
    await editor.fill('draft');
    await body(opened).getByRole('button', { name: '取消' }).click();
    await editButton(opened).click();
    expect(await editor.inputValue()).toBe('# plans\n\n新的说明。\n');
  });

  test('no documents read replaces the text while editing; cancelling makes the read that was skipped', async () => {
    const opened = await openDashboard({ project_documents: [{ value: synced }] });
    await summary(opened).getByText('团队的年度计划。').waitFor();
    await editButton(opened).click();
    await opened.page.getByLabel('README.md').fill('typing…');
    await focusWindow(opened.page);
    await until(async () => (await opened.calls('setup_status')).length === 2, 'focus read');
    await settle(opened.page);
    expect(await opened.calls('project_documents')).toHaveLength(1);
    expect(await opened.page.getByLabel('README.md').inputValue()).toBe('typing…');
    await body(opened).getByRole('button', { name: '取消' }).click();
    await until(async () => (await opened.calls('project_documents')).length === 2, 'read after cancelling');
    // Nothing was skipped since: cancelling again reads nothing.
    await editButton(opened).click();
    await body(opened).getByRole('button', { name: '取消' }).click();
    await settle(opened.page);
    expect(await opened.calls('project_documents')).toHaveLength(2);
  });

  test('the agent instruction: copied state for 1,800 ms, its notice, and the copy failure', async () => {
    const opened = await openDashboard({
      'plugin:clipboard-manager|write_text': [{ value: null }, { value: null }, { error: 'clipboard unavailable' }],
    });
    await summary(opened).getByText('团队的年度计划。').waitFor();
    await panelButton(opened).click();
    const copy = body(opened).locator('.project-readme-actions button').first();
    await copy.click();
    await body(opened).locator('.project-document-notice').getByText('本机 Agent 更新指令已复制。Agent 将修改本地 README，由 Kestravon 负责同步。').waitFor();
    expect(await copy.textContent()).toBe('✓ 已复制');
    expect(await copy.getAttribute('class')).toBe('secondary small-button copied');
    const text = String((await opened.calls('plugin:clipboard-manager|write_text'))[0].args.text);
    expect(text.split('\n')[0]).toBe(
      '请在当前 Mac 上直接更新 Kestravon 项目 team/plans 的本地 README.md 项目说明。不要只给修改建议，也不要另行克隆仓库或直接编辑 GitHub 网页。',
    );
    expect(text).toContain('本地目标文件："~/Library/Application Support/Kestravon/workspaces/p1/repo/README.md"');
    await opened.advance(1000);
    await copy.click();
    await opened.advance(1799);
    await settle(opened.page);
    expect(await copy.textContent()).toBe('✓ 已复制');
    await opened.advance(1);
    await until(async () => (await copy.textContent()) === '交给 Agent', 'copied state over');
    expect(await body(opened).locator('.project-document-notice').count()).toBe(1);
    await copy.click();
    await body(opened).getByRole('alert').getByText('暂时无法复制 Agent 更新指令。').waitFor();
    expect(await body(opened).locator('.project-document-notice').count()).toBe(0);
    // Choosing a tab clears both lines.
    await tab(opened, 'AGENTS').click();
    expect(await body(opened).getByRole('alert').count()).toBe(0);
  });
});

describe('after a sync that reached the repository', () => {
  const neverSynced = projectDocuments({}, 'plans');
  const staged = stagedRecord([evidence({ path: 'project-files/a.md', origin: 'github' })]);
  const firstRecord = record('sync-1', { occurredAt: startTime - 120_000 });
  const newRecord = record('sync-2', { occurredAt: startTime });

  async function openWithPanel(options: Parameters<typeof recordsScript>[0]): Promise<Opened> {
    const opened = await openSynced(suite, recordsScript(options));
    await panelButton(opened).click();
    await body(opened).getByText('README.md 尚未生成').waitFor();
    return opened;
  }

  async function openSynced(given: typeof suite, script: Script): Promise<Opened> {
    return openRecordsDashboard(given, { ...script, project_documents: [{ value: neverSynced }, { value: synced }] });
  }

  async function readmeShown(opened: Opened) {
    await opened.page.getByRole('region', { name: 'README.md 预览' }).getByText('团队的年度计划。').waitFor();
  }

  interface OwnSync {
    name: string;
    options: Parameters<typeof recordsScript>[0] & { activity?: unknown[] };
    act(opened: Opened): Promise<void>;
  }
  const ownSyncs: OwnSync[] = [
    {
      name: 'its own sync now',
      options: { activity: [firstRecord], extra: { daemon_sync_now: [{ value: 'abc123' }] } },
      act: (opened) => opened.page.getByRole('button', { name: '立即同步' }).click(),
    },
    {
      name: 'its own enabling',
      options: {
        automaticSync: false,
        workspaces: [{ id: 'p1', state: 'attention' }],
        extra: { enable_automatic_sync: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }] },
      },
      act: (opened) => opened.page.locator('.status-toggle').click(),
    },
    {
      name: 'its own resolution of detected changes',
      options: {
        activity: [staged],
        workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }],
        extra: { resolve_detected_changes: [{ value: 'def456' }] },
      },
      act: async (opened) => {
        await opened.page.getByRole('button', { name: '处理同步', exact: true }).click();
        await opened.page.getByRole('button', { name: '采用已识别的新版本' }).click();
      },
    },
  ];

  test.each(ownSyncs)('$name reads the documents once', async ({ options, act }) => {
    const opened = await openWithPanel(options);
    // What the status shows after the sync: its new record, read once with the documents.
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.script('daemon_activity', [{ value: [newRecord, ...(options.activity ?? [])] }]);
    await act(opened);
    await readmeShown(opened);
    await until(async () => (await opened.calls('daemon_activity')).length === 2, 'status read after the sync');
    // The poll that follows finds the same record: nothing to read.
    await opened.advance(3000);
    await until(async () => (await opened.calls('daemon_activity')).length === 3, 'next poll');
    await settle(opened.page);
    expect(await opened.calls('project_documents')).toHaveLength(2);
  });

  test('a new sync record of the project in the polled activity reads them once; another project\'s record does not', async () => {
    const opened = await openWithPanel({ activity: [firstRecord] });
    await opened.script('daemon_activity', [{ value: [record('other', { workspaceId: 'p2' }), firstRecord] }]);
    await opened.advance(3000);
    await until(async () => (await opened.calls('daemon_activity')).length === 2, 'poll with another project\'s record');
    await settle(opened.page);
    expect(await opened.calls('project_documents')).toHaveLength(1);

    await opened.script('daemon_activity', [{ value: [newRecord, record('other', { workspaceId: 'p2' }), firstRecord] }]);
    await opened.advance(3000);
    await readmeShown(opened);
    await opened.advance(3000);
    await until(async () => (await opened.calls('daemon_activity')).length === 4, 'poll with the same record');
    await settle(opened.page);
    expect(await opened.calls('project_documents')).toHaveLength(2);
  });

  test('a sync while the readme is edited leaves the text alone and is read once the editor closes', async () => {
    const opened = await openWithPanel({ activity: [firstRecord] });
    await body(opened).getByRole('button', { name: '创建 README' }).click();
    await opened.page.getByLabel('README.md', { exact: true }).fill('typing…');
    await opened.script('daemon_activity', [{ value: [newRecord, firstRecord] }]);
    await opened.advance(3000);
    await until(async () => (await opened.calls('daemon_activity')).length === 2, 'poll with the new record');
    await settle(opened.page);
    expect(await opened.page.getByLabel('README.md', { exact: true }).inputValue()).toBe('typing…');
    expect(await opened.calls('project_documents')).toHaveLength(1);
    await body(opened).getByRole('button', { name: '取消' }).click();
    await readmeShown(opened);
    expect(await opened.calls('project_documents')).toHaveLength(2);
  });
});

test('documents that arrive for the previous project are dropped; the switch closes the panel', async () => {
  const opened = await openDashboard({
    project_documents: [{ hold: 'p1-documents' }, { value: projectDocuments({ readme: '# notes\n\n研究笔记的说明。\n' }, 'notes') }],
    select_project: [{ value: notesStatus }],
  });
  await summary(opened).getByText('正在读取项目资料…').waitFor();
  await opened.page.getByRole('button', { name: /^研究笔记，/ }).click();
  await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
  await summary(opened).getByText('研究笔记的说明。').waitFor();
  await opened.release('p1-documents', { value: synced });
  await settle(opened.page);
  expect(await summary(opened).textContent()).toBe('研究笔记的说明。');
  expect((await opened.calls('project_documents')).map((c) => c.args)).toEqual([{ workspaceId: 'p1' }, { workspaceId: 'p2' }]);

  await panelButton(opened).click();
  await opened.script('select_project', [{ value: configured }]);
  await opened.script('project_documents', [{ value: synced }]);
  await opened.page.getByRole('button', { name: /^年度计划，/ }).click();
  await summary(opened).getByText('团队的年度计划。').waitFor();
  expect(await body(opened).count()).toBe(0);
});

test('removing the selected project closes the panel and the browser and reads the documents of the one left', async () => {
  const onlyNotes = configuredStatus({ workspaceId: 'p2', repositoryFullName: 'lab/notes', repositoryId: 21 }, [notesProject]);
  const opened = await openDashboard({
    project_documents: [{ value: synced }, { value: projectDocuments({ readme: '# notes\n\n研究笔记的说明。\n' }, 'notes') }],
    remove_project: [{ value: onlyNotes }],
    cloud_tree: [{ value: { branch: 'main', revision: 'e'.repeat(40), entries: [] } }],
  });
  await summary(opened).getByText('团队的年度计划。').waitFor();
  await panelButton(opened).click();
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.locator('#cloud-browser').getByText('这个目录暂无文件').waitFor();
  opened.page.once('dialog', (dialog) => void dialog.accept());
  await opened.page.getByRole('button', { name: /^年度计划，/ }).click({ button: 'right' });
  await opened.page.getByRole('menuitem', { name: '从列表移除' }).click();
  await summary(opened).getByText('研究笔记的说明。').waitFor();
  expect(await body(opened).count()).toBe(0);
  expect(await opened.page.locator('#cloud-browser').count()).toBe(0);
  expect((await opened.calls('project_documents')).map((c) => c.args)).toEqual([{ workspaceId: 'p1' }, { workspaceId: 'p2' }]);
});
