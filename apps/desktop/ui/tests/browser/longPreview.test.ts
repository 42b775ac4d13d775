// A markdown file near the preview cap (1 MiB): the preview draws its first part at once and
// says the rest is being prepared, and grows a part at a time as the preview is scrolled; it
// never draws the whole document at once, and parts far from the view keep their height
// without their blocks. The page's own clock runs: the parts follow the
// scrolling, not a timer. Its timings (and the scroll to its end) are the bench's.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until } from './harness';
import { largeMarkdown } from './largeDocuments';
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
