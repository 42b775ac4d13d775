// Times a folder change in a listing of 20,000 entries: from the click to the new list laid
// out, for folders of 99 entries and for the root of 200 folders, and prints the median and
// the slowest of 20 changes.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus } from '../browser/harness';
import { dashboardScript, fileEntry, folderEntry, plansProject, tree } from '../browser/repositoryFixtures';
import { installSettled, type SettledWindow, summary } from './timings';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

test('folder changes in a listing of 20,000 entries', async () => {
  const entries = [];
  for (let f = 0; f < 200; f += 1) {
    const name = `folder-${String(f).padStart(3, '0')}`;
    entries.push(folderEntry(name));
    for (let i = 0; i < 99; i += 1) entries.push(fileEntry(`${name}/file-${String(i).padStart(2, '0')}.md`, i * 100));
  }
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: tree(entries) }],
    }),
  });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.getByRole('button', { name: '文件夹 folder-000' }).waitFor();

  await installSettled(opened.page);
  const timings = await opened.page.evaluate(async () => {
    const settled = (count: number) =>
      (window as unknown as SettledWindow).kestravonSettled('.cloud-file-list li', count, '.cloud-file-list');
    const into: number[] = [];
    const back: number[] = [];
    for (let round = 0; round < 20; round += 1) {
      const folder = document.querySelector(`button[aria-label="文件夹 folder-${String(round * 7).padStart(3, '0')}"]`) as HTMLButtonElement;
      let start = performance.now();
      folder.click();
      await settled(99);
      into.push(performance.now() - start);
      const root = document.querySelector('.cloud-breadcrumbs button') as HTMLButtonElement;
      start = performance.now();
      root.click();
      await settled(200);
      back.push(performance.now() - start);
    }
    return { into, back };
  });
  console.log(`20,000 entries, into a folder of 99: ${summary(timings.into)}`);
  console.log(`20,000 entries, back to the root of 200: ${summary(timings.back)}`);
  expect(timings.into).toHaveLength(20);
});
