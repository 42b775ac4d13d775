// The style sheet's edge cases, by computed style: the breakpoint boundaries of the cloud
// browser and the dialogs, ellipsis without widening, the disabled look, reduced motion.

import { afterAll, afterEach, beforeAll, expect, test } from 'vitest';
import { browserSuite, configuredStatus, until, type Opened } from './harness';
import { dashboardScript, fileEntry, folderEntry, plansProject, projectDocuments, tree } from './repositoryFixtures';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const longName = `${'季度预算与项目里程碑的详细说明-'.repeat(4)}final.md`;

async function openDashboard(width: number): Promise<Opened> {
  const opened = await suite.open({
    width,
    script: dashboardScript(configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [plansProject]), {
      project_documents: [{ value: projectDocuments({ readme: '# plans\n\n说明。\n' }) }],
      cloud_tree: [{ value: tree([folderEntry('docs'), fileEntry(longName), fileEntry('a.md')]) }],
    }),
  });
  await opened.page.getByRole('heading', { name: '年度计划' }).waitFor();
  await opened.page.getByRole('button', { name: '浏览云端文件' }).click();
  await opened.page.getByRole('button', { name: '文件 a.md' }).waitFor();
  return opened;
}

test('the cloud browser is two panes down to 761 px and stacks at 760 px with the breadcrumbs on their own row', async () => {
  const opened = await openDashboard(761);
  const layout = () =>
    opened.page.evaluate(() => {
      const body = document.querySelector('.cloud-browser-body') as HTMLElement;
      const list = document.querySelector('.cloud-file-list') as HTMLElement;
      const title = (document.querySelector('.cloud-browser-title') as HTMLElement).getBoundingClientRect();
      const crumbs = (document.querySelector('.cloud-breadcrumbs') as HTMLElement).getBoundingClientRect();
      return {
        columns: getComputedStyle(body).gridTemplateColumns.split(' ').length,
        listWidth: list.getBoundingClientRect().width,
        listMaxHeight: getComputedStyle(list).maxHeight,
        crumbsBelowTitle: crumbs.top >= title.bottom,
      };
    });
  expect(await layout()).toEqual({ columns: 2, listWidth: 260, listMaxHeight: 'none', crumbsBelowTitle: false });
  await opened.page.setViewportSize({ width: 760, height: 768 });
  await until(async () => (await layout()).columns === 1, 'stacked');
  expect(await layout()).toMatchObject({ listMaxHeight: '220px', crumbsBelowTitle: true });

  // Dialogs change only at 620 px and below: the footer stacks, the mode picker is one column.
  await opened.page.evaluate(() => {
    const backdrop = document.createElement('div');
    backdrop.className = 'agent-backdrop';
    backdrop.innerHTML =
      '<div class="agent-dialog"><div class="mode-picker"><button>a</button><button>b</button></div><footer><p>n</p><button>c</button></footer></div>';
    document.body.append(backdrop);
  });
  const dialog = () =>
    opened.page.evaluate(() => ({
      footer: getComputedStyle(document.querySelector('.agent-dialog footer') as HTMLElement).flexDirection,
      modes: getComputedStyle(document.querySelector('.mode-picker') as HTMLElement).gridTemplateColumns.split(' ').length,
      padding: getComputedStyle(document.querySelector('.agent-backdrop') as HTMLElement).paddingTop,
    }));
  await opened.page.setViewportSize({ width: 621, height: 768 });
  expect(await dialog()).toEqual({ footer: 'row', modes: 2, padding: '28px' });
  await opened.page.setViewportSize({ width: 620, height: 768 });
  await until(async () => (await dialog()).footer === 'column', 'dialog footer stacked');
  expect(await dialog()).toEqual({ footer: 'column', modes: 1, padding: '14px' });
});

test('a long name ends in an ellipsis without widening its column; disabled buttons fade and stay put; reduced motion only drops the blur', async () => {
  const opened = await openDashboard(1024);
  const name = opened.page.getByRole('button', { name: `文件 ${longName}` }).locator('strong');
  expect(await name.evaluate((el) => ({ clipped: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow }))).toEqual({
    clipped: true,
    overflow: 'ellipsis',
  });
  expect(await opened.page.locator('.cloud-file-list').evaluate((el) => el.getBoundingClientRect().width)).toBe(260);

  await opened.page.getByRole('button', { name: '维护项目说明' }).click();
  await opened.page.getByLabel('README.md', { exact: true }).fill('   ');
  const save = opened.page.locator('.project-document-editor .primary');
  await save.scrollIntoViewIfNeeded();
  const box = await save.boundingBox();
  await opened.page.mouse.move((box?.x ?? 0) + 5, (box?.y ?? 0) + 5);
  await opened.page.mouse.down();
  const look = await save.evaluate((el) => {
    const style = getComputedStyle(el);
    return { disabled: (el as HTMLButtonElement).disabled, opacity: style.opacity, background: style.backgroundColor, cursor: style.cursor, transform: style.transform };
  });
  await opened.page.mouse.up();
  expect(look).toEqual({ disabled: true, opacity: '0.52', background: 'rgb(39, 103, 216)', cursor: 'not-allowed', transform: 'none' });

  const motion = () =>
    opened.page.evaluate(() => ({
      blur: getComputedStyle(document.querySelector('.share-backdrop') as HTMLElement).backdropFilter,
      spinner: getComputedStyle(document.querySelector('.cloud-toolbar-actions svg') as Element).animationName,
    }));
  await opened.script('cloud_tree', [{ hold: 'tree' }]);
  await opened.page.getByRole('button', { name: '刷新云端目录' }).click();
  // A backdrop covers the page, so it joins after the last click.
  await opened.page.evaluate(() => {
    const backdrop = document.createElement('div');
    backdrop.className = 'share-backdrop';
    document.body.append(backdrop);
  });
  expect(await motion()).toEqual({ blur: 'blur(3px)', spinner: 'spin' });
  await opened.page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await motion()).toEqual({ blur: 'none', spinner: 'spin' });
  await opened.release('tree', { value: tree([]) });
});
