// Two devices on one repository, each a HOME, a keyring, a driver and a page: A creates the
// project from its folders and syncs first, B joins with empty folders and downloads; then
// changes travel, a change on both sides waits for the user, a local deletion alone is
// applied, an oversized file is named, a linked source comes and goes, the prompts name the
// repository, the readme edited on A reaches the repository and B; A signs out. No token
// the host issued shows anywhere the page, the driver or its files reach.

import { existsSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { sampleProcesses, type Device } from './backend';
import {
  chooseFoldersAndSave,
  dashboardShows,
  enableSync,
  outsideSync,
  recentRecords,
  repositoryOption,
  signIn,
  signOut,
  statusToggle,
  writeFiles,
} from './journeys';
import { acceptNextDialog, eventually, journeySuite } from './world';
import { scaled } from '../timeScale';

const withWorld = journeySuite({ beforeAll, afterAll });

const plans = { id: 11, full_name: 'octo/plans', private: true };

/** Presses "立即同步" and waits until the driver has answered it. */
async function syncNow(device: Device): Promise<void> {
  const before = device.driver.answered('daemon_sync_now');
  await device.page.getByRole('button', { name: '立即同步' }).click();
  await eventually(() => device.driver.answered('daemon_sync_now') > before, 'sync now answered', 90_000);
}

const attention = (page: Page) => page.locator('.activity-attention');
const review = (page: Page) => page.locator('#conflict-resolution');

/** Opens the review from the status toggle once it asks for handling. */
async function openReview(page: Page): Promise<void> {
  const heading = page.getByRole('heading', { name: '核对本地与 GitHub 差异' });
  await statusToggle(page).getByText('需处理').waitFor({ timeout: 60_000 });
  if ((await heading.count()) === 0) await statusToggle(page).click();
  await heading.waitFor();
}

async function trayText(device: Device): Promise<string[]> {
  return Object.values((await device.driver.recorded()).trayTexts);
}

/** Every file under `root` (skipping the secret-free large ones) that holds `needle`. */
function filesHolding(root: string, needle: string): string[] {
  const found: string[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && statSync(full).size < 64 * 1024 * 1024 && readFileSync(full).includes(needle)) {
        found.push(full);
      }
    }
  };
  if (existsSync(root)) walk(root);
  return found;
}

async function pageHolds(page: Page, needle: string): Promise<boolean> {
  const seen = await page.evaluate(() => {
    const storage = (s: Storage) => JSON.stringify(Object.fromEntries(Object.keys(s).map((k) => [k, s.getItem(k)])));
    return [document.documentElement.outerHTML, storage(localStorage), storage(sessionStorage), document.cookie].join('\n');
  });
  return seen.includes(needle);
}

test('two devices: first sync, changes both ways, review, deletion, oversized file, sources, prompts, readme, account', async () => {
  await withWorld([plans], async (world) => {
    const { hub } = world;
    const processes = sampleProcesses(() => world.devices.flatMap((d) => (d.driver.pid === undefined ? [] : [d.driver.pid])));

    // Device A creates the project from folders that already hold files and syncs first.
    const a = await world.device('a');
    await signIn(a, hub);
    await repositoryOption(a.page, 'octo/plans').click();
    const aShared = world.folder('a', 'files');
    const aKnowledge = world.folder('a', 'notes');
    writeFiles(aShared, { '计划.md': '# 年度计划\n第一季度\n', '报价.txt': '报价 100\n', '旧稿.txt': '不再需要\n' });
    writeFiles(aKnowledge, { '索引.md': '# 知识\n' });
    await chooseFoldersAndSave(a, { shared: aShared, knowledge: aKnowledge }, '创建或导入');
    await dashboardShows(a.page, 'octo/plans');
    await enableSync(a.page);
    // The first sync's record names the commit it pushed.
    await recentRecords(a.page).first().waitFor({ timeout: 30_000 });
    const firstCommit = await hub.head('octo/plans');
    await recentRecords(a.page).first().locator('footer').getByText(`Git ${firstCommit.slice(0, 7)}`).waitFor();
    await eventually(async () => (await trayText(a)).includes('Kestravon：全部已同步'), 'A tray reads all synced');
    expect(await hub.show('octo/plans', 'project-files/计划.md')).toBe('# 年度计划\n第一季度\n');

    // Device B joins with empty folders and downloads.
    const b = await world.device('b');
    await signIn(b, hub);
    await repositoryOption(b.page, 'octo/plans').click();
    const bShared = world.folder('b', 'files');
    const bKnowledge = world.folder('b', 'notes');
    await chooseFoldersAndSave(b, { shared: bShared, knowledge: bKnowledge }, '加入已有项目');
    await dashboardShows(b.page, 'octo/plans');
    await enableSync(b.page);
    await eventually(() => existsSync(path.join(bShared, '计划.md')), 'B downloaded the files', 60_000);
    expect(readFileSync(path.join(bKnowledge, '索引.md'), 'utf8')).toBe('# 知识\n');

    // A change on B shows on A once A's sync has run: a new record naming the file.
    const recordsBefore = await recentRecords(a.page).count();
    const withEvidence = () => recentRecords(a.page).filter({ has: a.page.getByRole('button', { name: /变更证据/ }) });
    const evidenceBefore = await withEvidence().count();
    writeFileSync(path.join(bShared, '计划.md'), '# 年度计划\n第一季度\n第二季度\n');
    await syncNow(b);
    await syncNow(a);
    await eventually(async () => (await recentRecords(a.page).count()) > recordsBefore, 'a new record on A', 30_000);
    await eventually(() => readFileSync(path.join(aShared, '计划.md'), 'utf8').includes('第二季度'), 'the change on A');
    // The newest record with evidence: A's own loop may have checked again since, and a check
    // that found nothing leaves a record of its own above it. The file lands before its record
    // is written, so the download's own record is waited for first: opening an older one would
    // leave the download's closed once it arrives on top.
    await eventually(async () => (await withEvidence().count()) > evidenceBefore, "the download's record on A", 30_000);
    const newest = withEvidence().first();
    await newest.getByRole('button', { name: /查看变更证据/ }).click();
    await newest.locator('code', { hasText: '计划.md' }).first().waitFor();

    // Both sides change one file: A's review lists it as changed on both sides, offers no
    // apply; A settles it by taking B's text and checking again.
    writeFileSync(path.join(bShared, '报价.txt'), '报价 300\n');
    await syncNow(b);
    writeFileSync(path.join(aShared, '报价.txt'), '报价 200\n');
    await syncNow(a);
    await statusToggle(a.page).getByText('需处理').waitFor({ timeout: 60_000 });
    await eventually(async () => (await trayText(a)).includes('Kestravon：需要处理'), 'A tray reads attention');
    await openReview(a.page);
    const quote = review(a.page).locator('.conflict-file', { hasText: '报价.txt' });
    await quote.locator('.conflict-operation').getByText('两端修改').waitFor();
    expect(await review(a.page).getByRole('button', { name: '采用已识别的新版本' }).count()).toBe(0);
    writeFileSync(path.join(aShared, '报价.txt'), '报价 300\n');
    await review(a.page).getByRole('button', { name: '整理完成，重新检查' }).click();
    await statusToggle(a.page).getByText('已同步').waitFor({ timeout: 60_000 });
    expect(await review(a.page).count()).toBe(0);

    // A local deletion alone waits for confirmation, is applied from the review and reaches B.
    rmSync(path.join(aShared, '旧稿.txt'));
    await syncNow(a);
    await openReview(a.page);
    await review(a.page).locator('.conflict-file', { hasText: '旧稿.txt' }).waitFor();
    await review(a.page).getByRole('button', { name: '采用已识别的新版本' }).click();
    await statusToggle(a.page).getByText('已同步').waitFor({ timeout: 60_000 });
    expect(await hub.show('octo/plans', 'project-files/旧稿.txt')).toBeNull();
    // On B the deletion from GitHub waits for confirmation too, and is applied from its review.
    await syncNow(b);
    await openReview(b.page);
    await review(b.page).locator('.conflict-file', { hasText: '旧稿.txt' }).waitFor();
    await review(b.page).getByRole('button', { name: '采用已识别的新版本' }).click();
    await eventually(() => !existsSync(path.join(bShared, '旧稿.txt')), 'the deletion on B', 60_000);
    await statusToggle(b.page).getByText('已同步').waitFor({ timeout: 60_000 });

    // A sparse file over the size limit is named in the banner and revealed on request.
    const oversized = path.join(aShared, '录像.bin');
    writeFileSync(oversized, '');
    truncateSync(oversized, 5 * 1024 * 1024 * 1024 + 1);
    await syncNow(a);
    const banner = attention(a.page);
    await banner.getByText('下面这个文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重新检查。').waitFor({ timeout: 60_000 });
    await banner.locator('.sync-issue-file').getByText('录像.bin', { exact: false }).waitFor();
    await banner.getByRole('button', { name: '在 Finder 中显示' }).click();
    await eventually(async () => (await a.driver.recorded()).revealedPaths.includes(oversized), 'reveal recorded');
    rmSync(oversized);
    await banner.getByRole('button', { name: '重新检查' }).click();
    await statusToggle(a.page).getByText('已同步').waitFor({ timeout: 60_000 });

    // A linked source: saved, listed, removed.
    const sources = a.page.locator('.linked-sources');
    await sources.getByRole('button', { name: /添加第一个关联源/ }).click();
    const editor = a.page.locator('.linked-source-editor');
    await editor.getByLabel('名称').fill('订单服务');
    await editor.getByLabel(/网页地址/).fill('https://github.com/team/orders');
    await outsideSync(a, 'save_linked_source', () => editor.getByRole('button', { name: '保存关联源' }).click());
    await sources.locator('.linked-source-row', { hasText: '订单服务' }).waitFor();
    await outsideSync(a, 'remove_linked_source', async () => {
      const asked = acceptNextDialog(a.page);
      await sources.getByRole('button', { name: '移除关联源 订单服务' }).click();
      expect(await asked).toBe('移除关联源“订单服务”？不会删除原仓库、文档或本地目录。');
    });
    await eventually(async () => (await sources.locator('.linked-source-row').count()) === 0, 'source removed');

    // A reload while a sync runs: the page comes back, the answer is not given twice.
    await a.page.getByRole('button', { name: '立即同步' }).click();
    await a.page.reload();
    await dashboardShows(a.page, 'octo/plans');
    await statusToggle(a.page).getByText('已同步').waitFor({ timeout: 60_000 });

    // The prompts name the repository's address, and the copy reaches the clipboard.
    const address = `${hub.base}octo/plans`;
    await a.page.getByRole('button', { name: '邀请成员加入项目 octo/plans' }).click();
    const invite = a.page.getByRole('dialog', { name: '让新成员安装并绑定项目' });
    expect(await invite.locator('#project-share-prompt').inputValue()).toContain(`需要绑定的项目仓库：${address}`);
    await invite.getByRole('button', { name: '复制给 Agent' }).click();
    await invite.getByRole('button', { name: '已复制', exact: true }).waitFor();
    expect((await a.driver.recorded()).clipboardTexts.at(-1)).toContain(address);
    await a.page.keyboard.press('Escape');
    await a.page.getByRole('button', { name: '把项目上下文交给 Agent octo/plans' }).click();
    const agent = a.page.getByRole('dialog', { name: '交给 Agent 继续工作' });
    const localPrompt = await agent.locator('#agent-context-prompt').inputValue();
    expect(localPrompt).toContain(address);
    expect(localPrompt).toContain(JSON.stringify(aShared));
    await a.page.keyboard.press('Escape');

    // The readme edited on A reaches the repository and B.
    const information = a.page.locator('section.project-information');
    await information.getByRole('button', { name: '维护项目说明' }).click();
    await a.page.getByLabel('README.md', { exact: true }).fill('# 年度计划\n\n两台设备共用的说明。\n');
    await outsideSync(a, 'save_project_readme', () =>
      a.page.locator('.project-document-panel').getByRole('button', { name: '保存', exact: true }).click(),
    );
    await a.page.locator('.project-document-notice').getByText('已保存，将在下次同步上传。').waitFor();
    await syncNow(a);
    await eventually(async () => (await hub.show('octo/plans', 'README.md'))?.includes('两台设备共用的说明。'), 'readme in the repository');
    await syncNow(b);
    await b.page.reload();
    await b.page.locator('section.project-information').getByText('两台设备共用的说明。').waitFor({ timeout: 30_000 });

    // A signs out.
    await signOut(a.page);

    // Every call was answered once, and both drivers are still running.
    for (const device of [a, b]) {
      const ids = device.driver.output.flatMap((line) => {
        const id = (JSON.parse(line) as { id?: unknown }).id;
        return typeof id === 'string' ? [id] : [];
      });
      expect(new Set(ids).size).toBe(ids.length);
      expect(device.driver.running()).toBe(true);
    }

    // No token the host issued reached the pages, the drivers' output or their files, nor
    // the command line or environment of a driver or of anything it started.
    const started = processes.stop();
    expect(started.some((text) => text.includes('--settings'))).toBe(true);
    const tokens = hub.issuedTokens();
    expect(tokens.length).toBeGreaterThan(0);
    for (const token of [...tokens, hub.sentinelToken]) {
      expect(started.filter((text) => text.includes(token))).toEqual([]);
      for (const device of [a, b]) {
        expect(await pageHolds(device.page, token)).toBe(false);
        expect(device.driver.output.join('\n').includes(token)).toBe(false);
        expect(device.driver.stderr().includes(token)).toBe(false);
        expect(filesHolding(device.home, token)).toEqual([]);
      }
    }
  });
}, scaled(600_000));
