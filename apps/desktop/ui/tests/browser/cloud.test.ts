// The cloud browser: folders with mapped labels, the listing read and its refresh, the
// preview of each kind with its history, markdown images, the local PDF, the guards against
// overlapping reads, remote-only projects, and a listing of 20,000 entries.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import {
  browserSuite,
  configuredStatus,
  focusWindow,
  settle,
  until,
  type Opened,
  type Script,
} from './harness';
import {
  cloudFile,
  commit,
  dashboardScript,
  fileEntry,
  folderEntry,
  notesProject,
  officeContent,
  pdfDataUrl,
  plansProject,
  pngDataUrl,
  revision,
  tree,
} from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const configured = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject, notesProject]);
const remoteOnly = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject], {
  syncMode: 'remote_only',
  localRoot: null,
  mappings: [],
});

const plan = fileEntry('project-files/plan.md', 3120);
const notes = fileEntry('project-files/notes.txt', 512);
const brief = fileEntry('project-files/Brief.PDF', 120_000);
const photo = fileEntry('project-files/photo.png', 9000);
const listing = tree([
  folderEntry('project-files'),
  folderEntry('project-files/2026'),
  folderEntry('project-files/assets'),
  folderEntry('project-knowledge'),
  folderEntry('archive'),
  plan,
  notes,
  brief,
  photo,
  fileEntry('project-files/2026/q1.md'),
  fileEntry('project-files/assets/logo.png'),
  fileEntry('project-knowledge/index.md'),
  fileEntry('README.md', 900),
  fileEntry('Zeta.md', 100),
  fileEntry('alpha.md', 100),
]);

async function openDashboard(extra: Script = {}, status: unknown = configured): Promise<Opened> {
  const opened = await suite.open({ script: dashboardScript(status, { cloud_tree: [{ value: listing }], ...extra }) });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  return opened;
}

async function openBrowser(opened: Opened) {
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.getByRole('navigation', { name: '云端文件列表' }).locator('li').first().waitFor();
}

const list = (opened: Opened) => opened.page.getByRole('navigation', { name: '云端文件列表' });
const preview = (opened: Opened) => opened.page.getByRole('region', { name: '云端文件预览' });

async function entryLabels(opened: Opened): Promise<string[]> {
  return list(opened).locator('li button').evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-label') ?? ''));
}

async function crumbs(opened: Opened): Promise<[string, boolean][]> {
  return opened.page
    .getByRole('navigation', { name: '云端路径' })
    .locator('button')
    .evaluateAll((buttons) => buttons.map((b) => [b.textContent ?? '', b.getAttribute('aria-current') === 'location'] as [string, boolean]));
}

async function choose(opened: Opened, label: string) {
  await list(opened).getByRole('button', { name: label, exact: true }).click();
}

describe('folders', () => {
  test('the header button opens the browser; folders first in listing order, mapped folders by their label in list and breadcrumbs', async () => {
    const opened = await openDashboard({ cloud_tree: [{ hold: 'tree' }] });
    const toggle = opened.page.locator('.cloud-browser-button');
    expect(await toggle.getAttribute('title')).toBe('浏览 GitHub 云端文件');
    expect(await toggle.getAttribute('aria-expanded')).toBe('false');
    await toggle.click();
    await list(opened).getByText('正在读取云端目录…').waitFor();
    expect(await opened.page.locator('.cloud-browser-title p').textContent()).toBe('GitHub main 分支');
    expect(await toggle.isDisabled()).toBe(true);
    expect(await opened.page.getByRole('button', { name: '刷新云端目录' }).isDisabled()).toBe(true);
    expect(await opened.page.locator('.cloud-toolbar-actions svg.rotating').count()).toBe(1);
    await opened.release('tree', { value: listing });
    await list(opened).locator('li').first().waitFor();
    expect((await opened.calls('cloud_tree')).map((c) => c.args)).toEqual([{ workspaceId: 'p1' }]);
    expect(await opened.page.locator('.cloud-browser-title p').textContent()).toBe(`main · ${revision.slice(0, 7)}`);
    expect(await toggle.getAttribute('aria-label')).toBe('收起云端文件');
    expect(await toggle.getAttribute('class')).toBe('icon-button cloud-browser-button active');

    // Upper-case names sort before lower-case ones; folders always come first.
    expect(await entryLabels(opened)).toEqual(['文件夹 archive', '文件夹 项目资料', '文件夹 项目知识', '文件 README.md', '文件 Zeta.md', '文件 alpha.md']);
    const mapped = list(opened).getByRole('button', { name: '文件夹 项目资料' });
    expect(await mapped.locator('small').textContent()).toBe('project-files');
    expect(await mapped.getAttribute('title')).toBe('project-files');
    expect(await list(opened).getByRole('button', { name: '文件夹 archive' }).locator('small').count()).toBe(0);
    expect(await list(opened).getByRole('button', { name: '文件 README.md' }).locator('small').textContent()).toBe('900 B');
    expect(await crumbs(opened)).toEqual([['云端', true]]);

    await mapped.click();
    expect(await crumbs(opened)).toEqual([['云端', false], ['项目资料', true]]);
    expect(await entryLabels(opened)).toEqual([
      '文件夹 2026',
      '文件夹 assets',
      '文件 Brief.PDF',
      '文件 notes.txt',
      '文件 photo.png',
      '文件 plan.md',
    ]);
    await choose(opened, '文件夹 2026');
    expect(await crumbs(opened)).toEqual([['云端', false], ['项目资料', false], ['2026', true]]);
    expect(await list(opened).getByRole('button', { name: '文件 q1.md' }).getAttribute('title')).toBe('project-files/2026/q1.md');
    await opened.page.getByRole('navigation', { name: '云端路径' }).getByRole('button', { name: '项目资料' }).click();
    expect(await crumbs(opened)).toEqual([['云端', false], ['项目资料', true]]);

    // Closing keeps the place; reopening reads nothing.
    await opened.page.getByRole('button', { name: '关闭云端文件' }).click();
    expect(await opened.page.locator('#cloud-browser').count()).toBe(0);
    await toggle.click();
    expect(await crumbs(opened)).toEqual([['云端', false], ['项目资料', true]]);
    await toggle.click();
    await toggle.click();
    expect(await opened.calls('cloud_tree')).toHaveLength(1);
  });

  test('refresh: a vanished folder falls back to the root, a vanished file loses its preview, a kept file is not read again', async () => {
    const opened = await openDashboard({
      cloud_file: [{ value: cloudFile(notes, 'text', 'first line') }],
    });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    await choose(opened, '文件 notes.txt');
    await preview(opened).locator('.cloud-text-preview').getByText('first line').waitFor();
    const refresh = opened.page.getByRole('button', { name: '刷新云端目录' });

    // The folder was renamed; the file still exists under its old path in this listing.
    const moved = tree([folderEntry('renamed'), fileEntry('renamed/x.md'), notes, fileEntry('README.md')]);
    await opened.script('cloud_tree', [{ value: moved }]);
    await refresh.click();
    await until(async () => (await crumbs(opened)).length === 1, 'back at the root');
    expect(await entryLabels(opened)).toEqual(['文件夹 renamed', '文件 README.md']);
    expect(await preview(opened).locator('.cloud-text-preview').textContent()).toBe('first line');
    expect(await opened.calls('cloud_file')).toHaveLength(1);

    await opened.script('cloud_tree', [{ value: tree([fileEntry('README.md')]) }]);
    await refresh.click();
    await preview(opened).getByText('选择一个云端文件').waitFor();

    // A failed refresh drops the listing and says why.
    await choose(opened, '文件 README.md');
    await preview(opened).locator('.cloud-text-preview').waitFor();
    await opened.script('cloud_tree', [{ error: 'cloud_unavailable' }]);
    await refresh.click();
    await opened.page.locator('.cloud-error').getByText('暂时无法读取 GitHub 云端文件，请检查网络后重试。').waitFor();
    expect(await list(opened).textContent()).toBe('这个目录暂无文件');
    expect(await opened.page.locator('.cloud-browser-title p').textContent()).toBe('GitHub main 分支');
    expect(await preview(opened).locator('.cloud-text-preview').count()).toBe(1);

    await opened.script('cloud_tree', [{ error: 'cloud_reauthorization_required' }]);
    await refresh.click();
    await opened.page.locator('.cloud-error').getByText('GitHub 授权已失效。重新连接后即可继续浏览，已有文件不会改变。').waitFor();
  });

  test('an empty repository lists no files and has no commit to name: the empty folder and the branch alone', async () => {
    const empty = { repositoryFullName: 'team/plans', branch: 'main', revision: null, entries: [] };
    const opened = await openDashboard({ cloud_tree: [{ value: empty }] });
    await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
    await list(opened).getByText('这个目录暂无文件').waitFor();
    expect(await opened.page.locator('.cloud-browser-title p').textContent()).toBe('main');
    expect(await preview(opened).getByText('选择一个云端文件').count()).toBe(1);
    expect(await opened.page.getByRole('button', { name: '刷新云端目录' }).isEnabled()).toBe(true);

    // The first files arrive with the first commit.
    await opened.script('cloud_tree', [{ value: tree([fileEntry('README.md', 900)]) }]);
    await opened.page.getByRole('button', { name: '刷新云端目录' }).click();
    await list(opened).getByRole('button', { name: '文件 README.md' }).waitFor();
    expect(await opened.page.locator('.cloud-browser-title p').textContent()).toBe(`main · ${revision.slice(0, 7)}`);
  });

  test('a listing of 20,000 entries lists each folder from the index', async () => {
    const entries = [];
    for (let f = 0; f < 200; f += 1) {
      const name = `folder-${String(f).padStart(3, '0')}`;
      entries.push(folderEntry(name));
      for (let i = 0; i < 99; i += 1) entries.push(fileEntry(`${name}/file-${String(i).padStart(2, '0')}.md`, i));
    }
    const big = tree(entries);
    expect(big.entries).toHaveLength(20_000);
    const opened = await openDashboard({ cloud_tree: [{ value: big }] });
    await openBrowser(opened);
    // The root's 200 folders: the first hundred at once, the rest when scrolled to.
    expect(await list(opened).locator('li').count()).toBe(100);
    await until(async () => {
      await list(opened).evaluate((element) => (element.scrollTop = element.scrollHeight));
      return (await list(opened).locator('li').count()) === 200;
    }, 'the whole root listed');
    expect((await entryLabels(opened)).slice(99, 101)).toEqual(['文件夹 folder-099', '文件夹 folder-100']);
    await choose(opened, '文件夹 folder-137');
    await until(async () => (await list(opened).locator('li').count()) === 99, 'folder listed');
    expect((await entryLabels(opened)).slice(0, 2)).toEqual(['文件 file-00.md', '文件 file-01.md']);
    await opened.page.getByRole('navigation', { name: '云端路径' }).getByRole('button', { name: '云端' }).click();
    // Its first hundred at least: the list's end may be in view at once, and draw the next.
    await until(async () => (await list(opened).locator('li').count()) >= 100, 'root listed');
    expect((await entryLabels(opened))[0]).toBe('文件夹 folder-000');
  });
});

describe('previews', () => {
  test('text, image, PDF frame, Office views and the unavailable panel, each with its heading and history', async () => {
    const image = pngDataUrl(40, 20, [39, 103, 216]);
    const pdf = pdfDataUrl('Kestravon');
    const doc = fileEntry('project-files/report.docx', 30_000);
    const sheet = fileEntry('project-files/budget.xlsx', 30_000);
    const slides = fileEntry('project-files/deck.pptx', 30_000);
    const legacy = fileEntry('project-files/old.doc', 30_000);
    const wide = tree([folderEntry('project-files'), notes, photo, brief, doc, sheet, slides, legacy]);
    const opened = await openDashboard({ cloud_tree: [{ value: wide }], open_local_cloud_file: [{ value: false }], open_cloud_file: [{ value: null }, { error: 'cloud_file_open_failed' }] });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    const content = preview(opened).locator('.cloud-file-content');

    const cases: [string, unknown, (opened: Opened) => Promise<void>][] = [
      ['文件 notes.txt', cloudFile(notes, 'text', 'line one\n  indented'), async () => {
        expect(await content.locator('pre.cloud-text-preview').textContent()).toBe('line one\n  indented');
      }],
      ['文件 photo.png', cloudFile(photo, 'image', image), async () => {
        const img = content.locator('.cloud-image-preview img');
        expect(await img.getAttribute('src')).toBe(image);
        expect(await img.getAttribute('alt')).toBe('photo.png');
        await until(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth === 40), 'image decoded');
      }],
      ['文件 Brief.PDF', cloudFile(brief, 'pdf', pdf), async () => {
        const frame = content.locator('iframe.cloud-pdf-preview');
        expect(await frame.getAttribute('src')).toBe(pdf);
        expect(await frame.getAttribute('title')).toBe('PDF 预览：Brief.PDF');
      }],
      ['文件 report.docx', cloudFile(doc, 'office', officeContent('word', [{ title: '文档内容', rows: [['第一段'], ['第二段', '续']] }])), async () => {
        const office = content.getByRole('region', { name: 'report.docx 只读预览' });
        expect(await office.getAttribute('class')).toBe('cloud-office-preview word');
        expect(await office.locator('.cloud-office-notice').textContent()).toBe('✓只读预览仅显示文档内容，不会修改原文件。');
        expect(await office.locator('#office-section-0').textContent()).toBe('文档内容');
        expect(await office.locator('.cloud-office-pages p').allTextContents()).toEqual(['第一段', '第二段 续']);
        expect(await office.locator('.cloud-office-truncated').count()).toBe(0);
      }],
      ['文件 budget.xlsx', cloudFile(sheet, 'office', officeContent('excel', [{ title: '工作表 1', rows: [['a', 'b'], ['1']] }, { title: '工作表 2', rows: [] }], true)), async () => {
        const office = content.locator('.cloud-office-preview.excel');
        expect(await office.locator('table tr').evaluateAll((rows) => rows.map((r) => [...r.children].map((c) => `${c.tagName}:${c.textContent}`)))).toEqual([
          ['TD:a', 'TD:b'],
          ['TD:1'],
        ]);
        expect(await office.locator('h4').allTextContents()).toEqual(['工作表 1', '工作表 2']);
        expect(await office.locator('.cloud-office-truncated').textContent()).toBe('内容较多，当前仅显示前一部分；完整文件仍保存在 GitHub。');
      }],
      ['文件 deck.pptx', cloudFile(slides, 'office', '{"format":"keynote","sections":[]}'), async () => {
        expect(await content.locator('.cloud-preview-unavailable strong').textContent()).toBe('此格式暂不支持预览');
      }],
      ['文件 old.doc', cloudFile(legacy, 'binary', null, { history: [] }), async () => {
        const panel = content.locator('.cloud-preview-unavailable');
        expect(await panel.locator('strong').textContent()).toBe('此格式暂不支持预览');
        expect(await panel.locator('p').textContent()).toBe('文件仍安全保存在 GitHub，可在网页中查看或下载。');
        expect(await preview(opened).locator('.cloud-history p').textContent()).toBe('暂无版本记录');
      }],
      ['文件 notes.txt', cloudFile(notes, 'text', ''), async () => {
        expect(await content.locator('.cloud-preview-unavailable strong').textContent()).toBe('此格式暂不支持预览');
      }],
      ['文件 photo.png', cloudFile(photo, 'image', null, { previewLimited: true }), async () => {
        expect(await content.locator('.cloud-preview-unavailable strong').textContent()).toBe('文件过大，未加载内容');
        expect(await preview(opened).locator('.cloud-history li').count()).toBe(1);
      }],
      ['文件 Brief.PDF', cloudFile(brief, 'pdf', null), async () => {
        expect(await content.locator('.cloud-preview-unavailable strong').textContent()).toBe('PDF 文件');
      }],
    ];
    for (const [label, file, check] of cases) {
      await opened.script('cloud_file', [{ value: file }]);
      await choose(opened, label);
      await preview(opened).locator('.cloud-history').waitFor();
      await check(opened);
      expect(await list(opened).getByRole('button', { name: label, exact: true }).getAttribute('class')).toBe('selected');
    }

    const reads = await opened.calls('cloud_file');
    expect(reads[0].args).toEqual({ path: 'project-files/notes.txt', revision, workspaceId: 'p1' });
    // Only the PDF asks for a local copy first (the name is compared in lower case).
    expect((await opened.calls('open_local_cloud_file')).map((c) => c.args)).toEqual([
      { path: 'project-files/Brief.PDF', workspaceId: 'p1' },
      { path: 'project-files/Brief.PDF', workspaceId: 'p1' },
    ]);

    // Heading and history of a file; the open buttons.
    await opened.script('cloud_file', [
      {
        value: cloudFile(notes, 'text', 'x', {
          history: [commit('1111111aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', '改写说明', 'Leo', '2026-03-05T04:07:00Z'), { sha: '2222222bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', message: '无作者' }],
        }),
      },
    ]);
    await choose(opened, '文件 notes.txt');
    await preview(opened).getByRole('heading', { name: 'notes.txt', level: 3 }).waitFor();
    expect(await preview(opened).locator('.cloud-file-heading p').textContent()).toBe(`512 B · ${notes.sha.slice(0, 7)}`);
    expect(await preview(opened).getByRole('heading', { name: '云端版本', level: 4 }).getAttribute('id')).toBe('cloud-history-heading');
    expect(await preview(opened).locator('.cloud-history li').evaluateAll((items) => items.map((i) => i.textContent))).toEqual([
      '改写说明Leo · 3/5 04:07 · 1111111',
      '无作者 ·  · ',
    ]);
    await preview(opened).getByRole('button', { name: '在 GitHub 打开 notes.txt' }).click();
    await until(async () => (await opened.calls('open_cloud_file')).length === 1, 'opened on GitHub');
    expect((await opened.calls('open_cloud_file'))[0].args).toEqual({ path: 'project-files/notes.txt', revision, workspaceId: 'p1' });
    await preview(opened).getByRole('button', { name: '在 GitHub 打开 notes.txt' }).click();
    await opened.page.locator('.cloud-error').getByText('无法在 GitHub 打开这个文件，请稍后重试。').waitFor();
  });

  test('markdown renders by block; its images are read beside the file, from assets, at most 24 at once, before the spinner ends', async () => {
    const beside = fileEntry('project-files/notes/diagram.png');
    const asset = fileEntry('project-files/assets/logo.png');
    const doc = fileEntry('project-files/notes/plan.md');
    const many = Array.from({ length: 26 }, (_, i) => fileEntry(`project-files/notes/p${String(i).padStart(2, '0')}.png`));
    const md = tree([folderEntry('project-files'), folderEntry('project-files/notes'), folderEntry('project-files/assets'), beside, asset, doc, ...many]);
    const body = [
      '# Title',
      '## Section',
      'A **bold** file_name with [a link](https://example.com/x).',
      '',
      '> quoted',
      '1. one',
      '2. two',
      '```sh',
      'echo hi',
      '```',
      '| h1 | h2 |',
      '|---|---|',
      '| c1 | c2 |',
      '![Diagram](diagram.png)',
      '![[logo.png|Logo]]',
      '![gone](nowhere.png)',
      '![Diagram again](diagram.png)',
      ...many.map((entry) => `![](${entry.name})`),
    ].join('\n');
    const image = pngDataUrl(8, 8, [200, 40, 40]);
    const opened = await openDashboard({ cloud_tree: [{ value: md }] });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    await choose(opened, '文件夹 notes');
    await opened.script('cloud_file', [
      { value: cloudFile(doc, 'markdown', body) },
      { value: cloudFile(beside, 'image', image) },
      { value: cloudFile(asset, 'text', 'not an image') },
      { hold: 'image' },
    ]);
    await choose(opened, '文件 plan.md');
    await until(async () => (await opened.heldCount('image')) === 21, 'images read at once');
    await preview(opened).getByText('正在读取云端版本…').waitFor();
    const imageReads = (await opened.calls('cloud_file')).slice(1).map((c) => c.args);
    // The first 24 distinct references: one resolves to nothing, so 23 reads.
    expect(imageReads).toHaveLength(23);
    expect(imageReads.slice(0, 2)).toEqual([
      { path: 'project-files/notes/diagram.png', revision, workspaceId: 'p1' },
      { path: 'project-files/assets/logo.png', revision, workspaceId: 'p1' },
    ]);
    expect(imageReads[22].path).toBe('project-files/notes/p20.png');
    for (let i = 0; i < 21; i += 1) {
      await opened.release('image', i === 0 ? { error: 'cloud_unavailable' } : { value: cloudFile(many[i], 'image', image) });
    }
    const rendered = preview(opened).locator('.cloud-markdown-preview');
    await rendered.waitFor();
    expect(await rendered.evaluate((root) => [...root.querySelectorAll(':scope > .markdown-part > *')].slice(0, 8).map((c) => `${c.tagName}:${c.textContent}`))).toEqual([
      'H3:Title',
      'H4:Section',
      'P:A bold filename with a link.',
      'BLOCKQUOTE:quoted',
      'OL:onetwo',
      'PRE:echo hi',
      'DIV:h1h2c1c2',
      'FIGURE:Diagram',
    ]);
    expect(await rendered.locator('pre').getAttribute('data-language')).toBe('sh');
    expect(await rendered.locator('table tr').first().locator('th').count()).toBe(2);
    expect(await rendered.locator('thead').count()).toBe(0);
    expect(await rendered.locator('a').count()).toBe(0);
    const figure = rendered.locator('figure.cloud-markdown-image').first();
    expect(await figure.locator('img').getAttribute('src')).toBe(image);
    expect(await figure.locator('img').getAttribute('alt')).toBe('Diagram');
    const missing = await rendered.locator('.cloud-missing-asset').allTextContents();
    expect(missing).toEqual([
      '无法读取附件：logo.png',
      '无法读取附件：nowhere.png',
      '无法读取附件：p00.png',
      '无法读取附件：p21.png',
      '无法读取附件：p22.png',
      '无法读取附件：p23.png',
      '无法读取附件：p24.png',
      '无法读取附件：p25.png',
    ]);
    // The repeated reference was read once and shows twice.
    expect(await rendered.locator('figure.cloud-markdown-image figcaption').first().textContent()).toBe('Diagram');
    expect(await rendered.locator('figure img[alt="Diagram again"]').count()).toBe(1);
  });

  test('a PDF with a local copy shows the local panel, also when the cloud read fails; without one the failure shows', async () => {
    const opened = await openDashboard({
      open_local_cloud_file: [{ value: true }, { value: true }, { value: false }, { error: 'cloud_local_file_open_failed' }],
      cloud_file: [
        { value: cloudFile(brief, 'pdf', pdfDataUrl('x')) },
        { error: 'cloud_unavailable' },
        { error: 'cloud_file_not_found' },
        { error: 'cloud_preview_too_large' },
      ],
      open_cloud_file: [{ value: null }],
    });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    const panel = preview(opened).locator('.cloud-preview-unavailable.local-opened');

    await choose(opened, '文件 Brief.PDF');
    await panel.waitFor();
    expect(await panel.textContent()).toBe('已打开本地 PDF检测到已同步的本地文件，已使用系统默认阅读器打开。改在 GitHub 打开');
    expect(await preview(opened).locator('iframe').count()).toBe(0);
    await panel.getByRole('button', { name: '改在 GitHub 打开' }).click();
    await until(async () => (await opened.calls('open_cloud_file')).length === 1, 'opened on GitHub');

    await choose(opened, '文件 Brief.PDF');
    await settle(opened.page);
    await panel.waitFor();
    expect(await preview(opened).getByRole('heading', { level: 3 }).textContent()).toBe('Brief.PDF');
    expect(await preview(opened).locator('.cloud-history p').textContent()).toBe('暂无版本记录');
    expect(await opened.page.locator('.cloud-error').count()).toBe(0);

    await choose(opened, '文件 Brief.PDF');
    await opened.page.locator('.cloud-error').getByText('这个云端文件已被移动或删除，请刷新目录。').waitFor();
    await preview(opened).getByText('选择一个云端文件').waitFor();
    expect(await list(opened).getByRole('button', { name: '文件 Brief.PDF' }).getAttribute('class')).toBe('selected');

    // A failed local open counts as no local copy, silently.
    await choose(opened, '文件 Brief.PDF');
    await opened.page.locator('.cloud-error').getByText('文件可以在云端看到，但内容超过应用内预览上限。').waitFor();
  });
});

describe('overlapping reads', () => {
  test('a file clicked while another loads is ignored; a folder click is taken and drops the late answer', async () => {
    const opened = await openDashboard({ cloud_file: [{ hold: 'file' }] });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    await choose(opened, '文件 plan.md');
    await preview(opened).getByText('正在读取云端版本…').waitFor();
    await choose(opened, '文件 notes.txt');
    await settle(opened.page);
    expect((await opened.calls('cloud_file')).map((c) => c.args.path)).toEqual(['project-files/plan.md']);
    await opened.release('file', { value: cloudFile(plan, 'markdown', '# Plan') });
    await preview(opened).getByRole('heading', { name: 'Plan', level: 3, exact: true }).waitFor();

    await choose(opened, '文件 notes.txt');
    await preview(opened).getByText('正在读取云端版本…').waitFor();
    await choose(opened, '文件夹 assets');
    // The folder shows at once and its files can be chosen; the answer for the file of the
    // folder left behind never shows.
    await preview(opened).getByText('选择一个云端文件').waitFor();
    await opened.release('file', { value: cloudFile(notes, 'text', 'late answer') });
    await settle(opened.page);
    expect(await preview(opened).getByText('late answer').count()).toBe(0);
    await opened.script('cloud_file', [{ value: cloudFile(fileEntry('project-files/assets/logo.png'), 'image', null, { previewLimited: true }) }]);
    await choose(opened, '文件 logo.png');
    await preview(opened).getByText('文件过大，未加载内容').waitFor();
  });

  test('a listing or file that arrives after a project switch is dropped; the browser closes and starts empty', async () => {
    const notesStatus = configuredStatus({ workspaceId: 'p2', repositoryFullName: 'lab/notes', repositoryId: 21 }, [plansProject, notesProject]);
    const opened = await openDashboard({
      cloud_file: [{ hold: 'file' }],
      select_project: [{ value: notesStatus }],
    });
    await openBrowser(opened);
    await choose(opened, '文件夹 项目资料');
    await choose(opened, '文件 plan.md');
    await preview(opened).getByText('正在读取云端版本…').waitFor();
    await opened.script('cloud_tree', [{ hold: 'tree' }]);
    await opened.page.getByRole('button', { name: '刷新云端目录' }).click();

    await opened.page.getByRole('button', { name: /^研究笔记，/ }).click();
    await opened.page.getByRole('heading', { name: '研究笔记' }).waitFor();
    expect(await opened.page.locator('#cloud-browser').count()).toBe(0);
    await opened.release('file', { value: cloudFile(plan, 'markdown', '# Plans of p1') });
    await opened.release('tree', { value: listing });
    await settle(opened.page);

    const notesTree = tree([folderEntry('lab'), fileEntry('notes.md')]);
    await opened.script('cloud_tree', [{ value: notesTree }]);
    await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
    await until(async () => (await entryLabels(opened)).join() === '文件夹 lab,文件 notes.md', 'the new project\'s listing');
    expect((await opened.calls('cloud_tree')).map((c) => c.args)).toEqual([{ workspaceId: 'p1' }, { workspaceId: 'p1' }, { workspaceId: 'p2' }]);
    await preview(opened).getByText('选择一个云端文件').waitFor();
    expect(await opened.page.getByText('Plans of p1').count()).toBe(0);
  });
});

test('a remote-only project opens the browser at start and again at every focus, with plain folder names and no documents', async () => {
  const opened = await openDashboard({}, remoteOnly);
  await list(opened).locator('li').first().waitFor();
  expect(await entryLabels(opened)).toContain('文件夹 project-files');
  expect(await opened.page.locator('.project-information').count()).toBe(0);
  expect(await opened.calls('project_documents')).toHaveLength(0);
  await opened.page.getByRole('button', { name: '关闭云端文件' }).click();
  expect(await opened.page.locator('#cloud-browser').count()).toBe(0);
  await focusWindow(opened.page);
  await list(opened).locator('li').first().waitFor();
  expect(await opened.calls('cloud_tree')).toHaveLength(2);
  // Focus reads the listing again even while the browser is open with a listing held.
  await focusWindow(opened.page);
  await until(async () => (await opened.calls('cloud_tree')).length === 3, 'third read');
});
