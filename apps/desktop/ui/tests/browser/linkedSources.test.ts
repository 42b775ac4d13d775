// The linked sources: the list, the editor's rules, choosing a folder, saving a new and an
// edited source, removing and opening.

import type { Dialog } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, settle, until, type Opened, type Script } from './harness';
import { dashboardScript, openDashboard, setupStatusOf } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const orders = {
  id: 'src-1',
  kind: 'git_repository',
  name: '订单服务',
  url: 'https://github.com/team/orders',
  localRoot: '/home/u/code/orders',
  role: '后端服务与架构文档',
};
const notice = { id: 'src-2', kind: 'feishu_document', name: '客户群公告', url: 'https://example.feishu.cn/docx/abc', localRoot: null, role: null };
const drawings = { id: 'src-3', kind: 'local_directory', name: '图纸', url: null, localRoot: '/home/u/drawings', role: null };

function openSources(linkedSources: unknown[], extra: Script = {}): Promise<Opened> {
  return openDashboard(suite, dashboardScript({ setup: { linkedSources }, extra }));
}

const section = (opened: Opened) => opened.page.locator('.linked-sources');
const editor = (opened: Opened) => opened.page.locator('.linked-source-editor');
const saveButton = (opened: Opened) => editor(opened).getByRole('button', { name: '保存关联源' });

test('the rows: name, kind, local binding, the line and its tooltip, the three buttons', async () => {
  const opened = await openSources([orders, notice, drawings], { open_linked_source: [{ error: 'source_unavailable' }, { value: null }] });
  const rows = section(opened).locator('.linked-source-row');
  expect(await rows.count()).toBe(3);
  expect(await rows.locator('.linked-source-copy > span:first-child').allInnerTexts()).toEqual([
    expect.stringMatching(/^订单服务\s*Git 仓库\s*本机已绑定$/),
    expect.stringMatching(/^客户群公告\s*飞书文档$/),
    expect.stringMatching(/^图纸\s*本地目录\s*本机已绑定$/),
  ]);
  const lines = rows.locator('.linked-source-line');
  expect(await lines.allTextContents()).toEqual(['后端服务与架构文档', 'https://example.feishu.cn/docx/abc', '本机参考目录']);
  expect(await lines.evaluateAll((all) => all.map((line) => line.getAttribute('title')))).toEqual([
    'https://github.com/team/orders',
    'https://example.feishu.cn/docx/abc',
    '仅本机可用',
  ]);
  expect(await opened.page.getByRole('button', { name: '打开关联源 订单服务' }).getAttribute('title')).toBe('打开本机绑定');
  expect(await opened.page.getByRole('button', { name: '打开关联源 客户群公告' }).getAttribute('title')).toBe('打开链接');
  expect(await opened.page.getByRole('button', { name: '移除关联源 图纸' }).getAttribute('title')).toBe('移除关联，不删除原内容');
  expect(await opened.page.locator('.linked-source-empty').count()).toBe(0);

  await opened.page.getByRole('button', { name: '打开关联源 客户群公告' }).click();
  await section(opened).getByText('这个关联源当前不可访问。请检查本地目录、链接或访问权限。').waitFor();
  await opened.page.getByRole('button', { name: '打开关联源 客户群公告' }).click();
  await until(async () => (await section(opened).locator('.linked-source-error').count()) === 0, 'error cleared');
  expect((await opened.calls('open_linked_source'))[0].args).toEqual({ workspaceId: 'p1', sourceId: 'src-2' });
});

describe('the editor', () => {
  test('an http address keeps save disabled; one with a user name is silently not sent', async () => {
    const opened = await openSources([], { save_linked_source: [{ value: setupStatusOf() }] });
    await section(opened).getByRole('button', { name: /添加第一个关联源/ }).click();
    await editor(opened).waitFor();
    expect(await editor(opened).getAttribute('aria-label')).toBe('添加关联源');
    expect(await section(opened).getByRole('button', { name: '＋ 添加' }).isDisabled()).toBe(true);
    expect(await section(opened).locator('.linked-source-empty').count()).toBe(0);
    expect(await editor(opened).locator('select option').allTextContents()).toEqual(['Git 仓库', '飞书文档', '网站', '本地目录', '其他']);
    expect(await editor(opened).locator('select').inputValue()).toBe('git_repository');
    expect(await saveButton(opened).isDisabled()).toBe(true);

    await editor(opened).getByLabel('名称').fill('订单服务');
    expect(await saveButton(opened).isDisabled()).toBe(true);
    await editor(opened).getByLabel(/网页地址/).fill('http://github.com/team/orders');
    expect(await saveButton(opened).isDisabled()).toBe(true);
    await editor(opened).getByLabel(/网页地址/).fill(' https://me@github.com/team/orders ');
    expect(await saveButton(opened).isDisabled()).toBe(false);
    await saveButton(opened).click();
    await settle(opened.page);
    expect(await opened.calls('save_linked_source')).toHaveLength(0);
    expect(await section(opened).locator('.linked-source-error').count()).toBe(0);
    await editor(opened).waitFor();

    await editor(opened).getByRole('button', { name: '取消' }).click();
    await until(async () => (await editor(opened).count()) === 0, 'closed');
    await section(opened).getByRole('button', { name: /添加第一个关联源/ }).waitFor();
  });

  test('a chosen folder fills a blank name and is enough to save a new source', async () => {
    const saved = setupStatusOf({ linkedSources: [{ ...drawings, id: 'src-1', name: '图纸' }] });
    const opened = await openSources([], {
      choose_linked_source_folder: [
        { value: null },
        { error: 'folder_selection_rejected' },
        { value: { path: '/home/u/ref/图纸', empty: false } },
        { value: { path: '/home/u/ref/other', empty: true } },
      ],
      save_linked_source: [{ hold: 'save' }],
    });
    await section(opened).getByRole('button', { name: '＋ 添加' }).click();
    const choose = editor(opened).getByRole('button', { name: '选择目录' });
    await choose.click();
    await settle(opened.page);
    expect(await editor(opened).getByLabel('名称').inputValue()).toBe('');
    await choose.click();
    await section(opened).getByText('无法使用这个目录。请选择项目同步目录之外的普通文件夹或 Git 工作区。').waitFor();
    await choose.click();
    await editor(opened).getByRole('button', { name: '更换目录' }).waitFor();
    expect(await editor(opened).getByLabel('名称').inputValue()).toBe('图纸');
    expect(await editor(opened).locator('.linked-folder-path').getAttribute('title')).toBe('/home/u/ref/图纸');
    expect(await section(opened).locator('.linked-source-error').count()).toBe(0);
    // A name already given is kept.
    await editor(opened).getByRole('button', { name: '更换目录' }).click();
    await editor(opened).getByText('/home/u/ref/other').waitFor();
    expect(await editor(opened).getByLabel('名称').inputValue()).toBe('图纸');

    await editor(opened).locator('select').selectOption('local_directory');
    await editor(opened).getByLabel(/用途/).fill('   ');
    await saveButton(opened).click();
    await editor(opened).getByRole('button', { name: '保存中…' }).waitFor();
    expect(await editor(opened).getByRole('button', { name: '取消' }).isDisabled()).toBe(true);
    const [call] = await opened.calls('save_linked_source');
    expect(call.args).toEqual({
      workspaceId: 'p1',
      kind: 'local_directory',
      name: '图纸',
      url: null,
      localRoot: '/home/u/ref/other',
      role: null,
    });
    await opened.release('save', { value: saved });
    await until(async () => (await editor(opened).count()) === 0, 'closed');
    expect(await section(opened).locator('.linked-source-row').count()).toBe(1);
  });

  test('an edited source is sent with its id; the failure texts keep the input', async () => {
    const opened = await openSources([orders], {
      save_linked_source: [{ error: 'sync_in_progress' }, { error: 'linked_source_invalid' }, { value: setupStatusOf({ linkedSources: [orders] }) }],
    });
    await opened.page.getByRole('button', { name: '编辑关联源 订单服务' }).click();
    expect(await editor(opened).getAttribute('aria-label')).toBe('编辑关联源');
    expect(await editor(opened).getByLabel('名称').inputValue()).toBe('订单服务');
    expect(await editor(opened).getByLabel(/网页地址/).inputValue()).toBe('https://github.com/team/orders');
    expect(await editor(opened).getByLabel(/用途/).inputValue()).toBe('后端服务与架构文档');
    await editor(opened).getByText('/home/u/code/orders').waitFor();
    await editor(opened).getByLabel('名称').fill(' 订单服务（新） ');
    await saveButton(opened).click();
    await section(opened).getByText('当前正在同步，请稍后再保存。').waitFor();
    await saveButton(opened).click();
    await section(opened).getByText('无法保存关联源。请检查名称、HTTPS 链接和本地目录后重试。').waitFor();
    expect(await editor(opened).getByLabel('名称').inputValue()).toBe(' 订单服务（新） ');
    await saveButton(opened).click();
    await until(async () => (await editor(opened).count()) === 0, 'closed');
    expect((await opened.calls('save_linked_source')).map((call) => call.args)).toEqual(
      Array(3).fill({
        workspaceId: 'p1',
        sourceId: 'src-1',
        kind: 'git_repository',
        name: '订单服务（新）',
        url: 'https://github.com/team/orders',
        localRoot: '/home/u/code/orders',
        role: '后端服务与架构文档',
      }),
    );
  });
});

test('removing asks first, then removes; a failure shows its text', async () => {
  const opened = await openSources([orders, notice], {
    remove_linked_source: [{ error: 'sync_in_progress' }, { value: setupStatusOf({ linkedSources: [notice] }) }],
  });
  const questions: string[] = [];
  let accept = false;
  opened.page.on('dialog', (dialog: Dialog) => {
    questions.push(dialog.message());
    void (accept ? dialog.accept() : dialog.dismiss());
  });
  const remove = opened.page.getByRole('button', { name: '移除关联源 订单服务' });
  await remove.click();
  await until(() => questions.length === 1, 'question');
  expect(questions[0]).toBe('移除关联源“订单服务”？不会删除原仓库、文档或本地目录。');
  await settle(opened.page);
  expect(await opened.calls('remove_linked_source')).toHaveLength(0);

  accept = true;
  await remove.click();
  await section(opened).getByText('暂时无法移除关联源，请稍后重试。').waitFor();
  await remove.click();
  await until(async () => (await section(opened).locator('.linked-source-row').count()) === 1, 'removed');
  expect(await section(opened).locator('.linked-source-error').count()).toBe(0);
  expect((await opened.calls('remove_linked_source')).map((call) => call.args)).toEqual(
    Array(2).fill({ workspaceId: 'p1', sourceId: 'src-1' }),
  );
});

test('the save and removal notices show inside the open documents panel', async () => {
  const opened = await openSources([orders], {
    save_linked_source: [{ value: setupStatusOf({ linkedSources: [orders, notice] }) }],
    remove_linked_source: [{ value: setupStatusOf({ linkedSources: [notice] }) }],
  });
  const { page } = opened;
  page.on('dialog', (dialog: Dialog) => void dialog.accept());
  await page.getByRole('button', { name: '预览项目资料' }).click();
  const line = page.locator('.project-document-panel .project-document-notice');
  await section(opened).getByRole('button', { name: '＋ 添加' }).click();
  await editor(opened).getByLabel('名称').fill('客户群公告');
  await editor(opened).getByLabel(/网页地址/).fill('https://example.feishu.cn/docx/abc');
  await saveButton(opened).click();
  await line.getByText('关联源已保存；下一次同步会更新 PROJECT.yaml 和上下文索引。').waitFor();
  await page.getByRole('button', { name: '移除关联源 订单服务' }).click();
  await line.getByText('关联源已移除；原始内容未被删除。下一次同步会更新项目清单。').waitFor();
});

test('the form counts characters, not bytes: 41 Chinese characters are sent and the refusal keeps the input', async () => {
  const opened = await openSources([], { save_linked_source: [{ error: 'linked_source_name_invalid' }] });
  const name = '订'.repeat(41);
  await section(opened).getByRole('button', { name: '＋ 添加' }).click();
  expect(await editor(opened).getByLabel('名称').getAttribute('maxlength')).toBe('120');
  await editor(opened).getByLabel('名称').fill(name);
  await editor(opened).getByLabel(/网页地址/).fill('https://example.com/wiki');
  await saveButton(opened).click();
  await section(opened).getByText('无法保存关联源。请检查名称、HTTPS 链接和本地目录后重试。').waitFor();
  expect((await opened.calls('save_linked_source')).map((call) => call.args.name)).toEqual([name]);
  expect(await editor(opened).getByLabel('名称').inputValue()).toBe(name);
});
