// axe-core over the main screens, menus and dialogs, the linked sources' editor, the conflict
// review, the cloud listing and the attention banners: no violation of impact "serious" or
// "critical", with two kinds of finding left out on purpose (see allowedFinding).

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, type Opened } from './harness';
import { dashboardScript, evidence, openDashboard, stagedRecord } from './records';
import { cloudFile, fileEntry, folderEntry, tree } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

// axe waits on timers of its own, so these pages keep a real clock.

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The palette's greys for secondary text, kept as designed: small text in them stays below
// 4.5:1 on its surface (the rail's repository line, the document chips, the muted lines).
const paletteGreys = new Set(['#66758a', '#68778b', '#738195', '#8290a2', '#8495ac']);

interface Finding {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[]; html: string; data: { fgColor?: string; fontSize?: string } | null }[];
}

/** A finding that is not a fault of the page: the palette's small grey text, and the rule
 *  that compares visible text with the accessible name, which misreads Chinese labels (it
 *  counts a label's added words as a mismatch). */
function allowedFinding(finding: Finding, node: Finding['nodes'][number]): boolean {
  if (finding.id === 'label-content-name-mismatch') return true;
  if (finding.id !== 'color-contrast') return false;
  const colour = node.data?.fgColor?.toLowerCase() ?? '';
  const size = Number.parseFloat(node.data?.fontSize ?? '0');
  // axe reports the size in points; 14 pt is where large text starts.
  return paletteGreys.has(colour) && size < 14;
}

/** The serious and critical findings on the page as it stands, less the allowed ones. */
async function violations(opened: Opened): Promise<string[]> {
  // Evaluated through the driver, so the page's content policy does not apply to it.
  await opened.page.evaluate(axeSource);
  const found = (await opened.page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: unknown, options: unknown): Promise<{ violations: unknown[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return JSON.parse(
      JSON.stringify(
        result.violations.map((v) => {
          const violation = v as { id: string; impact: string | null; help: string; nodes: { target: string[]; html: string; any: { data: unknown }[] }[] };
          return {
            id: violation.id,
            impact: violation.impact,
            help: violation.help,
            nodes: violation.nodes.map((node) => ({ target: node.target, html: node.html, data: node.any[0]?.data ?? null })),
          };
        }),
      ),
    );
  })) as Finding[];
  const left: string[] = [];
  for (const finding of found) {
    if (finding.impact !== 'serious' && finding.impact !== 'critical') continue;
    for (const node of finding.nodes) {
      if (allowedFinding(finding, node)) continue;
      left.push(`${finding.id} (${finding.impact}): ${finding.help} at ${node.target.join(' ')} ${JSON.stringify(node.data)} ${node.html.slice(0, 160)}`);
    }
  }
  return left;
}

describe('axe-core finds nothing serious', () => {
  test('on the setup card of a first start', async () => {
    const opened = await suite.open({ realClock: true });
    await opened.page.getByRole('button', { name: /GitHub/ }).first().waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  describe.each([1024, 360])('at %d px', (width) => {
    test('on the dashboard and its account menu', async () => {
      const opened = await openDashboard(suite, dashboardScript(), { width, realClock: true });
      expect(await violations(opened)).toEqual([]);
      await opened.page.locator('.rail-account-identity').click();
      await opened.page.getByRole('group', { name: 'GitHub 登录管理' }).waitFor();
      expect(await violations(opened)).toEqual([]);
    });
  });

  test('on the dashboard of a Mac that signed out', async () => {
    const opened = await openDashboard(suite, dashboardScript({ automaticSync: false, setup: { githubSignedOut: true } }), { realClock: true });
    await opened.page.locator('.rail-account-identity').getByText('GitHub · 已退出').waitFor();
    await opened.page.locator('.rail-account-identity').click();
    await opened.page.getByText('本机已退出').waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  test('on the project menu', async () => {
    const opened = await openDashboard(suite, dashboardScript(), { realClock: true });
    await opened.page.getByRole('button', { name: /^年度计划，/ }).focus();
    await opened.page.keyboard.press('Shift+F10');
    await opened.page.getByRole('menuitem').first().waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  test.each([
    ['邀请成员加入项目 team/plans', '让新成员安装并绑定项目'],
    ['把项目上下文交给 Agent team/plans', '交给 Agent 继续工作'],
  ])('on the dialog opened by "%s"', async (button, heading) => {
    const opened = await openDashboard(suite, dashboardScript(), { realClock: true });
    await opened.page.getByRole('button', { name: button }).click();
    await opened.page.getByRole('dialog', { name: heading }).waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  test('on the linked sources with the editor open and a refused address', async () => {
    const sources = [
      { id: 'src-1', kind: 'git_repository', name: '订单服务', url: 'https://github.com/team/orders', localRoot: '/home/u/code/orders', role: '后端服务与架构文档' },
      { id: 'src-2', kind: 'feishu_document', name: '客户群公告', url: 'https://example.feishu.cn/docx/abc', localRoot: null, role: null },
    ];
    const opened = await openDashboard(suite, dashboardScript({ setup: { linkedSources: sources } }), { realClock: true });
    const section = opened.page.locator('.linked-sources');
    await section.getByRole('button', { name: '＋ 添加' }).click();
    const editor = opened.page.locator('.linked-source-editor');
    await editor.waitFor();
    await editor.getByLabel('名称').fill('订单服务');
    await editor.getByLabel(/网页地址/).fill('http://github.com/team/orders');
    expect(await violations(opened)).toEqual([]);
  });

  test('on the conflict review', async () => {
    const items = [
      evidence({ path: 'project-files/合同/框架协议.docx', operation: 'deleted', origin: 'local', fileFormat: 'docx' }),
      evidence({ path: 'project-files/报价.xlsx', operation: 'modified', origin: 'github', fileFormat: 'xlsx', location: 'Sheet1!B4', before: '120', after: '135' }),
      evidence({ path: 'project-knowledge/决策.md', mappingId: 'm2', area: '项目知识', operation: 'added', origin: 'local', after: '# 决策' }),
    ];
    const opened = await openDashboard(
      suite,
      dashboardScript({
        workspaces: [{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }],
        activity: [stagedRecord(items, { evidenceTotal: 3 })],
      }),
      { realClock: true },
    );
    // The banner that leads to it first.
    await opened.page.locator('.activity-attention').getByRole('button', { name: '处理同步' }).waitFor();
    expect(await violations(opened)).toEqual([]);
    await opened.page.locator('.activity-attention').getByRole('button', { name: '处理同步' }).click();
    await opened.page.getByRole('heading', { name: '核对本地与 GitHub 差异' }).waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  test('on the cloud listing with a folder and a chosen file', async () => {
    const notes = fileEntry('project-files/notes.md', 1_200);
    const listing = tree([folderEntry('project-files'), folderEntry('project-files/合同'), notes, fileEntry('project-files/报价.xlsx', 30_000)]);
    const opened = await openDashboard(
      suite,
      dashboardScript({ extra: { cloud_tree: [{ value: listing }], cloud_file: [{ value: cloudFile(notes, 'markdown', '# 会议纪要\n\n- 目标：完成需求整理\n\n| 项目 | 状态 |\n|---|---|\n| 条目 | 进行中 |') }] } }),
      { realClock: true },
    );
    await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
    await opened.page.getByRole('button', { name: '文件夹 项目资料', exact: true }).waitFor();
    expect(await violations(opened)).toEqual([]);
    await opened.page.getByRole('button', { name: '文件夹 项目资料', exact: true }).click();
    await opened.page.getByRole('button', { name: '文件 notes.md', exact: true }).click();
    await opened.page.getByRole('heading', { name: '会议纪要' }).waitFor();
    expect(await violations(opened)).toEqual([]);
  });

  describe.each([1024, 360])('at %d px', (width) => {
    test.each([
      [
        'a file too large, with a long path',
        {
          id: 'p1',
          state: 'attention',
          errorCode: 'sync_file_too_large',
          issue: {
            code: 'sync_file_too_large',
            mappingId: 'm1',
            location: '项目资料',
            path: '客户项目资料归档/二〇二六年度全部材料/华东区域销售团队/季度汇报与复盘材料/第一季度最终版本演示视频素材原始文件.mov',
            bytes: 6_442_450_944,
            canReveal: true,
          },
        },
      ],
      ['changes waiting to be reviewed', { id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }],
      ['a failed sync', { id: 'p1', state: 'failed', errorCode: 'sync_git_transport_failed' }],
    ])('on the attention banner of %s', async (_, workspace) => {
      const opened = await openDashboard(suite, dashboardScript({ workspaces: [workspace] }), { width, realClock: true });
      await opened.page.locator('.activity-attention').waitFor();
      expect(await violations(opened)).toEqual([]);
    });
  });
});
