import { writeFileSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, test } from 'vitest';
import { browserSuite, configuredStatus, until } from '../browser/harness';
import { largeMarkdown } from '../browser/largeDocuments';
import { cloudFile, dashboardScript, fileEntry, folderEntry, plansProject, tree } from '../browser/repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

test('profile', async () => {
  const doc = fileEntry('project-files/long.md', 1_000_000);
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: tree([folderEntry('project-files'), doc]) }],
      cloud_file: [{ hold: 'file' }],
    }),
  });
  const { page } = opened;
  await page.getByRole('heading', { name: '年度计划' }).waitFor();
  await page.getByRole('button', { name: '浏览云端文件' }).click();
  await page.getByRole('button', { name: '文件夹 项目资料', exact: true }).click();
  await page.getByRole('button', { name: '文件 long.md', exact: true }).click();
  await until(async () => (await opened.heldCount('file')) === 1, 'file read held');
  const browser = opened.context.browser()!;
  await opened.release('file', { value: cloudFile(doc, 'markdown', largeMarkdown()) });
  await page.locator('.cloud-markdown-preview h4').first().waitFor({ timeout: 60_000 });
  await page.evaluate(async () => {
    const pane = document.querySelector('.cloud-preview') as HTMLElement;
    while (document.querySelector('.markdown-preparing')) {
      pane.scrollTop = pane.scrollHeight;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
    pane.scrollTop = 0;
    await new Promise((resolve) => setTimeout(resolve, 500));
  });
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8.execute'] });
  await page.evaluate(async () => {
    const pane = document.querySelector('.cloud-preview') as HTMLElement;
    for (let top = 0; top < pane.scrollHeight / 3; top += pane.clientHeight) {
      pane.scrollTop = top;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
  });
  const buf = await browser.stopTracing();
  writeFileSync(process.env.TRACE_OUT ?? '/tmp/prof63/trace.json', buf);
});
