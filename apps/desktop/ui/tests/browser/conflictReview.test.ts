// The conflict review: its counts and groups, one-sided against two-sided changes, applying
// with its failures, a record that lists only part of its changes, and opening the local
// version and the kept copies.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, settle, statusView, until, type Opened, type Script } from './harness';
import { dashboardScript, evidence, openDashboard, record, stagedRecord } from './records';
import { cloudFile, fileEntry, folderEntry, officeContent, revision, tree } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const clipboard = 'plugin:clipboard-manager|write_text';
const staged = [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }];

const oneSided = [
  evidence({ path: 'project-files/合同/框架协议.docx', operation: 'deleted', origin: 'local', fileFormat: 'docx' }),
  evidence({ path: 'project-files/报价.xlsx', operation: 'modified', origin: 'github', fileFormat: 'xlsx', location: 'Sheet1!B4', before: '120', after: '135' }),
  evidence({ path: 'project-files/报价.xlsx', operation: 'modified', origin: 'github', fileFormat: 'xlsx', location: 'Sheet1!C4' }),
  evidence({ path: 'project-knowledge/决策.md', mappingId: 'm2', area: '项目知识', operation: 'added', origin: 'local', after: '# 决策' }),
];

async function openReview(activity: unknown[], extra: Script = {}): Promise<Opened> {
  const opened = await openDashboard(suite, dashboardScript({ workspaces: staged, activity, extra }));
  await opened.page.locator('.activity-attention').getByRole('button', { name: '处理同步' }).click();
  await opened.page.getByRole('heading', { name: '核对本地与 GitHub 差异' }).waitFor();
  return opened;
}

const review = (opened: Opened) => opened.page.locator('#conflict-resolution');
const applyButton = (opened: Opened) => review(opened).getByRole('button', { name: '采用已识别的新版本' });
const recheckButton = (opened: Opened) => review(opened).getByRole('button', { name: '整理完成，重新检查' });

describe('what the review shows', () => {
  test('counts, coverage, impact and the groups with their details, the first one open', async () => {
    const opened = await openReview([
      stagedRecord(oneSided, {
        evidenceTotal: 4,
        coverage: { totalFiles: 3, contentReviewed: 2, metadataOnly: 1, unsupported: 1, truncated: false, note: '' },
        businessImpact: '报价调整。',
        risk: '合同被删除。',
      }),
    ]);
    const panel = review(opened);
    await panel.getByText('3 个文件状态不一致').waitFor();
    await panel.getByText('Kestravon 已识别 4 处差异，并标明变化来自本地、GitHub 或两端。').waitFor();
    expect(await panel.getByLabel('差异检查覆盖范围').locator('span').allTextContents()).toEqual([
      '内容已读 2',
      '仅属性 1',
      '暂不支持 1',
    ]);
    expect(await panel.locator('.conflict-impact').innerText()).toMatch(/业务\s*报价调整。\s*风险\s*合同被删除。/);

    const files = panel.getByLabel('按文件核对 GitHub 变化').locator('.conflict-file');
    expect(await files.locator('.conflict-operation').allTextContents()).toEqual(['GitHub 修改', '本地新增', '本地删除待确认']);
    expect(await files.locator('.conflict-operation').evaluateAll((tags) => tags.map((tag) => tag.className))).toEqual([
      'conflict-operation modified',
      'conflict-operation added',
      'conflict-operation deleted',
    ]);
    expect(await files.evaluateAll((entries) => entries.map((entry) => (entry as HTMLDetailsElement).open))).toEqual([true, false, false]);
    const first = files.first();
    expect(await first.locator('.conflict-file-name').innerText()).toMatch(/报价\.xlsx\s*项目资料 · project-files/);
    expect(await first.locator('.conflict-evidence-count').textContent()).toBe('2 处');
    await first.getByText('GitHub有 2 处可核对变化，Kestravon 尚未自动选边。').waitFor();
    expect(await first.locator('.conflict-file-details li').allInnerTexts()).toEqual([
      expect.stringMatching(/Sheet1!B4\s*120 → 135/),
      expect.stringMatching(/Sheet1!C4\s*文件内容或属性发生变化/),
    ]);

    // A local addition offers the local version; a local deletion only GitHub's, which
    // the cloud browser shows.
    await files.nth(1).locator('summary').click();
    await files.nth(1).getByRole('button', { name: '打开本地版本' }).waitFor();
    await files.nth(2).locator('summary').click();
    await files.nth(2).getByText('本地已删除这个文件，另一端内容仍被安全保留。').waitFor();
    expect(await files.nth(2).getByRole('button', { name: '打开本地版本' }).count()).toBe(0);

    await panel.getByText('这些文件都只在一边发生过变化，可以直接采用已识别的新版本；删除也会保留在 Git 版本历史中。').waitFor();
    await applyButton(opened).waitFor();
    expect(await recheckButton(opened).count()).toBe(0);
  });

  test('with the staged code but no record: no files, no differences, the re-check and no apply', async () => {
    const opened = await openReview([]);
    const panel = review(opened);
    await panel.getByText('0 个文件状态不一致').waitFor();
    await panel.getByText('Kestravon 已识别 0 处差异，并标明变化来自本地、GitHub 或两端。').waitFor();
    await panel.getByText('本次记录没有可展示的逐文件证据，可在 Finder 查看 Kestravon 安全保留的待核对副本。').waitFor();
    await panel.getByText('存在同一文件两端都修改的情况，无法可靠判断谁更新。请先预览两个版本并整理要保留的内容。').waitFor();
    await recheckButton(opened).waitFor();
    expect(await applyButton(opened).count()).toBe(0);
    expect(await panel.locator('.conflict-coverage').count()).toBe(0);
  });

  test.each([
    ['origin "both"', [...oneSided, evidence({ path: 'project-files/报价.xlsx', origin: 'local' })]],
    ['an item without an origin', [...oneSided, evidence({ path: 'project-files/旧.md', origin: null })]],
  ])('a group of %s replaces the apply button with the re-check', async (_, items) => {
    const opened = await openReview([stagedRecord(items)]);
    await recheckButton(opened).waitFor();
    expect(await applyButton(opened).count()).toBe(0);
    await review(opened).getByText('存在同一文件两端都修改的情况，无法可靠判断谁更新。请先预览两个版本并整理要保留的内容。').waitFor();
  });

  test.each([
    ['a truncated review', { coverage: { totalFiles: 60, contentReviewed: 12, metadataOnly: 48, unsupported: 0, truncated: true, note: '' } }],
    ['more changes counted than listed', { evidenceTotal: 30 }],
  ])('%s offers no apply, only the re-check and the partial-list line', async (_, fields) => {
    const opened = await openReview([stagedRecord(oneSided, fields)]);
    await review(opened)
      .getByText('本次差异较多，这里只列出了部分文件。请先查看保留副本核对全部变化，再重新检查。')
      .waitFor();
    await recheckButton(opened).waitFor();
    expect(await applyButton(opened).count()).toBe(0);
  });

  test('the review stays open while staged, closes with its button and ends with a newer sync record', async () => {
    const opened = await openReview([stagedRecord(oneSided)]);
    await review(opened).getByRole('button', { name: '关闭同步处理' }).click();
    await until(async () => (await review(opened).count()) === 0, 'closed');
    await opened.page.locator('.activity-attention').getByRole('button', { name: '处理同步' }).click();
    await review(opened).waitFor();
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.script('daemon_activity', [{ value: [record('sync-new', { occurredAt: Date.now() }), stagedRecord(oneSided)] }]);
    await opened.advance(3000);
    await until(async () => (await review(opened).count()) === 0, 'review gone');
    expect(await opened.page.locator('.activity-attention').count()).toBe(0);
  });
});

describe('applying', () => {
  test('applies, then closes the review and reads the status', async () => {
    const opened = await openReview([stagedRecord(oneSided)], { resolve_detected_changes: [{ hold: 'resolve' }] });
    await applyButton(opened).click();
    const applying = review(opened).getByRole('button', { name: '正在应用…' });
    await applying.waitFor();
    expect(await applying.isDisabled()).toBe(true);
    expect((await opened.calls('resolve_detected_changes'))[0].args).toEqual({ workspaceId: 'p1' });
    await opened.script('daemon_status', [{ value: statusView([{ id: 'p1', state: 'verified' }]) }]);
    await opened.script('daemon_activity', [{ value: [record('sync-done', { occurredAt: Date.now() }), stagedRecord(oneSided)] }]);
    await opened.release('resolve', { value: 'abc' });
    await until(async () => (await review(opened).count()) === 0, 'closed');
    await settle(opened.page);
    expect(await opened.page.locator('.activity-attention').count()).toBe(0);
  });

  test('"sync_both_changed_requires_choice" keeps the review open with its text and the apply button', async () => {
    const opened = await openReview([stagedRecord(oneSided)], {
      resolve_detected_changes: [{ error: 'sync_both_changed_requires_choice' }],
    });
    const reads = (await opened.calls('daemon_activity')).length;
    await applyButton(opened).click();
    await review(opened).getByText('重新检查时发现两端都修改过同一文件。请分别预览后决定保留版本。').waitFor();
    await until(async () => (await opened.calls('daemon_activity')).length === reads + 1, 'status read');
    await applyButton(opened).waitFor();
    expect(await applyButton(opened).isDisabled()).toBe(false);
  });

  test('"sync_git_transport_failed" turns the main action into "重新连接 GitHub"', async () => {
    const opened = await openReview([stagedRecord(oneSided)], {
      resolve_detected_changes: [{ error: 'sync_git_transport_failed' }],
      [clipboard]: [{ value: null }],
    });
    await applyButton(opened).click();
    await review(opened)
      .getByText('GitHub 账号已连接，但仓库授权无法用于文件同步。请重新连接 GitHub 后再应用；待核对文件仍安全保留。')
      .waitFor();
    await review(opened).getByRole('button', { name: '重新连接 GitHub' }).waitFor();
    expect(await applyButton(opened).count()).toBe(0);
    // The failure names the code in the troubleshooting prompt.
    await review(opened).getByRole('button', { name: '复制给 Agent' }).click();
    await review(opened).getByRole('button', { name: '✓ 已复制' }).waitFor();
    const prompt = String((await opened.calls(clipboard))[0].args.text);
    expect(prompt).toContain('当前错误码："sync_git_transport_failed"');
    expect(prompt).toContain('- GitHub 修改："project-files/报价.xlsx"');
  });

  test('another failure shows its text with the code', async () => {
    const opened = await openReview([stagedRecord(oneSided)], { resolve_detected_changes: [{ error: 'Error: sync_odd_state' }] });
    await applyButton(opened).click();
    await review(opened).getByText('暂时无法应用新版本（sync_odd_state）。Kestravon 没有覆盖任何文件。').waitFor();
  });
});

describe('opening versions and copies', () => {
  test('the local version: opened, missing and failing', async () => {
    const opened = await openReview([stagedRecord(oneSided)], {
      open_local_cloud_file: [{ hold: 'open' }, { value: false }, { error: 'cloud_local_file_open_failed' }],
    });
    const entry = review(opened).locator('.conflict-file').nth(1);
    await entry.locator('summary').click();
    const open = entry.getByRole('button', { name: '打开本地版本' });
    await open.click();
    await entry.getByRole('button', { name: '正在打开…' }).waitFor();
    expect(await review(opened).locator('.conflict-preview-button').evaluateAll((buttons) => buttons.every((b) => (b as HTMLButtonElement).disabled))).toBe(true);
    await opened.release('open', { value: true });
    await open.waitFor();
    expect(await review(opened).locator('.conflict-resolution-error').count()).toBe(0);
    await open.click();
    await review(opened).getByText('本地这一版本已经不存在，可查看 GitHub 或 Kestravon 保留副本。').waitFor();
    await open.click();
    await review(opened).getByText('暂时无法打开本地文件，请确认对应目录在线。').waitFor();
    expect((await opened.calls('open_local_cloud_file')).map((call) => call.args)).toEqual(
      Array(3).fill({ path: 'project-knowledge/决策.md', workspaceId: 'p1' }),
    );
  });

  test('the GitHub version opens in the cloud browser; a file gone from GitHub and an unread listing are told apart', async () => {
    const quote = fileEntry('project-files/报价.xlsx', 4096);
    const opened = await openReview([stagedRecord(oneSided)], {
      cloud_tree: [{ hold: 'tree' }],
      cloud_file: [{ value: cloudFile(quote, 'office', officeContent('excel', [{ title: 'Sheet1', rows: [['单价', '135']] }])) }],
    });
    const files = review(opened).locator('.conflict-file');
    const preview = files.first().getByRole('button', { name: '预览 GitHub 版本' });
    await preview.click();
    await files.first().getByRole('button', { name: '正在读取…' }).waitFor();
    await opened.page.locator('#cloud-browser').waitFor();
    await opened.release('tree', { value: tree([folderEntry('project-files'), quote]) });
    await preview.waitFor();
    const browser = opened.page.locator('#cloud-browser');
    await browser.locator('.cloud-office-preview').getByText('135').waitFor();
    expect(await browser.locator('.cloud-file-list .selected').innerText()).toContain('报价.xlsx');
    expect(await review(opened).locator('.conflict-resolution-error').count()).toBe(0);
    expect((await opened.calls('cloud_file')).map((call) => call.args)).toEqual([
      { path: 'project-files/报价.xlsx', revision, workspaceId: 'p1' },
    ]);

    // The deleted contract is not in the listing any more: the listing is not read again.
    await files.nth(2).locator('summary').click();
    await files.nth(2).getByRole('button', { name: '预览 GitHub 版本' }).click();
    await review(opened).getByText('GitHub 当前版本已经不存在，可查看本地文件或 Kestravon 保留副本。').waitFor();
    expect(await opened.calls('cloud_tree')).toHaveLength(1);

    const offline = await openReview([stagedRecord(oneSided)], { cloud_tree: [{ error: 'network_unavailable' }] });
    await review(offline).locator('.conflict-file').first().getByRole('button', { name: '预览 GitHub 版本' }).click();
    await review(offline).getByText('暂时无法读取 GitHub 文件，请检查网络后重试。').waitFor();
    expect(await review(offline).getByText('GitHub 当前版本已经不存在', { exact: false }).count()).toBe(0);

    // The browser opened just before: the preview waits for that listing instead of a second.
    const early = await openReview([stagedRecord(oneSided)], {
      cloud_tree: [{ hold: 'tree' }],
      cloud_file: [{ value: cloudFile(quote, 'office', officeContent('excel', [{ title: 'Sheet1', rows: [['单价', '135']] }])) }],
    });
    await early.page.getByRole('button', { name: '浏览云端文件' }).click();
    await review(early).locator('.conflict-file').first().getByRole('button', { name: '预览 GitHub 版本' }).click();
    await early.release('tree', { value: tree([folderEntry('project-files'), quote]) });
    await early.page.locator('#cloud-browser .cloud-office-preview').getByText('135').waitFor();
    expect(await review(early).locator('.conflict-resolution-error').count()).toBe(0);
    expect(await early.calls('cloud_tree')).toHaveLength(1);
  });

  test('the kept copies open in the file manager; a failure shows its text', async () => {
    const opened = await openReview([stagedRecord(oneSided)], { open_staged_incoming: [{ value: null }, { error: 'open_failed' }] });
    const button = review(opened).getByRole('button', { name: '在 Finder 查看保留副本' });
    await button.click();
    await button.click();
    await review(opened).getByText('暂时无法打开 GitHub 待核对文件，请稍后重试。').waitFor();
    expect((await opened.calls('open_staged_incoming')).map((call) => call.args)).toEqual([{ workspaceId: 'p1' }, { workspaceId: 'p1' }]);
  });
});
