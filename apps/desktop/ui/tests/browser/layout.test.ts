// The layout at the window's opening size and the breakpoints (1024, 900, 760 and 600 px wide,
// 768 high): the import check boxes beside their labels, the box of a repository not yet
// added, the colour of a refusal, the dashboard at its top after saving a setup, and mapping
// cards across the header. Each screen is also checked for content that leaves its column or
// spills out of its box; a failing check saves a screenshot and names it.

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, configuredStatus, project, statusView, until, type Opened } from './harness';
import { evidence, stagedRecord } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });
const widths = [1024, 900, 760, 600];

const account = { login: 'octo', avatarUrl: 'https://avatars.example/octo' };
const plans = { id: 11, installationId: 7, fullName: 'octo/plans', private: true };
const sharedRoot = '/home/mia/Documents/客户项目/项目资料';
const knowledgeRoot = '/home/mia/Documents/客户项目/项目知识';

const saved = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'octo/plans' }, [project('p1', '年度计划', 'octo/plans')], {
  localRoot: sharedRoot,
  mappings: [
    { id: 'm1', kind: 'shared_files', localRoot: sharedRoot, remotePrefix: 'project-files' },
    { id: 'm2', kind: 'knowledge_base', localRoot: knowledgeRoot, remotePrefix: 'project-knowledge' },
  ],
});

/** Signs in on a fresh card at `width` px; the one repository is preselected. */
async function signedIn(width: number): Promise<Opened> {
  const opened = await suite.open({
    width,
    script: {
      begin_github_connection: [
        { value: { userCode: 'WDJB-MJHT', verificationUri: 'https://github.com/login/device', expiresInSeconds: 900, pollIntervalSeconds: 5 } },
      ],
      poll_github_connection: [{ value: { status: 'connected', account, repositories: [plans] } }],
      choose_sync_folder: [{ value: { path: sharedRoot, empty: false } }, { value: { path: knowledgeRoot, empty: false } }],
      inspect_public_github_repository: [{ error: 'public_repository_not_found_or_private' }],
      complete_workspace_setup: [{ value: saved }],
      automatic_sync_preference: [{ value: false }],
      daemon_status: [{ value: statusView([]) }],
      daemon_activity: [{ value: [] }],
    },
  });
  await opened.page.locator('.connect-button').click();
  await opened.page.getByText('WDJB-MJHT').waitFor();
  await opened.advance(5000);
  await opened.page.getByText('当前登录身份').waitFor();
  return opened;
}

type Box = { left: number; right: number; top: number; bottom: number; width: number; height: number };

function box(opened: Opened, selector: string): Promise<Box> {
  return opened.page.locator(selector).first().evaluate((element) => {
    const { left, right, top, bottom, width, height } = element.getBoundingClientRect();
    return { left, right, top, bottom, width, height };
  });
}

/** What leaves the content column or spills out of its own box: the page or the column
 *  scrolling sideways, an element reaching past the column's edges, and an element whose
 *  content is wider than it without being cut or scrolled. */
function layoutFaults(opened: Opened): Promise<string[]> {
  return opened.page.evaluate(() => {
    const faults: string[] = [];
    const name = (element: Element) => {
      const classes = typeof element.className === 'string' && element.className ? `.${element.className.trim().split(/\s+/).join('.')}` : '';
      const text = (element.textContent ?? '').trim().slice(0, 24);
      return `${element.tagName.toLowerCase()}${classes} "${text}"`;
    };
    const root = document.scrollingElement as Element;
    if (root.scrollWidth > window.innerWidth) faults.push(`the page scrolls sideways (${root.scrollWidth} > ${window.innerWidth})`);
    const content = document.querySelector('section.content') as HTMLElement;
    if (content.scrollWidth > content.clientWidth) faults.push(`the content column scrolls sideways (${content.scrollWidth} > ${content.clientWidth})`);
    const column = content.getBoundingClientRect();
    // An element inside a box that cuts or scrolls its content is that box's to hold.
    const clipped = (element: Element) => {
      for (let parent = element.parentElement; parent && parent !== content; parent = parent.parentElement) {
        if (getComputedStyle(parent).overflowX !== 'visible') return true;
      }
      return false;
    };
    for (const element of content.querySelectorAll('*')) {
      const style = getComputedStyle(element);
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0 || style.visibility === 'hidden' || style.position === 'fixed') continue;
      if (!clipped(element) && (rect.left < column.left - 1 || rect.right > column.right + 1)) {
        faults.push(`${name(element)} reaches past the column (${Math.round(rect.left)}–${Math.round(rect.right)})`);
      }
      const html = element as HTMLElement;
      if (style.display !== 'inline' && style.overflowX === 'visible' && html.scrollWidth > html.clientWidth + 1 && html.clientWidth > 0) {
        faults.push(`${name(element)} spills out of its box (${html.scrollWidth} > ${html.clientWidth})`);
      }
    }
    return faults;
  });
}

/** Fails with the faults found and a screenshot of the screen that shows them. */
async function expectSound(opened: Opened, screen: string, checks: Record<string, boolean> = {}) {
  const faults = [...(await layoutFaults(opened)), ...Object.entries(checks).filter(([, ok]) => !ok).map(([what]) => what)];
  if (faults.length === 0) return;
  const width = opened.page.viewportSize()?.width;
  const file = path.join(mkdtempSync(path.join(tmpdir(), 'kestravon-layout-')), `${screen}-${width}.png`);
  await opened.page.screenshot({ path: file, fullPage: true });
  expect(faults, `${screen} at ${width} px (screenshot: ${file})`).toEqual([]);
}

/** The characters of the last line the element's text is laid out in, less the closing
 *  punctuation. */
function lastLine(opened: Opened, selector: string): Promise<string> {
  return opened.page.locator(selector).first().evaluate((element) => {
    const placed: { character: string; top: number }[] = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      for (let i = 0; i < text.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (rect && text[i].trim() !== '') placed.push({ character: text[i], top: rect.top });
      }
    }
    const bottom = Math.max(...placed.map((p) => p.top));
    return placed
      .filter((p) => Math.abs(p.top - bottom) < 4)
      .map((p) => p.character)
      .join('')
      .replace(/[。，；、]+$/, '');
  });
}

describe.each(widths)('at %d px', (width) => {
  test('the setup introduction ends in no line of one character', async () => {
    const setup = await suite.open({ width });
    await setup.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    expect((await lastLine(setup, '.welcome > p')).length).toBeGreaterThan(1);
  });

  test('the conflict review header ends in no line of one character', async () => {
    const staged = await suite.open({
      width,
      script: {
        setup_status: [{ value: saved }],
        automatic_sync_preference: [{ value: true }],
        daemon_status: [{ value: statusView([{ id: 'p1', state: 'attention', errorCode: 'sync_conflicts_staged' }]) }],
        daemon_activity: [{ value: [stagedRecord([evidence({ path: 'project-files/a.docx', operation: 'deleted' })])] }],
      },
    });
    await staged.page.getByRole('button', { name: '处理同步', exact: true }).click();
    expect((await lastLine(staged, '.conflict-resolution header p')).length).toBeGreaterThan(1);
  });

  test('the import check boxes sit beside their labels; after saving, the dashboard opens at its top with its cards across the header', async () => {
    const opened = await signedIn(width);
    const { page } = opened;
    await page.getByRole('radio', { name: '关联本地目录' }).click();
    await page.getByRole('radio', { name: '创建或导入' }).click();
    await page.getByRole('button', { name: /选择项目资料目录/ }).click();
    await page.getByRole('button', { name: /选择项目知识目录/ }).click();
    const confirmations = page.locator('.existing-confirmation');
    await until(async () => (await confirmations.count()) === 2, 'two confirmations');
    const placement = await confirmations.evaluateAll((labels) =>
      labels.map((label) => {
        const box = (label as HTMLElement).getBoundingClientRect();
        const check = (label.querySelector('input') as HTMLElement).getBoundingClientRect();
        const span = label.querySelector('span') as HTMLElement;
        const text = span.getBoundingClientRect();
        const oneLine = text.height < 1.5 * parseFloat(getComputedStyle(span).lineHeight);
        return {
          checkBox: check.width <= 20 && check.height <= 20,
          textBeside: text.left - check.right >= 0 && text.left - check.right <= 12,
          // A label breaks its line only where the row ends.
          textWide: oneLine || text.width >= box.width - check.width - 16,
        };
      }),
    );
    await expectSound(opened, 'setup-import', {
      'each check box is a small square': placement.every((p) => p.checkBox),
      'each label starts beside its check box': placement.every((p) => p.textBeside),
      'each label wraps only at the end of its row': placement.every((p) => p.textWide),
    });

    for (const label of await confirmations.all()) await label.locator('input').check();
    const save = page.getByRole('button', { name: '保存同步盘设置' });
    await save.scrollIntoViewIfNeeded();
    expect(await page.locator('section.content').evaluate((content) => content.scrollTop)).toBeGreaterThan(0);
    await save.click();
    await page.getByRole('heading', { name: '年度计划' }).waitFor();
    await page.getByText('点击右上角“未开启”开始首次同步。').waitFor();

    const column = await box(opened, 'section.content');
    const title = await box(opened, '#page-title');
    const toggle = await box(opened, '.status-toggle');
    const header = await box(opened, '.dashboard-header');
    const cards = await page.locator('.mapping-paths .path').evaluateAll((items) =>
      items.map((item) => {
        const root = item.querySelector('.mapping-root') as HTMLElement;
        return { right: item.getBoundingClientRect().right, pathCut: root.scrollWidth > root.clientWidth };
      }),
    );
    await expectSound(opened, 'dashboard-after-setup', {
      'the content column starts at its top': (await page.locator('section.content').evaluate((c) => c.scrollTop)) === 0,
      'the title is in view': title.top >= column.top && title.bottom <= column.bottom,
      'the status toggle is in view': toggle.top >= column.top && toggle.bottom <= column.bottom,
      'the mapping cards reach across the header': cards.length === 2 && cards.every((card) => Math.abs(card.right - header.right) <= 1),
      'paths with room beside them are not cut': cards.every((card) => !card.pathCut),
    });
  });

  test('a repository not yet added keeps its text readable beside or above its buttons; a refusal reads as one', async () => {
    const opened = await signedIn(width);
    const { page } = opened;
    await page.locator('#repository-url').fill('someone/open-data');
    const permission = page.locator('.repository-permission');
    await permission.waitFor();
    const text = await box(opened, '.repository-permission > div:first-child');
    const buttons = await box(opened, '.repository-permission .button-row');
    const whole = await box(opened, '.repository-permission');
    const stacked = buttons.top >= text.bottom;
    const buttonWidths = await permission.locator('.button-row button').evaluateAll((items) => items.map((item) => item.getBoundingClientRect().width));
    await expectSound(opened, 'setup-permission', {
      'the text is at least 240 px wide': text.width >= 240,
      'stacked, the text takes the whole box': !stacked || text.width >= whole.width - 40,
      'up to 980 px the text stands above the buttons': width > 980 || stacked,
      'up to 760 px the buttons take the whole width': width > 760 || buttonWidths.every((w) => Math.abs(w - buttons.width) <= 1),
    });

    await permission.getByRole('button', { name: '验证公开仓库' }).click();
    const notice = permission.locator('.public-repository-notice');
    await notice.getByText('GitHub 没有公开返回这个仓库。请检查链接；如果它是私有仓库，必须先把 Kestravon GitHub App 安装到仓库所属账户。').waitFor();
    const look = await notice.evaluate((element) => {
      const style = getComputedStyle(element);
      return { color: style.color, background: style.backgroundColor, border: style.borderTopColor, role: element.getAttribute('role') };
    });
    expect(look).toEqual({ color: 'rgb(155, 44, 44)', background: 'rgb(255, 241, 241)', border: 'rgb(240, 209, 209)', role: 'alert' });
    await expectSound(opened, 'setup-permission-refused');
  });
});
