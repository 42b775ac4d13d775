// The focus outline of every control reached by Tab, on the setup card and on the dashboard
// with its rail, is drawn and stands out at least 3:1 from what is around it, measured from the
// computed style: the outline's colour over the background it is drawn on.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, type Opened } from './harness';
import { dashboardScript, openDashboard } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

/** Presses Tab until the focus comes round again (at most `limit` times) and returns, for each
 *  control it reached whose outline is missing or too faint, what is wrong. */
async function faintOutlines(opened: Opened, limit = 60): Promise<string[]> {
  const faults: string[] = [];
  const seen = new Set<string>();
  for (let step = 0; step < limit; step += 1) {
    await opened.page.keyboard.press('Tab');
    const found = await opened.page.evaluate(() => {
      const element = document.activeElement as HTMLElement | null;
      if (!element || element === document.body) return null;
      const parse = (value: string): number[] => {
        const parts = value.match(/[\d.]+/g)?.map(Number) ?? [0, 0, 0, 0];
        return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
      };
      const over = (top: number[], bottom: number[]) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3]));
      // The colour a pixel behind `from` shows: its own background over its parents', down to white.
      const behind = (from: Element | null): number[] => {
        const layers: number[][] = [];
        for (let node = from; node; node = node.parentElement) {
          const colour = parse(getComputedStyle(node).backgroundColor);
          if (colour[3] > 0) layers.push(colour);
          if (colour[3] === 1) break;
        }
        let result = [255, 255, 255];
        for (const layer of layers.reverse()) result = over(layer, result);
        return result;
      };
      const luminance = (rgb: number[]) => {
        const [r, g, b] = rgb.map((c) => {
          const s = c / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const style = getComputedStyle(element);
      const name = `${element.tagName.toLowerCase()} "${(element.getAttribute('aria-label') ?? element.textContent ?? '').trim().slice(0, 30)}"`;
      const key = `${name}@${Math.round(element.getBoundingClientRect().top)}`;
      const width = parseFloat(style.outlineWidth);
      if (style.outlineStyle === 'none' || !(width >= 2)) return { key, fault: `${name}: no outline (${style.outlineStyle} ${style.outlineWidth})` };
      // An outline drawn inside the control lies on its background, one outside on its parent's.
      const ground = behind(parseFloat(style.outlineOffset) < 0 ? element : element.parentElement);
      const line = over(parse(style.outlineColor), ground);
      const [light, dark] = [luminance(line), luminance(ground)].sort((a, b) => b - a);
      const ratio = (light + 0.05) / (dark + 0.05);
      return { key, fault: ratio >= 3 ? '' : `${name}: ${ratio.toFixed(2)}:1` };
    });
    if (!found) continue;
    if (seen.has(found.key)) break;
    seen.add(found.key);
    if (found.fault) faults.push(found.fault);
  }
  expect(seen.size).toBeGreaterThan(1);
  return faults;
}

test('on the setup card', async () => {
  const opened = await suite.open();
  await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
  expect(await faintOutlines(opened)).toEqual([]);
});

test('on the dashboard and its rail', async () => {
  const opened = await openDashboard(suite, dashboardScript());
  expect(await faintOutlines(opened)).toEqual([]);
});
