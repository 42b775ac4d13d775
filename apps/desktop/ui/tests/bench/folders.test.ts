// Times a folder change in a listing of 20,000 entries: from the click to the new list laid
// out, for folders of 99 entries and for the root of 200 folders (its first 100 drawn), and prints the median and
// the slowest of 20 changes; and the largest folder a project holds (all its 10,000 files in
// one folder): the listing shown, the folder entered and left. Each with the longest task of
// the page.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus } from '../browser/harness';
import { backendLimits } from '../../generated/backendLimits';
import { dashboardScript, fileEntry, folderEntry, plansProject, tree } from '../browser/repositoryFixtures';
import { installSettled, type SettledWindow, summary, taskFigures, tracedTasks } from './timings';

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
  const opening = await tracedTasks(opened.page, async () => {
    await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
    await opened.page.getByRole('button', { name: '文件夹 folder-000' }).waitFor();
  });

  await installSettled(opened.page);
  const traced = await tracedTasks(opened.page, () => opened.page.evaluate(async () => {
    const settled = (count: number) =>
      (window as unknown as SettledWindow).kestravonSettled('.cloud-file-list li', count, '.cloud-file-list');
    // Between two changes the page draws a frame, so that each change is a task of its own.
    const nextTask = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const into: number[] = [];
    const back: number[] = [];
    for (let round = 0; round < 20; round += 1) {
      const folder = document.querySelector(`button[aria-label="文件夹 folder-${String(round * 5).padStart(3, '0')}"]`) as HTMLButtonElement;
      let start = performance.now();
      folder.click();
      await settled(99);
      into.push(performance.now() - start);
      await nextTask();
      const root = document.querySelector('.cloud-breadcrumbs button') as HTMLButtonElement;
      start = performance.now();
      root.click();
      // A long folder is drawn a hundred entries at a time, the next as it is scrolled to.
      await settled(100);
      back.push(performance.now() - start);
      await nextTask();
    }
    return { into, back };
  }));
  const timings = traced.result;
  console.log(`20,000 entries, into a folder of 99: ${summary(timings.into)}`);
  console.log(`20,000 entries, back to the root of 200: ${summary(timings.back)}`);
  console.log(`20,000 entries, the browser opened on the listing (the stand-in's copy of it included): ${taskFigures(opening)}`);
  console.log(`20,000 entries, over the 40 changes: ${taskFigures(traced)}`);
  expect(timings.into).toHaveLength(20);
});

test('a folder of 10,000 files', async () => {
  const entries = [folderEntry('project-files')];
  for (let i = 0; i < backendLimits.mostFiles; i += 1) {
    entries.push(fileEntry(`project-files/资料-${String(i).padStart(5, '0')}.md`, i * 10));
  }
  const opened = await suite.open({
    realClock: true,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      cloud_tree: [{ value: tree(entries) }],
    }),
  });
  const { page } = opened;
  await page.getByRole('heading', { name: '年度计划' }).waitFor();
  await installSettled(page);
  const opening = await tracedTasks(page, async () => {
    await page.getByRole('button', { name: '浏览云端文件' }).click();
    await page.getByRole('button', { name: '文件夹 项目资料', exact: true }).waitFor();
  });
  const traced = await tracedTasks(page, () => page.evaluate(async () => {
    const settled = (count: number) =>
      (window as unknown as SettledWindow).kestravonSettled('.cloud-file-list li', count, '.cloud-file-list');
    // Between two changes the page draws a frame, so that each change is a task of its own.
    const nextTask = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const into: number[] = [];
    const back: number[] = [];
    for (let round = 0; round < 5; round += 1) {
      const folder = document.querySelector('button[aria-label="文件夹 项目资料"]') as HTMLButtonElement;
      let start = performance.now();
      folder.click();
      await settled(100);
      into.push(performance.now() - start);
      await nextTask();
      const root = document.querySelector('.cloud-breadcrumbs button') as HTMLButtonElement;
      start = performance.now();
      root.click();
      await settled(1);
      back.push(performance.now() - start);
      await nextTask();
    }
    return { into, back };
  }));
  const timings = traced.result;
  console.log(`a folder of 10,000 files: the browser opened on its listing (the stand-in's copy of it included): ${taskFigures(opening)}`);
  console.log(`into the folder of 10,000 (its first 100 drawn): ${summary(timings.into)}; back to the root: ${summary(timings.back)}; ${taskFigures(traced)}`);
  expect(timings.into).toHaveLength(5);
});
