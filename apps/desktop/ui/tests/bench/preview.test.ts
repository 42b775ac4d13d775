// Times the preview of a markdown file of about 1 MiB: from the backend's answer to the first
// part drawn, the longest task of the page meanwhile, and the longest task while the preview
// is scrolled to its end, part by part; prints the figures.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until } from '../browser/harness';
import { largeMarkdown } from '../browser/largeDocuments';
import { cloudFile, dashboardScript, fileEntry, folderEntry, plansProject, tree } from '../browser/repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

test('a 1 MiB markdown preview', async () => {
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
  await page.evaluate(() => {
    const w = window as unknown as { longTasks: number[]; firstDrawn?: number; answeredAt?: number };
    w.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) w.longTasks.push(entry.duration);
    }).observe({ type: 'longtask' });
    new MutationObserver(() => {
      if (w.firstDrawn === undefined && document.querySelector('.cloud-markdown-preview h4')) w.firstDrawn = performance.now();
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.evaluate(() => ((window as unknown as { answeredAt: number }).answeredAt = performance.now()));
  await opened.release('file', { value: cloudFile(doc, 'markdown', largeMarkdown()) });
  await page.locator('.cloud-markdown-preview h4').first().waitFor({ timeout: 60_000 });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const first = await page.evaluate(() => {
    const w = window as unknown as { longTasks: number[]; firstDrawn: number; answeredAt: number };
    return { toFirst: w.firstDrawn - w.answeredAt, longest: Math.max(0, ...w.longTasks), blocks: document.querySelectorAll('.cloud-markdown-preview > *').length };
  });
  const scrolled = await page.evaluate(async () => {
    const w = window as unknown as { longTasks: number[] };
    w.longTasks = [];
    const pane = document.querySelector('.cloud-preview') as HTMLElement;
    const start = performance.now();
    while (document.querySelector('.markdown-preparing')) {
      pane.scrollTop = pane.scrollHeight;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }
    return { whole: performance.now() - start, longest: Math.max(0, ...w.longTasks), blocks: document.querySelectorAll('.cloud-markdown-preview > *').length };
  });
  console.log(`1 MiB markdown: first part drawn ${first.toFirst.toFixed(0)} ms after the answer (${first.blocks} elements), longest task ${first.longest.toFixed(0)} ms`);
  console.log(`scrolled to its end: ${scrolled.whole.toFixed(0)} ms, ${scrolled.blocks} elements, longest task ${scrolled.longest.toFixed(0)} ms`);
  expect(scrolled.blocks).toBeGreaterThan(first.blocks);
});
