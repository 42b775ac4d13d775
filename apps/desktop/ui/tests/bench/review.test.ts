// Times the activity feed at its fullest: 100 records of 24 evidence items each (as many as a
// record keeps). Measures the first list after the status read, and opening and closing one
// record's evidence, from the click to the entries laid out, over 20 records; prints the
// median and the slowest.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite } from '../browser/harness';
import { dashboardScript, evidence, openDashboard, record } from '../browser/records';
import { installSettled, type SettledWindow, summary, taskFigures, tracedTasks } from './timings';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

test('a feed of 100 records with 24 evidence items each', async () => {
  const activity = [];
  for (let r = 0; r < 100; r += 1) {
    const items = [];
    for (let e = 0; e < 24; e += 1) {
      items.push(
        evidence({
          path: `project-files/报告-${r}/第${e}节.md`,
          before: `第 ${e} 节原文 `.repeat(12),
          after: `第 ${e} 节新文 `.repeat(12),
        }),
      );
    }
    activity.push(
      record(`sync-${r}`, { occurredAt: Date.UTC(2026, 0, 5, 8, 0) - r * 60_000, evidence: items, evidenceTotal: 24 }),
    );
  }
  const started = Date.now();
  const opened = await openDashboard(suite, dashboardScript({ activity }), { realClock: true });
  const firstList = Date.now() - started;
  await opened.page.getByLabel('最近同步记录').locator(':scope > li').first().waitFor();

  await installSettled(opened.page);
  const traced = await tracedTasks(opened.page, () => opened.page.evaluate(async () => {
    const toggles = () => document.querySelectorAll<HTMLButtonElement>('.review-toggle, button[aria-expanded]');
    const settled = (count: number) =>
      (window as unknown as SettledWindow).kestravonSettled('.review-evidence li', count, '.review-evidence');
    // Between two changes the page draws a frame, so that each change is a task of its own.
    const nextTask = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const open: number[] = [];
    const close: number[] = [];
    const buttons = [...toggles()].filter((b) => b.textContent?.includes('查看变更证据'));
    for (let round = 0; round < Math.min(20, buttons.length); round += 1) {
      const button = buttons[round];
      let start = performance.now();
      button.click();
      await settled(24);
      open.push(performance.now() - start);
      await nextTask();
      start = performance.now();
      button.click();
      await settled(0);
      close.push(performance.now() - start);
      await nextTask();
    }
    return { open, close };
  }));
  const timings = traced.result;
  console.log(`100 records x 24 evidence: a new page (browser context included) to its first status read applied ${firstList} ms`);
  console.log(`opening one record's 24 evidence items: ${summary(timings.open)}`);
  console.log(`closing them: ${summary(timings.close)}`);
  console.log(`while opening and closing: ${taskFigures(traced)}`);
  // The page loaded again, to its first list of the 100 records.
  const loaded = await tracedTasks(opened.page, async () => {
    await opened.page.reload();
    await opened.page.getByLabel('最近同步记录').locator(':scope > li').first().waitFor();
  });
  console.log(`the page loaded again to its first list: ${taskFigures(loaded)}`);
  expect(timings.open.length).toBeGreaterThan(0);
});
