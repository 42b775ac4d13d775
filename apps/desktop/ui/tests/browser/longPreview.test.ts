// A markdown file near the preview cap (1 MiB): the preview draws its first part at once and
// says the rest is being prepared, and grows a part at a time as the preview is scrolled; it
// never draws the whole document at once, and parts far from the view keep their height
// without their blocks. The page's own clock runs: the parts follow the
// scrolling, not a timer. Its timings (and the scroll to its end) are the bench's.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until } from './harness';
import { backendLimits } from '../../generated/backendLimits';
import { largeMarkdown, largeText } from './largeDocuments';
import { cloudFile, dashboardScript, fileEntry, folderEntry, plansProject, tree } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

test('a 1 MiB markdown preview draws its first part at once and grows as it is scrolled', async () => {
  const doc = fileEntry('project-files/long.md', 1_000_000);
  const listing = tree([folderEntry('project-files'), doc]);
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: listing }],
      cloud_file: [{ value: cloudFile(doc, 'markdown', largeMarkdown()) }],
    }),
  });
  const { page } = opened;
  await page.getByRole('heading', { name: '年度计划' }).waitFor();
  await page.getByRole('button', { name: '浏览云端文件' }).click();
  await page.getByRole('button', { name: '文件夹 项目资料', exact: true }).click();
  await page.getByRole('button', { name: '文件 long.md', exact: true }).click();
  const rendered = page.locator('.cloud-markdown-preview');
  await rendered.getByRole('heading', { name: '第 1 节 项目进度' }).waitFor({ timeout: 60_000 });
  const preparing = rendered.getByRole('status');
  await preparing.waitFor();
  expect(await preparing.textContent()).toMatch(/^正在准备预览… \d+%$/);
  const blocks = rendered.locator('.markdown-part > :not(.markdown-part-spacer)');
  const first = await blocks.count();
  expect(first).toBeLessThan(200);
  // Scrolling to the end of what is drawn draws more, a part at a time, and the parts left far
  // above give up their blocks but keep their place.
  const pane = page.locator('.cloud-preview');
  let parts = await rendered.locator('.markdown-part').count();
  for (let round = 0; round < 30; round += 1) {
    await pane.evaluate((element) => (element.scrollTop = element.scrollHeight));
    await until(async () => (await rendered.locator('.markdown-part').count()) > parts, 'more drawn', 30_000);
    parts = await rendered.locator('.markdown-part').count();
  }
  expect(await preparing.count()).toBe(1);
  await until(async () => (await rendered.locator('.markdown-part-spacer').count()) > 0, 'a part left out', 30_000);
  expect(await blocks.count()).toBeLessThan(parts * 10);
  const firstPart = rendered.locator('.markdown-part').first();
  expect(await firstPart.locator('.markdown-part-spacer').count()).toBe(1);
  // A part left out keeps the height it had drawn: the pane's end stays where it was.
  const before = await pane.evaluate((element) => element.scrollHeight);
  await pane.evaluate((element) => (element.scrollTop = 0));
  await until(async () => (await firstPart.locator('.markdown-part-spacer').count()) === 0, 'the first part drawn again', 30_000);
  await rendered.getByRole('heading', { name: '第 2 节 项目进度' }).waitFor();
  expect(Math.abs((await pane.evaluate((element) => element.scrollHeight)) - before)).toBeLessThan(2);
});

test('a 1 MiB text preview shows its lines in parts, and the parts far from the view keep only their height', async () => {
  const doc = fileEntry('project-files/sync.log', 1_000_000);
  const text = largeText();
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: tree([folderEntry('project-files'), doc]) }],
      cloud_file: [{ value: cloudFile(doc, 'text', text) }],
    }),
  });
  const { page } = opened;
  await page.getByRole('heading', { name: '年度计划' }).waitFor();
  await page.getByRole('button', { name: '浏览云端文件' }).click();
  await page.getByRole('button', { name: '文件夹 项目资料', exact: true }).click();
  await page.getByRole('button', { name: '文件 sync.log', exact: true }).click();
  const pre = page.locator('pre.cloud-text-preview');
  const parts = pre.locator('.cloud-text-part');
  await parts.first().waitFor({ timeout: 60_000 });
  expect(await pre.getByRole('status').textContent()).toMatch(/^正在准备预览… \d+%$/);
  const firstLines = text.slice(0, 200).split('\n')[0];
  expect((await parts.first().textContent())?.startsWith(firstLines)).toBe(true);
  // Scrolled to the end part by part, the whole text is drawn once, in order; the parts far
  // above keep their height without their text.
  const pane = page.locator('.cloud-preview');
  await until(
    async () => {
      await pane.evaluate((element) => (element.scrollTop = element.scrollHeight));
      return (await pre.getByRole('status').count()) === 0;
    },
    'the whole text read',
    120_000,
  );
  const last = await parts.last().textContent();
  expect(text.endsWith(last ?? '-')).toBe(true);
  const emptied = await parts.evaluateAll((elements) => elements.filter((element) => element.textContent === '').length);
  expect(emptied).toBeGreaterThan(0);
  const height = await pane.evaluate((element) => element.scrollHeight);
  await pane.evaluate((element) => (element.scrollTop = 0));
  await until(async () => (await parts.first().textContent()) !== '', 'the first part drawn again', 30_000);
  expect(Math.abs((await pane.evaluate((element) => element.scrollHeight)) - height)).toBeLessThan(2);
});

test('the largest folder a project holds lists its first entries and the rest as it is scrolled', async () => {
  const entries = [folderEntry('project-files')];
  for (let i = 0; i < backendLimits.mostFiles; i += 1) {
    entries.push(fileEntry(`project-files/资料-${String(i).padStart(5, '0')}.md`, 100));
  }
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: tree(entries) }],
      cloud_file: [{ value: cloudFile(entries[1], 'text', '第一份资料') }],
    }),
  });
  const { page } = opened;
  await page.getByRole('heading', { name: '年度计划' }).waitFor();
  await page.getByRole('button', { name: '浏览云端文件' }).click();
  await page.getByRole('button', { name: '文件夹 项目资料', exact: true }).click();
  const list = page.getByRole('navigation', { name: '云端文件列表' });
  const items = list.getByRole('listitem');
  await items.first().waitFor();
  const first = await items.count();
  expect(first).toBeLessThan(500);
  // Each entry says where in the whole folder it stands.
  expect(await items.first().getAttribute('aria-posinset')).toBe('1');
  expect(await items.first().getAttribute('aria-setsize')).toBe(String(backendLimits.mostFiles));
  await until(
    async () => {
      await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
      return (await list.getByRole('button', { name: '文件 资料-09999.md', exact: true }).count()) === 1;
    },
    'the last entry listed',
    120_000,
  );
  expect(await items.last().getAttribute('aria-posinset')).toBe(String(backendLimits.mostFiles));
  expect(await items.count()).toBeLessThan(backendLimits.mostFiles / 2);
  // The first entry, left out far above, is drawn again when scrolled back to, and chosen.
  await list.evaluate((element) => (element.scrollTop = 0));
  await list.getByRole('button', { name: '文件 资料-00000.md', exact: true }).click();
  await page.getByRole('heading', { name: '资料-00000.md' }).waitFor();
});
