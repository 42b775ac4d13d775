// What the interface benchmarks share: how a series of timings is printed, and the wait their
// timed loops use inside the page.

import type { Page } from 'playwright-core';

/** What installSettled adds to the page's window. */
export interface SettledWindow {
  /** Resolves once `selector` matches `count` elements, after the layout of `laidOut` has been
   *  taken, so that a timing ends with the entries laid out. */
  kestravonSettled(selector: string, count: number, laidOut: string): Promise<void>;
}

/** Gives the page `kestravonSettled`: the timed loops run in the page, where they cannot import. */
export function installSettled(page: Page): Promise<void> {
  return page.evaluate(() => {
    (window as unknown as SettledWindow).kestravonSettled = (selector, count, laidOut) =>
      new Promise<void>((resolve) => {
        const check = () => {
          if (document.querySelectorAll(selector).length === count) {
            document.querySelector(laidOut)?.getBoundingClientRect();
            resolve();
          } else queueMicrotask(check);
        };
        check();
      });
  });
}

/** The median and the slowest of `values`, in milliseconds. */
export function summary(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, slowest ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

/** What watchLongTasks adds to the page's window. */
interface LongTaskWindow {
  kestravonLongTasks: number[];
}

/** Starts noting the page's long tasks (over 50 ms); longestTask reads them. */
export function watchLongTasks(page: Page): Promise<void> {
  return page.evaluate(() => {
    const w = window as unknown as LongTaskWindow;
    w.kestravonLongTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) w.kestravonLongTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
}

/** The longest task noted since the last call (0 when none took over 50 ms), after the tasks
 *  under way have been reported; starts the next count. */
export function longestTask(page: Page): Promise<number> {
  return page.evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const w = window as unknown as LongTaskWindow;
    const longest = Math.max(0, ...w.kestravonLongTasks);
    w.kestravonLongTasks = [];
    return longest;
  });
}
