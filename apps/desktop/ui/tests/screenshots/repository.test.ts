// Pictures of the cloud browser with each preview kind and of the project documents panel
// and readme editor, at the layout's breakpoints and with reduced motion.

import { afterAll, afterEach, beforeAll, test } from 'vitest';
import { browserSuite, configuredStatus, project, statusView, type Opened } from '../browser/harness';
import {
  cloudFile,
  commit,
  fileEntry,
  folderEntry,
  officeContent,
  pdfDataUrl,
  pngDataUrl,
  projectDocuments,
  tree,
} from '../browser/repositoryFixtures';
import { shoot } from './shoot';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const widths = [1024, 980, 761, 760, 620];

const plan = fileEntry('project-files/plan.md', 3120);
const photo = fileEntry('project-files/assets/team.png', 48_213);
const budget = fileEntry('project-files/budget-with-a-rather-long-file-name-for-the-column.xlsx', 88_000);
const brief = fileEntry('project-files/brief.pdf', 120_000);
const listing = tree([
  folderEntry('project-files'),
  folderEntry('project-files/assets'),
  folderEntry('project-knowledge'),
  folderEntry('archive'),
  plan,
  photo,
  budget,
  brief,
  fileEntry('README.md', 900),
  fileEntry('AGENTS.md', 2400),
]);

const markdown = [
  '# 年度计划',
  '',
  '本文件说明 **2026** 年的目标与节奏，详见 [内部说明](https://example.com/x)。',
  '',
  '> 先核对预算，再确认里程碑。',
  '',
  '## 里程碑',
  '- 一季度：完成客户访谈',
  '- 二季度：发布第一版',
  '',
  '| 阶段 | 负责人 | 状态 |',
  '|---|---|---|',
  '| 调研 | Mia | 进行中 |',
  '| 设计 | Leo | 未开始 |',
  '',
  '```yaml',
  'owner: team',
  'budget: 120000',
  '```',
  '',
  '![团队合影](assets/team.png)',
  '![[missing-diagram.png]]',
  '',
  '<img src=x onerror=alert(1)> 原样显示',
].join('\n');

const readme = '# plans\n\n团队的年度计划与项目资料，所有成员在这里找到最新版本。\n\n## 使用方式\n- 项目资料放在 project-files/\n- 知识沉淀放在 project-knowledge/\n';


async function dashboard(width: number, extra: Record<string, unknown> = {}): Promise<Opened> {
  const opened = await suite.open({
    width,
    script: {
      setup_status: [
        { value: configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [project('p1', '年度计划', 'team/plans'), project('p2', '研究笔记', 'lab/notes')]) },
      ],
      automatic_sync_preference: [{ value: false }],
      daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
      daemon_activity: [{ value: [] }],
      project_documents: [
        {
          value: projectDocuments({
            readme,
            agents: '# AGENTS\n\n工作约定：先读 README。\n',
            project: 'version: 1\nname: plans\nmappings:\n  - project-files\n',
          }),
        },
      ],
      cloud_tree: [{ value: listing }],
      ...extra,
    },
  });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.getByText('团队的年度计划与项目资料').waitFor();
  return opened;
}

async function openFile(opened: Opened, label: string) {
  await opened.page.getByRole('button', { name: `文件 ${label}` }).click();
}

test.each(widths)('repository screens at %d px', async (width) => {
  const image = pngDataUrl(320, 180, [39, 103, 216]);
  const opened = await dashboard(width, {
    cloud_file: [{ value: cloudFile(plan, 'markdown', markdown, { history: [commit('9f8e7d6c5b4a39281706f5e4d3c2b1a098765432', '更新项目计划，补充里程碑与负责人'), commit('1234567890abcdef1234567890abcdef12345678', '初始化')] }) }, { value: cloudFile(photo, 'image', image) }],
  });
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.getByRole('button', { name: '文件夹 项目资料' }).click();
  await openFile(opened, 'plan.md');
  await opened.page.locator('.cloud-markdown-image img').waitFor();
  await shoot(opened, 'cloud-markdown', width);

  await opened.script('cloud_file', [{ value: cloudFile(photo, 'image', image) }]);
  await opened.page.getByRole('button', { name: '文件夹 assets' }).click();
  await openFile(opened, 'team.png');
  await opened.page.locator('.cloud-image-preview img').waitFor();
  await shoot(opened, 'cloud-image', width);

  await opened.page.getByRole('navigation', { name: '云端路径' }).getByRole('button', { name: '项目资料' }).click();
  await opened.script('cloud_file', [
    {
      value: cloudFile(budget, 'office', officeContent('excel', [
        { title: '工作表 1', rows: [['项目', '预算', '备注'], ['调研', '12000', '含差旅'], ['设计', '30000', '外包 <script>alert(1)</script>']] },
      ], true)),
    },
  ]);
  await openFile(opened, budget.name);
  await opened.page.locator('.cloud-office-preview').waitFor();
  await shoot(opened, 'cloud-office', width);

  await opened.script('open_local_cloud_file', [{ value: false }]);
  await opened.script('cloud_file', [{ value: cloudFile(brief, 'pdf', pdfDataUrl('Kestravon PDF preview')) }]);
  await openFile(opened, 'brief.pdf');
  await opened.page.locator('.cloud-pdf-preview').waitFor();
  await opened.advance(1000);
  await shoot(opened, 'cloud-pdf', width);

  await opened.page.getByRole('button', { name: '关闭云端文件' }).click();
  await opened.page.getByRole('button', { name: '预览项目资料' }).click();
  await shoot(opened, 'documents-readme', width);
  await opened.page.getByRole('tab', { name: /PROJECT/ }).click();
  await shoot(opened, 'documents-project', width);
  await opened.page.getByRole('tab', { name: /INDEX/ }).click();
  await shoot(opened, 'documents-empty', width);
  await opened.page.getByRole('button', { name: '维护项目说明' }).click();
  await shoot(opened, 'documents-editor', width);
});

test('an old-layout readme and reduced motion at 1024 px', async () => {
  const opened = await suite.open({
    width: 1024,
    script: {
      setup_status: [{ value: configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [project('p1', '年度计划', 'team/plans')]) }],
      automatic_sync_preference: [{ value: false }],
      daemon_status: [{ value: statusView([{ id: 'p1', state: 'verified' }]) }],
      daemon_activity: [{ value: [] }],
      project_documents: [{ value: projectDocuments({ readme: '# plans\n\n本项目使用三类目录：code-context、shared-files、knowledge-base。\n' }) }],
    },
  });
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.getByRole('button', { name: '预览项目资料' }).click();
  await opened.page.getByText('README 包含旧版目录说明').waitFor();
  await shoot(opened, 'documents-old-layout-reduced-motion', 1024);
});
