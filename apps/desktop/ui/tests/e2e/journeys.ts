// Steps the journeys share, each done and read on the page as the user does and sees it.

import { writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import type { Device, FakeHub } from './backend';
import { acceptNextDialog, eventually } from './world';

/** Signs in from the setup card by the device flow; fakehub approves at its second poll.
 *  The backend takes only an https confirmation address on the web host, while the page opens
 *  only the login page of its own web base, here plain http with a port: so the page keeps
 *  the code on screen and says the page did not open, as it would for any address it does
 *  not trust. */
export async function signIn(device: Device, hub: FakeHub, heading = '连接第一个项目'): Promise<void> {
  const { page } = device;
  await page.getByRole('heading', { name: heading }).waitFor({ timeout: 15_000 });
  hub.scriptDevice(['authorization_pending', 'token']);
  await page.locator('.connect-button').click();
  await page.getByText('WDJB-MJHT').waitFor();
  await page.getByText('GitHub 页面没有自动打开。你可以点击“重新打开 GitHub”，验证码仍然有效。').waitFor();
  await page.getByText('当前登录身份').waitFor({ timeout: 30_000 });
  expect((await device.driver.recorded()).openedUrls).toEqual([]);
}

export const repositoryOption = (page: Page, fullName: string) =>
  page.getByRole('option', { name: `选择仓库 ${fullName}` });

export const railEntry = (page: Page, fullName: string) =>
  page.getByRole('navigation', { name: '项目' }).getByRole('button', { name: new RegExp(`，${fullName}$`) });

/** Chooses both folders through the picker and saves; `mode` is how the usage step joins
 *  the repository. A folder holding files is confirmed for import. */
export async function chooseFoldersAndSave(
  device: Device,
  folders: { shared: string; knowledge: string },
  mode: '创建或导入' | '加入已有项目',
): Promise<void> {
  const { page } = device;
  await page.getByRole('radio', { name: '关联本地目录' }).click();
  await page.getByRole('radio', { name: mode }).click();
  await device.driver.queueFolder(folders.shared);
  await page.getByRole('button', { name: /选择项目资料目录/ }).click();
  await page.getByText(folders.shared).first().waitFor();
  await device.driver.queueFolder(folders.knowledge);
  await page.getByRole('button', { name: /选择项目知识目录/ }).click();
  await page.getByText(folders.knowledge).first().waitFor();
  if (mode === '创建或导入') {
    for (const label of [
      '确认导入此目录。保存前仍会检查 GitHub；两端都有内容时不会保存。',
      '确认导入此项目知识。保存前仍会检查 GitHub；两端都有内容时不会保存。',
    ]) {
      const box = page.getByLabel(label);
      if ((await box.count()) > 0) await box.check();
    }
  }
  await page.getByRole('button', { name: '保存同步盘设置' }).click();
}

/** The dashboard of the project on `fullName` is shown and its rail entry is current. */
export async function dashboardShows(page: Page, fullName: string): Promise<void> {
  await railEntry(page, fullName).waitFor({ timeout: 30_000 });
  await eventually(
    async () => (await railEntry(page, fullName).getAttribute('aria-current')) !== null,
    `${fullName} selected in the rail`,
  );
}

/** Does `act` until the driver answers `cmd` with anything but "sync_in_progress". The backend
 *  refuses a change while a sync runs and the automatic loop may be in one; the page then says
 *  to wait, and the user does it again. */
export async function outsideSync(device: Device, cmd: string, act: () => Promise<void>): Promise<void> {
  // A run of the automatic loop takes a second alone and far longer on a loaded machine: the
  // user keeps trying for two minutes, not a number of times.
  const giveUp = Date.now() + 120_000;
  for (let attempt = 1; ; attempt += 1) {
    const before = device.driver.answered(cmd);
    await act();
    await eventually(() => device.driver.answered(cmd) > before, `${cmd} answered`, 60_000);
    const answer = device.driver.lastAnswer(cmd);
    const busy = answer !== undefined && 'error' in answer && answer.error.includes('sync_in_progress');
    if (!busy) return;
    if (Date.now() > giveUp) throw new Error(`${cmd}: a sync was running at each of ${attempt} tries`);
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

export const statusToggle = (page: Page) => page.locator('.status-toggle');

/** Turns automatic sync on from the status toggle and waits until the page reads "已同步". */
export async function enableSync(page: Page): Promise<void> {
  await statusToggle(page).getByText('未开启').waitFor();
  await statusToggle(page).click();
  await statusToggle(page).getByText('已同步').waitFor({ timeout: 60_000 });
}

export const recentRecords = (page: Page) => page.getByLabel('最近同步记录').locator(':scope > li');

/** Signs out from the account menu, accepting its confirmation. */
export async function signOut(page: Page): Promise<string> {
  const identity = page.locator('.rail-account-identity');
  await identity.click();
  const asked = acceptNextDialog(page);
  await page.getByRole('button', { name: '退出本机' }).click();
  const text = await asked;
  await identity.getByText('GitHub · 已退出').waitFor();
  return text;
}

/** Removes a project from the rail's context menu, accepting its confirmation. */
export async function removeProject(page: Page, fullName: string): Promise<string> {
  await railEntry(page, fullName).click({ button: 'right' });
  const asked = acceptNextDialog(page);
  await page.getByRole('menuitem', { name: '从列表移除' }).click();
  const text = await asked;
  await eventually(async () => (await railEntry(page, fullName).count()) === 0, `${fullName} gone from the rail`);
  return text;
}

export function writeFiles(root: string, files: Record<string, string | Buffer>): void {
  for (const [name, content] of Object.entries(files)) writeFileSync(path.join(root, name), content);
}
