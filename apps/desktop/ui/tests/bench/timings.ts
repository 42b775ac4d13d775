// What the interface benchmarks share: how a series of timings is printed, the wait their
// timed loops use inside the page, and the page's longest task read from a Chromium trace.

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

/** The longest task of the page's main thread while `run` ran: by the clock, and by the time the
 *  thread itself ran (which a loaded machine stretches far less), in milliseconds. */
export interface TracedTasks<T> {
  result: T;
  longestWall: number;
  longestCpu: number;
}

/** Runs `run` under a Chromium trace of the page and reads its tasks. */
export async function tracedTasks<T>(page: Page, run: () => Promise<T>): Promise<TracedTasks<T>> {
  const browser = page.context().browser();
  if (!browser) throw new Error('no browser to trace');
  await browser.startTracing(page, { categories: ['devtools.timeline', 'disabled-by-default-devtools.timeline'] });
  let result: T;
  let trace: Buffer;
  try {
    result = await run();
  } finally {
    trace = await browser.stopTracing();
  }
  type TraceEvent = { name: string; ph: string; pid: number; tid: number; dur?: number; tdur?: number; args?: { name?: string } };
  const events = (JSON.parse(trace.toString('utf8')) as { traceEvents: TraceEvent[] }).traceEvents;
  const mainThreads = new Set(
    events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  let longestWall = 0;
  let longestCpu = 0;
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'RunTask' || !mainThreads.has(`${e.pid}:${e.tid}`)) continue;
    longestWall = Math.max(longestWall, (e.dur ?? 0) / 1000);
    longestCpu = Math.max(longestCpu, (e.tdur ?? 0) / 1000);
  }
  return { result, longestWall, longestCpu };
}

/** "wall W ms, thread C ms" for a traced run. */
export function taskFigures(traced: { longestWall: number; longestCpu: number }): string {
  return `longest task ${traced.longestWall.toFixed(0)} ms by the clock, ${traced.longestCpu.toFixed(0)} ms of the thread's own time`;
}
