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
