// The activity section: the selected project's records, the tabs with their counts, paging
// by 24, a record's card and evidence, and the empty states.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, startTime, until } from './harness';
import { dashboardScript, evidence, openDashboard, record } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const thirty = Array.from({ length: 30 }, (_, index) =>
  record(`sync-${index}`, { title: `记录 ${index}`, importance: index % 10 === 0 ? 'important' : 'routine' }),
);

describe('the list', () => {
  test('30 records show 24 and "显示更多（还有 6 条）"; one click shows all', async () => {
    const { page } = await openDashboard(suite, dashboardScript({ activity: thirty }));
    const items = page.getByLabel('最近同步记录').locator(':scope > li');
    await until(async () => (await items.count()) === 24, '24 records');
    await page.getByRole('button', { name: '显示更多（还有 6 条）' }).click();
    await until(async () => (await items.count()) === 30, 'all records');
    expect(await page.locator('.activity-load-more').count()).toBe(0);
  });

  test('only the selected project\'s records count; the tabs filter and reset paging and evidence', async () => {
    const feed = [
      record('other', { workspaceId: 'p2', title: '别的项目', importance: 'important' }),
      record('both', {
        title: '价格调整',
        importance: 'important',
        knowledgeStatus: 'suggested',
        evidence: [evidence({ path: 'project-files/报价.xlsx' })],
        evidenceTotal: 1,
      }),
      ...thirty,
    ];
    const { page } = await openDashboard(suite, dashboardScript({ activity: feed }));
    const tabs = page.getByRole('tablist', { name: '项目记录类型' }).getByRole('tab');
    await until(async () => (await tabs.allInnerTexts()).join('|') === '最近动态\n31|重要变化\n4|知识沉淀\n1', 'counts');
    expect(await page.getByText('别的项目').count()).toBe(0);

    await page.getByRole('button', { name: '显示更多（还有 7 条）' }).click();
    await page.getByRole('button', { name: /查看变更证据/ }).click();
    await page.getByRole('button', { name: /收起变更证据/ }).waitFor();

    await tabs.nth(1).click();
    expect(await tabs.nth(1).getAttribute('aria-selected')).toBe('true');
    expect(await tabs.nth(1).getAttribute('class')).toBe('active');
    const important = page.getByLabel('重要变化记录').locator(':scope > li');
    await until(async () => (await important.count()) === 4, 'important records');
    // Marked important and suggested, the record carries only the suggestion badge.
    const first = important.first();
    expect(await first.locator('.review-badge').allTextContents()).toEqual(['建议沉淀']);
    expect(await first.getAttribute('class')).toBe('important-change');
    // The tab collapsed the evidence.
    await first.getByRole('button', { name: '查看变更证据 · 1 处' }).waitFor();

    await tabs.nth(2).click();
    const knowledge = page.getByLabel('知识沉淀记录').locator(':scope > li');
    await until(async () => (await knowledge.count()) === 1, 'knowledge records');
    await tabs.nth(0).click();
    await until(async () => (await page.getByLabel('最近同步记录').locator(':scope > li').count()) === 24, 'paging reset');
  });
});

describe('a record', () => {
  test('its card, badges, impact, evidence and footer', async () => {
    const items = [
      evidence({ path: 'project-files/报价.xlsx', fileFormat: 'xlsx', location: 'Sheet1!B4', before: '单价 120', after: '单价 135' }),
      evidence({ path: 'project-files/人事/薪酬.xlsx', fileFormat: 'stl', redacted: true, before: '[敏感内容已隐藏]', after: '[敏感内容已隐藏]' }),
      evidence({ path: 'project-files/新/b.md', operation: 'renamed', previousPath: 'project-files/旧/b.md', fileFormat: 'knowledge_map' }),
      evidence({ path: 'project-files/c', fileFormat: null, after: '只有新内容' }),
    ];
    const { page } = await openDashboard(
      suite,
      dashboardScript({
        activity: [
          record('sync-rich', {
            title: '',
            kind: 'sync_completed',
            summary: '',
            importance: 'knowledge_candidate',
            generatedBy: 'rules_v2',
            commitId: '3f9c2a7e5b1d4c6a8e0f2b4d6a8c0e2f4a6b8c0d',
            occurredAt: Date.UTC(2026, 0, 5, 8, 30),
            businessCategories: ['定价财务', '客户交付'],
            businessImpact: '报价上调。',
            risk: '需通知客户。',
            sensitivity: 'restricted',
            evidence: items,
            evidenceTotal: 40,
            coverage: { totalFiles: 40, contentReviewed: 12, metadataOnly: 28, unsupported: 0, truncated: true, note: '已读取 12 个文件。' },
          }),
          record('sync-bare', { kind: 'sync_checked', occurredAt: 0, generatedBy: 'rules_v1' }),
          record('sync-odd', { kind: 'mystery', occurredAt: startTime, generatedBy: 'system' }),
        ],
      }),
    );
    const list = page.getByLabel('最近同步记录').locator(':scope > li');
    const rich = list.first();
    expect(await rich.getAttribute('class')).toBe('knowledge-candidate');
    const card = rich.getByRole('article', { name: '文件已安全同步' });
    await card.getByText('本次变化已记录在 Git 历史中。').waitFor();
    expect(await card.locator('.review-badge').allTextContents()).toEqual(['敏感']);
    await card.getByText('涉及 定价财务、客户交付').waitFor();
    expect(await card.locator('.review-impact dt').allTextContents()).toEqual(['业务', '风险']);
    expect(await card.locator('footer').innerText()).toMatch(/1\/5 08:30\s*Git 3f9c2a7\s*本地证据审阅/);
    expect(await card.locator('footer code').getAttribute('title')).toBe('3f9c2a7e5b1d4c6a8e0f2b4d6a8c0e2f4a6b8c0d');

    const toggle = card.getByRole('button', { name: '查看变更证据 · 40 处' });
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    await toggle.click();
    const entries = card.locator('.review-evidence li');
    expect(await entries.locator(".evidence-heading").allTextContents()).toEqual([
      expect.stringMatching(/^修改\s*Excel\s*project-files\/报价\.xlsx$/),
      expect.stringMatching(/^修改\s*文件\s*project-files\/人事\/薪酬\.xlsx$/),
      expect.stringMatching(/^移动\s*知识图谱\s*project-files\/新\/b\.md$/),
      expect.stringMatching(/^修改\s*未知格式\s*project-files\/c$/),
    ]);
    await entries.nth(0).getByText('Sheet1!B4').waitFor();
    expect(await entries.nth(0).locator('.evidence-values').innerText()).toMatch(/原内容\s*单价 120\s*新内容\s*单价 135/);
    expect(await entries.nth(1).locator('.evidence-values').getAttribute('class')).toBe('evidence-values redacted');
    await entries.nth(2).getByText('原位置：project-files/旧/b.md').waitFor();
    expect(await entries.nth(2).locator('.evidence-values').count()).toBe(0);
    expect(await entries.nth(3).locator('.evidence-values').innerText()).toMatch(/原内容\s*—\s*新内容\s*只有新内容/);
    await card.getByText('已读取 12 个文件。 证据较多，仅显示摘要。').waitFor();
    await card.getByRole('button', { name: '收起变更证据 · 40 处' }).click();
    await until(async () => (await entries.count()) === 0, 'collapsed');

    const bare = list.nth(1).getByRole('article', { name: '已检查，没有新变化' });
    await bare.getByText('本地目录与 GitHub 当前一致。').waitFor();
    expect(await bare.locator('footer').innerText()).toMatch(/^刚刚\s*自动审阅$/);
    expect(await bare.locator('.review-evidence').count()).toBe(0);
    const odd = list.nth(2).getByRole('article', { name: '同步状态已更新' });
    expect(await odd.locator('footer').innerText()).toBe('1/5 09:00');
  });
});

describe('sizes in the evidence', () => {
  test('a file read for its metadata only shows its sizes as the rest of the page writes sizes', async () => {
    const items = [
      evidence({ path: 'project-files/图纸.pdf', fileFormat: 'pdf', parser: 'metadata', before: '1.5 KiB', after: '12.3 KiB' }),
      evidence({ path: 'project-files/模型.stl', fileFormat: 'design', parser: 'metadata', before: '512 B', after: '2.0 MiB' }),
      // A document's own text that happens to read like a size stays as it is.
      evidence({ path: 'project-files/说明.md', before: '上限 1.5 KiB', after: '1.5 KiB' }),
    ];
    const { page } = await openDashboard(suite, dashboardScript({ activity: [record('sync-sizes', { evidence: items, evidenceTotal: 3 })] }));
    await page.getByRole('button', { name: '查看变更证据 · 3 处' }).click();
    const values = page.locator('.review-evidence li .evidence-values');
    expect(await values.nth(0).innerText()).toMatch(/^原内容\s*1\.5 KB\s*新内容\s*12 KB$/);
    expect(await values.nth(1).innerText()).toMatch(/^原内容\s*512 B\s*新内容\s*2\.0 MB$/);
    expect(await values.nth(2).innerText()).toMatch(/^原内容\s*上限 1\.5 KiB\s*新内容\s*1\.5 KiB$/);
  });
});

describe('the empty states', () => {
  test.each([
    ['automatic sync off', { automaticSync: false }, '点击右上角“未开启”开始首次同步。'],
    ['automatic sync on', { automaticSync: true }, '正在等待文件变化；每次有效同步都会留下版本和业务变更记录。'],
    [
      'a notice shown',
      { workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_io_failed' }] },
      '目录恢复后完成首次同步，这里会开始记录文件变化。',
    ],
  ])('with %s', async (_, options, line) => {
    const { page } = await openDashboard(suite, dashboardScript(options));
    const ready = page.locator('.project-ready-state');
    await ready.getByText(line).waitFor();
    await ready.getByText('项目配置已就绪').waitFor();
    await ready.getByText('team/plans · 2 个本地目录映射').waitFor();
    expect(await ready.locator('span').first().textContent()).toBe('✓');
  });

  test('the important and knowledge tabs', async () => {
    const { page } = await openDashboard(suite, dashboardScript({ activity: [record('sync-1')] }));
    const tabs = page.getByRole('tab');
    await tabs.nth(1).click();
    await page.locator('.empty-activity').getByText('暂无重要变化').waitFor();
    await tabs.nth(2).click();
    await page.locator('.empty-activity').getByText('暂无沉淀建议').waitFor();
    await page.getByText('有长期价值的变化会出现在这里，不会直接改写项目知识。').waitFor();
  });
});
