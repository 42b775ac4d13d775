// The setup card and the rail on the real backend: sign in by the device flow, choose a
// repository and two folders, save; add a cloud-only project, switch, remove it; sign out.

import { afterAll, beforeAll, expect, test } from 'vitest';
import { chooseFoldersAndSave, dashboardShows, railEntry, removeProject, repositoryOption, signIn, signOut, writeFiles } from './journeys';
import type { Device } from './backend';
import { acceptNextDialog, journeySuite, type World } from './world';

const withWorld = journeySuite({ beforeAll, afterAll });

/** Device "a" signs in and creates the project on octo/plans from two folders, the shared one
 *  holding `files`. */
async function firstProject(world: World, files: Record<string, string>): Promise<Device> {
  const device = await world.device('a');
  await signIn(device, world.hub);
  await repositoryOption(device.page, 'octo/plans').click();
  await device.page.getByRole('heading', { name: '如何使用这个项目？' }).waitFor();
  const shared = world.folder('a', 'files');
  const knowledge = world.folder('a', 'notes');
  writeFiles(shared, files);
  await chooseFoldersAndSave(device, { shared, knowledge }, '创建或导入');
  return device;
}

const plans = { id: 11, full_name: 'octo/plans', private: true };
const archive = { id: 12, full_name: 'octo/archive', private: true };

test('a first project with two folders, a cloud-only one added, switched to and removed, then signing out', async () => {
  await withWorld([plans, archive], async (world) => {
    await world.hub.push('octo/archive', { 'README.md': '# 归档\n' }, 'archive', world.scratch);
    const device = await firstProject(world, { '计划.md': '# 年度计划\n' });
    const { page } = device;
    await dashboardShows(page, 'octo/plans');
    await page.locator('.status-toggle').getByText('未开启').waitFor();

    // A second, cloud-only project on the other repository; the plans repository is no
    // longer offered.
    await page.getByRole('navigation', { name: '项目' }).getByRole('button', { name: '添加项目' }).click();
    await page.getByRole('heading', { name: '添加项目' }).waitFor();
    expect(await repositoryOption(page, 'octo/plans').count()).toBe(0);
    await repositoryOption(page, 'octo/archive').click();
    await page.getByRole('radio', { name: '仅查看云端' }).click();
    await page.getByRole('button', { name: '添加并查看云端' }).click();
    await dashboardShows(page, 'octo/archive');
    await page.getByText('README.md').first().waitFor({ timeout: 20_000 });

    await railEntry(page, 'octo/plans').click();
    await dashboardShows(page, 'octo/plans');
    const asked = await removeProject(page, 'octo/archive');
    expect(asked).toMatch(/^从 Kestravon 列表移除“.+”？不会删除 GitHub 仓库或本地目录。$/);
    expect(await railEntry(page, 'octo/plans').count()).toBe(1);

    const question = await signOut(page);
    expect(question).toBe(
      '退出只会清除这台 Mac 上 Kestravon 保存的 GitHub 凭证，并暂停自动同步；不会删除项目、仓库或本地文件。确认退出吗？',
    );
    await page.locator('.rail-account-identity').click();
    await page.getByText('本机已退出').waitFor();
  });
}, 180_000);

test('switching the account signs in again by the device flow and returns to the project', async () => {
  await withWorld([plans], async (world) => {
    const device = await firstProject(world, {});
    const { page } = device;
    await dashboardShows(page, 'octo/plans');
    const tokensBefore = world.hub.issuedTokens().length;

    // The stored credential goes at once; the device flow starts again on the card, and the
    // same account's sign-in brings the project's dashboard back.
    world.hub.scriptDevice(['authorization_pending', 'token']);
    await page.locator('.rail-account-identity').click();
    const asked = acceptNextDialog(page);
    await page.getByRole('button', { name: '切换账号' }).click();
    expect(await asked).toBe(
      '切换 GitHub 账号会清除本机当前凭证并暂停同步。已添加项目、GitHub 仓库和本地文件都不会删除。继续吗？',
    );
    await page.getByText('WDJB-MJHT').waitFor({ timeout: 20_000 });
    await page.getByText('WDJB-MJHT').waitFor({ state: 'detached', timeout: 40_000 });
    await dashboardShows(page, 'octo/plans');
    expect(world.hub.issuedTokens().length).toBeGreaterThan(tokensBefore);
    await page.locator('.status-toggle').getByText('未开启').waitFor();
  });
}, 180_000);
