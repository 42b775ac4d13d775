// Times the preview of a markdown file of about 1 MiB: from the backend's answer to the first
// part in the page and on screen, the longest task of the page meanwhile, and the longest task
// while the preview is scrolled to its end part by part, back to the top and down through it
// again; and the same for a plain text file of about 1 MiB; prints the figures.

import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until } from '../browser/harness';
import { largeMarkdown, largeText } from '../browser/largeDocuments';
import { cloudFile, dashboardScript, fileEntry, folderEntry, plansProject, tree } from '../browser/repositoryFixtures';
import { taskFigures, tracedTasks } from './timings';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

/**
 * The dashboard with one 1 MiB file in the cloud listing, opened in the preview: its read is
 * held, the answer's moment watched for `shown`, then answered; settles a second once `shown`
 * is drawn.
 */
async function openAnsweredPreview(name: string, kind: 'markdown' | 'text', content: string, shown: string) {
  const doc = fileEntry(`project-files/${name}`, 1_000_000);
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
  await page.getByRole('button', { name: `文件 ${name}`, exact: true }).click();
  await until(async () => (await opened.heldCount('file')) === 1, 'file read held');
  await watchAnswer(page, shown);
  await opened.release('file', { value: cloudFile(doc, kind, content) });
  await page.locator(shown).first().waitFor({ timeout: 60_000 });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  return page;
}

test('a 1 MiB markdown preview', async () => {
  const page = await openAnsweredPreview('long.md', 'markdown', largeMarkdown(), '.cloud-markdown-preview h4');
  const first = await firstFigures(page, '.cloud-markdown-preview .markdown-part > *');
  const toEnd = await tracedTasks(page, () => scrollToEnd(page, '.markdown-preparing'));
  const elements = await page.locator('.cloud-markdown-preview *').count();
  const back = await tracedTasks(page, () =>
    page.evaluate(async () => {
      (document.querySelector('.cloud-preview') as HTMLElement).scrollTop = 0;
      for (let i = 0; i < 3; i += 1) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return document.querySelector('.cloud-markdown-preview h4')?.textContent;
    }),
  );
  const down = await tracedTasks(page, () => screenByScreen(page));
  console.log(
    `1 MiB markdown: first part in the page ${first.toDrawn.toFixed(0)} ms and on screen ${first.toShown.toFixed(0)} ms after the answer (${first.count} blocks), longest task of the page ${first.longest.toFixed(0)} ms`,
  );
  console.log(`scrolled to its end: ${toEnd.result.whole.toFixed(0)} ms over ${toEnd.result.frames} frames, ${taskFigures(toEnd)}; ${elements} elements in the preview at its end`);
  console.log(`back to the top at once: ${taskFigures(back)}`);
  console.log(`down through it a screen at a time (${down.result} screens): ${taskFigures(down)}`);
  expect(back.result).toBe('第 1 节 项目进度');
});


/** Scrolls the preview to its end, a frame at a time, until `preparing` is gone. */
function scrollToEnd(page: Page, preparing: string): Promise<{ whole: number; frames: number }> {
  return page.evaluate(async (line) => {
    const pane = document.querySelector('.cloud-preview') as HTMLElement;
    const start = performance.now();
    let frames = 0;
    while (document.querySelector(line)) {
      pane.scrollTop = pane.scrollHeight;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      frames += 1;
    }
    return { whole: performance.now() - start, frames };
  }, preparing);
}

/** Scrolls the preview from its top to its end a screen per frame; gives the screens. */
function screenByScreen(page: Page): Promise<number> {
  return page.evaluate(async () => {
    const pane = document.querySelector('.cloud-preview') as HTMLElement;
    let screens = 0;
    for (let top = 0; top < pane.scrollHeight; top += pane.clientHeight) {
      pane.scrollTop = top;
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      screens += 1;
    }
    return screens;
  });
}

/** Notes the page's long tasks and when the held answer is handed over, and when `selector`
 *  first shows: in the page, and on screen at the end of the frame that draws it. */
function watchAnswer(page: Page, selector: string): Promise<void> {
  return page.evaluate((shown) => {
    const w = window as unknown as PreviewWindow;
    w.longTasks = [];
    w.releaseTask = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) {
        // The task that hands the answer over holds the stand-in's copy of it before the page
        // takes it; only its part after the answer is the page's.
        if (w.answeredAt !== undefined && entry.startTime < w.answeredAt && entry.startTime + entry.duration > w.answeredAt) {
          w.releaseTask = entry.startTime + entry.duration - w.answeredAt;
        } else w.longTasks.push(entry.duration);
      }
    }).observe({ type: 'longtask' });
    // The answer counts from when the bridge's promise settles, after the stand-in has taken
    // the document in, as the shell's message would hand it over.
    const ipc = (window as unknown as { __ipc: { release(name: string, answer: unknown): void } }).__ipc;
    const release = ipc.release.bind(ipc);
    ipc.release = (name, answer) => {
      release(name, answer);
      w.answeredAt = performance.now();
    };
    const seen = new MutationObserver(() => {
      if (!document.querySelector(shown)) return;
      seen.disconnect();
      w.firstDrawn = performance.now();
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (w.firstShown = performance.now());
        channel.port2.postMessage(null);
      });
    });
    seen.observe(document.body, { childList: true, subtree: true });
  }, selector);
}

/** From the answer to the first showing, the longest task since, and how many elements match
 *  `counted`. */
function firstFigures(page: Page, counted: string) {
  return page.evaluate((selector) => {
    const w = window as unknown as PreviewWindow;
    return {
      toDrawn: w.firstDrawn - (w.answeredAt ?? NaN),
      toShown: (w.firstShown ?? NaN) - (w.answeredAt ?? NaN),
      longest: Math.max(w.releaseTask, ...w.longTasks),
      count: document.querySelectorAll(selector).length,
    };
  }, counted);
}

interface PreviewWindow {
  longTasks: number[];
  /** The page's part of the task that handed the answer over, when that task was a long one. */
  releaseTask: number;
  answeredAt?: number;
  firstDrawn: number;
  firstShown?: number;
}

test('a 1 MiB plain text preview', async () => {
  const page = await openAnsweredPreview('sync.log', 'text', largeText(), '.cloud-text-preview');
  const first = await firstFigures(page, '.cloud-text-preview');
  const toEnd = await tracedTasks(page, () => scrollToEnd(page, '.cloud-text-preparing'));
  const end = await page.locator('.cloud-text-part').last().textContent();
  const back = await tracedTasks(page, () =>
    page.evaluate(async () => {
      (document.querySelector('.cloud-preview') as HTMLElement).scrollTop = 0;
      for (let i = 0; i < 3; i += 1) await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    }),
  );
  const down = await tracedTasks(page, () => screenByScreen(page));
  console.log(
    `1 MiB text: in the page ${first.toDrawn.toFixed(0)} ms and on screen ${first.toShown.toFixed(0)} ms after the answer, longest task of the page ${first.longest.toFixed(0)} ms`,
  );
  console.log(`scrolled to its end: ${toEnd.result.whole.toFixed(0)} ms over ${toEnd.result.frames} frames, ${taskFigures(toEnd)}`);
  console.log(`back to the top at once: ${taskFigures(back)}`);
  console.log(`down through it a screen at a time (${down.result} screens): ${taskFigures(down)}`);
  expect(end?.endsWith('字节')).toBe(true);
});

