// A user's path that is longer than its place: the banner, the mapping rows and the evidence
// keep their widths at the window's opening size and the narrow layouts, the last name of the
// path stays in view, and the whole path is in the text (copied whole), the tooltip and, once
// focused, on screen.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, until, type Opened } from './harness';
import { dashboardScript, evidence, openDashboard, record } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const fileName = '第一季度最终版本演示视频素材原始文件.mov';
const longPath = `客户项目资料归档/二〇二六年度全部材料/华东区域销售团队/季度汇报与复盘材料/${fileName}`;
const longRoot = '/home/mia/Documents/客户项目资料归档/二〇二六年度全部材料/华东区域销售团队/项目资料';

const tooLarge = {
  id: 'p1',
  state: 'attention',
  errorCode: 'sync_file_too_large',
  issue: { code: 'sync_file_too_large', mappingId: 'm1', location: '项目资料', path: longPath, bytes: 6_442_450_944, canReveal: true },
};

/** Where the characters of `text` inside `selector` are drawn out of sight: past the box of
 *  `within`, or cut by a box that clips them. */
function hiddenCharacters(opened: Opened, selector: string, text: string, within: string): Promise<string[]> {
  return opened.page.locator(selector).first().evaluate(
    (element, [wanted, outer]) => {
      const bounds = (element.closest(outer as string) as Element).getBoundingClientRect();
      const whole = element.textContent ?? '';
      const start = whole.lastIndexOf(wanted as string);
      if (start < 0) return [`"${wanted}" is not in the text`];
      const faults: string[] = [];
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      let offset = 0;
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const value = node.textContent ?? '';
        for (let i = 0; i < value.length; i += 1) {
          const at = offset + i;
          if (at < start || at >= start + (wanted as string).length) continue;
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const rect = range.getBoundingClientRect();
          const inside = (box: DOMRect) => rect.left >= box.left - 0.5 && rect.right <= box.right + 0.5 && rect.width > 0;
          let shown = inside(bounds);
          for (let parent = node.parentElement; shown && parent; parent = parent.parentElement) {
            const style = getComputedStyle(parent);
            if (style.overflowX !== 'visible') {
              // An ellipsis hides what no longer fits: a character the box cuts is not seen.
              shown = inside(parent.getBoundingClientRect()) && !(parent.scrollWidth > parent.clientWidth && style.textOverflow === 'ellipsis' && rect.right > parent.getBoundingClientRect().right - 16);
            }
            if (parent === element.closest(outer as string)) break;
          }
          if (!shown) faults.push(value[i]);
        }
        offset += value.length;
      }
      return faults.length > 0 ? [`${faults.length} characters of "${wanted}" out of sight`] : [];
    },
    [text, within] as const,
  );
}

/** The buttons of `selector` that are not drawn whole: empty, cut or past the box. */
function brokenButtons(opened: Opened, selector: string, within: string): Promise<string[]> {
  return opened.page.locator(selector).evaluateAll(
    (buttons, outer) =>
      buttons.flatMap((button) => {
        const box = button.getBoundingClientRect();
        const bounds = (button.closest(outer) as Element).getBoundingClientRect();
        const text = (button.textContent ?? '').trim();
        const faults: string[] = [];
        if (box.width < 24 || box.height < 20) faults.push(`"${text}" is ${Math.round(box.width)}×${Math.round(box.height)}`);
        if (button.scrollWidth > button.clientWidth + 1) faults.push(`"${text}" cuts its text`);
        if (box.left < bounds.left - 1 || box.right > bounds.right + 1) faults.push(`"${text}" reaches past its box`);
        return faults;
      }),
    within,
  );
}

describe.each([1024, 600, 360])('at %d px', (width) => {
  test('the file-too-large banner keeps its width, its file name, its message and its buttons', async () => {
    const opened = await openDashboard(suite, dashboardScript({ workspaces: [tooLarge] }), { width });
    const banner = opened.page.locator('.activity-attention');
    await banner.getByRole('heading', { name: '同步需要处理' }).waitFor();
    const column = await opened.page.locator('section.content').evaluate((content) => {
      const { left, right } = content.getBoundingClientRect();
      return { left, right, scrolls: content.scrollWidth > content.clientWidth };
    });
    const outer = await banner.evaluate((element) => {
      const { left, right } = element.getBoundingClientRect();
      return { left, right };
    });
    const faults = [
      ...(column.scrolls ? ['the content column scrolls sideways'] : []),
      ...(outer.left < column.left || outer.right > column.right ? ['the banner reaches past the column'] : []),
      ...(await hiddenCharacters(opened, '.sync-issue-file', fileName, '.activity-attention')),
      ...(await hiddenCharacters(opened, '.activity-attention-copy > p:not(.sync-issue-file)', '请移出或拆分后重新检查', '.activity-attention')),
      ...(await brokenButtons(opened, '.activity-attention-actions button', '.activity-attention')),
    ];
    expect(faults).toEqual([]);

    // The whole path: in the tooltip, in the text a selection copies, and on screen once focused.
    const line = banner.locator('.sync-issue-file');
    expect(await line.getAttribute('title')).toBe(`项目资料 / ${longPath}`);
    const path = line.locator('code');
    expect(await path.textContent()).toBe(longPath);
    const copied = await path.evaluate((element) => {
      let text = '';
      document.addEventListener('copy', (event) => (text = event.clipboardData?.getData('text/plain') ?? ''), { once: true });
      document.getSelection()?.selectAllChildren(element);
      document.execCommand('copy');
      return text;
    });
    expect(copied).toBe(longPath);
    await path.focus();
    expect(await opened.page.evaluate(() => document.activeElement?.textContent)).toBe(longPath);
    await until(async () => (await hiddenCharacters(opened, '.sync-issue-file code', longPath, '.activity-attention')).length === 0, 'the whole path shown');
  });

  test('a long folder of a mapping and of evidence keeps the row and shows its last name', async () => {
    const activity = [record('sync-1', { evidence: [evidence({ path: `project-files/${longPath}` })], evidenceTotal: 1 })];
    const opened = await openDashboard(
      suite,
      dashboardScript({
        activity,
        setup: { localRoot: longRoot, mappings: [{ id: 'm1', kind: 'shared_files', localRoot: longRoot, remotePrefix: 'project-files' }] },
      }),
      { width },
    );
    await opened.page.getByRole('button', { name: /查看变更证据/ }).click();
    const faults = [
      ...(await hiddenCharacters(opened, '.mapping-root', '项目资料', '.mapping-paths .path')),
      ...(await hiddenCharacters(opened, '.evidence-heading code', fileName, '.review-evidence')),
    ];
    expect(faults).toEqual([]);
    expect(await opened.page.locator('.mapping-root').textContent()).toBe(longRoot);
  });
});
