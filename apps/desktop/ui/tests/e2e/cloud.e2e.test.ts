// The cloud browser and the project documents on the real backend: a project synced from
// folders holding a markdown file with an image beside it and one in `assets`, an image, a
// PDF and a Word file built here; the files browsed and previewed as fakehub serves them;
// the readme saved, synced and found in the bare repository. Then a cloud-only project on a
// repository pushed with plain git, its PDF shown in the frame.

import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { pdfDataUrl, pngDataUrl } from '../browser/repositoryFixtures';
import { run } from './processes';
import { chooseFoldersAndSave, dashboardShows, enableSync, outsideSync, repositoryOption, signIn } from './journeys';
import { eventually, journeySuite } from './world';

const withWorld = journeySuite({ beforeAll, afterAll });

const library = { id: 21, full_name: 'octo/library', private: true };
const gallery = { id: 22, full_name: 'octo/gallery', private: true };

const bytesOf = (dataUrl: string) => Buffer.from(dataUrl.slice(dataUrl.indexOf(',') + 1), 'base64');

/** A Word document of the given paragraphs, zipped by Python's zipfile. */
async function wordFile(target: string, paragraphs: string[]): Promise<void> {
  const body = paragraphs.map((text) => `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`).join('');
  const parts = {
    '[Content_Types].xml':
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
    '_rels/.rels':
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
    'word/document.xml':
      '<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">' +
      `<w:body>${body}</w:body></w:document>`,
  };
  const script = [
    'import json, sys, zipfile',
    'parts = json.load(sys.stdin)',
    'with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:',
    '    for name, text in parts.items():',
    '        z.writestr(name, text)',
  ].join('\n');
  await run('/usr/bin/python3', ['-c', script, target], { input: JSON.stringify(parts) });
}

const list = (page: Page) => page.getByRole('navigation', { name: '云端文件列表' });
const preview = (page: Page) => page.getByRole('region', { name: '云端文件预览' });
const content = (page: Page) => preview(page).locator('.cloud-file-content');

async function choose(page: Page, label: string): Promise<void> {
  await list(page).getByRole('button', { name: label, exact: true }).click();
  await preview(page).locator('.cloud-history').waitFor({ timeout: 20_000 });
}

async function decoded(page: Page, selector: string, width: number): Promise<void> {
  await eventually(
    () =>
      content(page)
        .locator(selector)
        .first()
        .evaluate((image: HTMLImageElement, expected: number) => image.complete && image.naturalWidth === expected, width),
    `${selector} decoded`,
  );
}

test('browse and preview a synced project, save its readme and find it in the repository; a cloud-only project\'s PDF', async () => {
  await withWorld([library, gallery], async (world) => {
    const { hub } = world;
    const shared = world.folder('a', 'files');
    const knowledge = world.folder('a', 'notes');
    writeFileSync(path.join(shared, '概览.md'), '# 概览\n');
    writeFileSync(path.join(knowledge, '索引.md'), '# 知识\n');

    const a = await world.device('a');
    const { page } = a;
    await signIn(a, hub);
    await repositoryOption(page, 'octo/library').click();
    await chooseFoldersAndSave(a, { shared, knowledge }, '创建或导入');
    await dashboardShows(page, 'octo/library');
    await enableSync(page);

    // A collaborator pushes the files to preview with plain git (a binary uploaded from a
    // device gets a dated name, which would not match the markdown's references); A's next
    // sync downloads them.
    const scratchDocx = path.join(world.scratch, '报告.docx');
    await wordFile(scratchDocx, ['第一段', '第二段']);
    await hub.push(
      'octo/library',
      {
        'project-files/说明.md': '# 资料说明\n\n旁边的图：\n\n![图一](图一.png)\n\n素材里的图：\n\n![图二](图二.png)\n',
        'project-files/图一.png': bytesOf(pngDataUrl(30, 10, [200, 40, 40])),
        'project-files/assets/图二.png': bytesOf(pngDataUrl(50, 10, [40, 40, 200])),
        'project-files/照片.png': bytesOf(pngDataUrl(64, 32, [40, 160, 40])),
        'project-files/手册.pdf': bytesOf(pdfDataUrl('Kestravon manual')),
        'project-files/报告.docx': readFileSync(scratchDocx),
      },
      'previews',
      world.scratch,
    );
    await page.getByRole('button', { name: '立即同步' }).click();
    await eventually(() => existsSync(path.join(shared, '手册.pdf')), 'the files downloaded', 60_000);

    // The repository as fakehub serves it, one folder at a time with its mapped label.
    await page.getByRole('button', { name: '浏览云端文件' }).click();
    const mapped = list(page).getByRole('button', { name: '文件夹 项目资料' });
    await mapped.waitFor({ timeout: 20_000 });
    await mapped.click();
    await list(page).getByRole('button', { name: '文件夹 assets' }).waitFor();
    expect(await page.getByRole('navigation', { name: '云端路径' }).locator('button').allTextContents()).toEqual(['云端', '项目资料']);

    await choose(page, '文件 说明.md');
    const rendered = preview(page).locator('.cloud-markdown-preview');
    await rendered.getByRole('heading', { name: '资料说明' }).waitFor();
    await eventually(async () => (await rendered.locator('figure.cloud-markdown-image img').count()) === 2, 'both images shown');
    expect(await rendered.locator('figure.cloud-markdown-image img').evaluateAll((images) => images.map((i) => i.getAttribute('alt')))).toEqual(['图一', '图二']);
    await decoded(page, 'figure.cloud-markdown-image img[alt="图一"]', 30);
    await decoded(page, 'figure.cloud-markdown-image img[alt="图二"]', 50);
    expect(await rendered.locator('.cloud-missing-asset').count()).toBe(0);

    await choose(page, '文件 照片.png');
    expect(await content(page).locator('.cloud-image-preview img').getAttribute('alt')).toBe('照片.png');
    await decoded(page, '.cloud-image-preview img', 64);

    await choose(page, '文件 报告.docx');
    const office = content(page).getByRole('region', { name: '报告.docx 只读预览' });
    expect(await office.locator('.cloud-office-pages p').allTextContents()).toEqual(['第一段', '第二段']);

    // A PDF of a mapped project opens its local copy.
    await list(page).getByRole('button', { name: '文件 手册.pdf', exact: true }).click();
    await eventually(
      async () => (await a.driver.recorded()).openedPaths.includes(path.join(shared, '手册.pdf')),
      'the local PDF opened',
    );

    // The readme, saved here, reaches the repository with the next sync.
    const information = page.locator('section.project-information');
    const edit = information.getByRole('button', { name: '维护项目说明' });
    await edit.click();
    const editor = page.getByLabel('README.md', { exact: true });
    await editor.fill('# 资料库\n\n图片、手册和报告。\n');
    await outsideSync(a, 'save_project_readme', () =>
      page.locator('.project-document-panel').getByRole('button', { name: '保存', exact: true }).click(),
    );
    await page.locator('.project-document-notice').getByText('已保存，将在下次同步上传。').waitFor();
    await page.getByRole('button', { name: '立即同步' }).click();
    await eventually(async () => (await hub.show('octo/library', 'README.md')) === '# 资料库\n\n图片、手册和报告。\n', 'readme in the repository', 60_000);

    // A cloud-only project on a repository pushed with plain git; its PDF shows in the frame.
    const pdf = pdfDataUrl('Gallery guide');
    await hub.push('octo/gallery', { 'guide.pdf': bytesOf(pdf), 'cover.png': bytesOf(pngDataUrl(20, 20, [10, 10, 10])) }, 'gallery', world.scratch);
    await page.getByRole('navigation', { name: '项目' }).getByRole('button', { name: '添加项目' }).click();
    await repositoryOption(page, 'octo/gallery').click();
    await page.getByRole('radio', { name: '仅查看云端' }).click();
    await outsideSync(a, 'complete_workspace_setup', () =>
      page.getByRole('button', { name: '添加并查看云端' }).click(),
    );
    await dashboardShows(page, 'octo/gallery');
    await choose(page, '文件 guide.pdf');
    const frame = content(page).locator('iframe.cloud-pdf-preview');
    expect(await frame.getAttribute('src')).toBe(pdf);
    expect(await frame.getAttribute('title')).toBe('PDF 预览：guide.pdf');
    await choose(page, '文件 cover.png');
    await decoded(page, '.cloud-image-preview img', 20);
  });
}, 300_000);
