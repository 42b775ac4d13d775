// Repository content never becomes markup: markdown, file names, commit messages, Office
// cells and documents that carry script, event handlers, javascript: links or outside
// addresses show literally, run nothing and fetch nothing.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until, type Opened } from './harness';
import { cloudFile, commit, dashboardScript, fileEntry, folderEntry, officeContent, plansProject, projectDocuments, tree } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const configured = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]);

const script = '<script>window.pwned = 1</script>';
const handler = '<img src=x onerror="window.pwned = 2">';
const link = '[点我](javascript:window.pwned=3)';
const outside = 'https://attacker.example/track.png';
const htmlFrame = `data:text/html;base64,${Buffer.from('<script>parent.pwned = 4</script>').toString('base64')}`;

const hostileName = `${handler}.md`;
const doc = fileEntry(`docs/${hostileName}`);
const image = fileEntry('docs/pic.png');
const pdf = fileEntry('docs/paper.pdf');
const sheet = fileEntry('docs/sheet.xlsx');
const listing = tree([folderEntry('docs'), doc, image, pdf, sheet, fileEntry('docs/assets.png')]);

const markdown = [
  `# ${script}`,
  `Paragraph ${handler} and ${link}.`,
  `- item ${script}`,
  `| ${handler} | b |`,
  '|---|---|',
  '```html',
  script,
  '```',
  '![pixel](javascript:window.pwned=5)',
  `![tracker](${outside})`,
  '![assets](assets.png)',
].join('\n');

async function watch(opened: Opened, base: string): Promise<string[]> {
  const outsideRequests: string[] = [];
  opened.page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(base) && !url.startsWith('data:')) outsideRequests.push(url);
  });
  return outsideRequests;
}

async function nothingRan(opened: Opened) {
  expect(await opened.page.evaluate(() => (window as unknown as { pwned?: unknown }).pwned)).toBeUndefined();
  const app = opened.page.locator('#app');
  expect(await app.locator('script, a, iframe[src^="data:text"], [onerror]').count()).toBe(0);
  expect(await app.locator('img').evaluateAll((images) => images.map((i) => i.getAttribute('src') ?? '').filter((src) => !src.startsWith('data:image/')))).toEqual([]);
}

test('the cloud browser shows hostile names, markdown, commits, cells and addresses as text', async () => {
  const opened = await suite.open({
    script: dashboardScript(configured, { cloud_tree: [{ value: listing }], open_local_cloud_file: [{ value: false }] }),
  });
  const base = new URL(opened.page.url()).origin;
  const requests = await watch(opened, base);
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.getByRole('button', { name: '文件夹 docs' }).click();
  const entry = opened.page.getByRole('button', { name: `文件 ${hostileName}`, exact: true });
  expect(await entry.locator('strong').textContent()).toBe(hostileName);

  // The markdown file; its one resolvable image answers with an outside address.
  await opened.script('cloud_file', [
    { value: cloudFile(doc, 'markdown', markdown, { history: [commit('a'.repeat(40), `${script} ${link}`, handler)] }) },
    { value: cloudFile(fileEntry('docs/assets.png'), 'image', outside) },
  ]);
  await entry.click();
  const preview = opened.page.locator('.cloud-markdown-preview');
  await preview.waitFor();
  expect(await preview.locator('h3').textContent()).toBe(script);
  expect(await preview.locator('p').first().textContent()).toBe(`Paragraph ${handler} and 点我.`);
  expect(await preview.locator('li').textContent()).toBe(`item ${script}`);
  expect(await preview.locator('th').first().textContent()).toBe(handler);
  expect(await preview.locator('pre').textContent()).toBe(script);
  expect(await preview.locator('.cloud-missing-asset').allTextContents()).toEqual([
    '无法读取附件：javascript:window.pwned=5',
    `无法读取附件：${outside}`,
    '无法读取附件：assets.png',
  ]);
  expect(await opened.page.locator('.cloud-file-heading h3').textContent()).toBe(hostileName);
  expect(await opened.page.locator('.cloud-history strong').textContent()).toBe(`${script} ${link}`);
  expect(await opened.page.locator('.cloud-history small').textContent()).toContain(handler);
  await nothingRan(opened);

  // An image or PDF whose content is not a data address of its kind is not used.
  for (const [file, content, title] of [
    [image, 'javascript:window.pwned=6', '图片文件'],
    [image, outside, '图片文件'],
    [image, 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=', '图片文件'],
    [pdf, htmlFrame, 'PDF 文件'],
    [pdf, outside, 'PDF 文件'],
  ] as const) {
    await opened.script('cloud_file', [{ value: cloudFile(file, file === image ? 'image' : 'pdf', content) }]);
    await opened.page.getByRole('button', { name: `文件 ${file.name}`, exact: true }).click();
    await opened.page.locator('.cloud-preview-unavailable strong').getByText(title).waitFor();
    await nothingRan(opened);
  }

  await opened.script('cloud_file', [
    { value: cloudFile(sheet, 'office', officeContent('excel', [{ title: script, rows: [[handler, link, script]] }])) },
  ]);
  await opened.page.getByRole('button', { name: '文件 sheet.xlsx', exact: true }).click();
  const office = opened.page.locator('.cloud-office-preview');
  await office.waitFor();
  expect(await office.locator('h4').textContent()).toBe(script);
  expect(await office.locator('td').allTextContents()).toEqual([handler, link, script]);
  await nothingRan(opened);
  await until(async () => (await opened.page.evaluate(() => document.readyState)) === 'complete', 'page settled');
  expect(requests).toEqual([]);
});

test('the documents panel shows hostile readme and agent texts as text', async () => {
  const opened = await suite.open({
    script: dashboardScript(configured, {
      project_documents: [
        {
          value: projectDocuments({
            readme: `# ${script}\n\n${handler} ${link}\n\n![x](${outside})\n`,
            agents: `${script}\n`,
            project: `name: ${handler}\n`,
          }),
        },
      ],
    }),
  });
  const base = new URL(opened.page.url()).origin;
  const requests = await watch(opened, base);
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.locator('.project-information-copy > p').getByText(`${handler} 点我`).waitFor();
  await opened.page.getByRole('button', { name: '预览项目资料' }).click();
  const readme = opened.page.getByRole('region', { name: 'README.md 预览' });
  expect(await readme.locator('h3').textContent()).toBe(script);
  expect(await readme.locator('p').textContent()).toBe(`${handler} 点我`);
  await opened.page.getByRole('tab', { name: /^AGENTS/ }).click();
  expect(await opened.page.getByRole('region', { name: 'AGENTS.md 预览' }).textContent()).toBe(script);
  await opened.page.getByRole('tab', { name: /^PROJECT/ }).click();
  expect(await opened.page.locator('pre.project-yaml').textContent()).toBe(`name: ${handler}\n`);
  await nothingRan(opened);
  expect(requests).toEqual([]);
});
