// The account line at every width: at 760 px and below (a window zoomed to 200% among them) the
// account menu with its two actions and the version chip stay reachable from the top bar, and
// the signed-out state on the rail is never the part of its text that is cut.

import type { Dialog } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, until, type Opened } from './harness';
import { dashboardScript, openDashboard } from './records';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const inView = (opened: Opened, selector: string) =>
  opened.page.locator(selector).evaluate((element) => {
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return box.width > 0 && box.height > 0 && box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight && !!hit && element.contains(hit);
  });

describe.each([1024, 900, 760, 600, 360])('at %d px', (width) => {
  test('the account menu and the version check are within reach', async () => {
    const opened = await openDashboard(suite, dashboardScript({ extra: { update_status: [{ value: { currentVersion: '0.3.30', availableVersion: null } }] } }), { width });
    const { page } = opened;
    const identity = page.getByRole('button', { name: /GitHub/ }).and(page.locator('.rail-account-identity'));
    expect(await inView(opened, '.rail-account-identity')).toBe(true);
    await identity.click();
    const menu = page.getByRole('group', { name: 'GitHub 登录管理' });
    await menu.waitFor();
    for (const name of ['切换账号', '退出本机']) {
      const button = menu.getByRole('button', { name });
      expect(await button.evaluate((element) => {
        const box = element.getBoundingClientRect();
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight && !!hit && element.contains(hit);
      }), name).toBe(true);
    }
    const checks = page.getByRole('button', { name: '检查 Kestravon 更新，当前版本 0.3.30' });
    expect(await checks.count()).toBe(1);
    const before = (await opened.calls('update_status')).length;
    await checks.click();
    await until(async () => (await opened.calls('update_status')).length === before + 1, 'a manual check');
  });

  test('signed out, the rail says so in full', async () => {
    const opened = await openDashboard(suite, dashboardScript({ automaticSync: false, extra: { disconnect_github_account: [{ value: null }] } }), { width });
    const { page } = opened;
    await page.locator('.rail-account-identity').click();
    page.once('dialog', (dialog: Dialog) => void dialog.accept());
    await page.getByRole('button', { name: '退出本机' }).click();
    const state = page.locator('.rail-account-identity').getByText('已退出');
    await state.waitFor();
    const cut = await page.locator('.rail-account-identity').evaluate((element) => {
      const faults: string[] = [];
      for (let node: Element | null = element.querySelector('span'); node; node = node.firstElementChild) {
        if (node.scrollWidth > node.clientWidth + 1) faults.push(`${node.className || node.tagName} is cut`);
      }
      return faults;
    });
    expect(cut).toEqual([]);
  });
});
