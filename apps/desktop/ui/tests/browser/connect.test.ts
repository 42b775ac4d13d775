// GitHub's device authorisation on the setup card: polling intervals, cancelling during the
// wait, unsafe confirmation addresses, the failure texts and the held authorisation.

import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { browserSuite, settle, startTime, until, type Opened, type Script } from './harness';

const suite = browserSuite({ beforeAll, afterAll, afterEach });

const prompt = (verificationUri = 'https://github.com/login/device', pollIntervalSeconds = 5) => ({
  userCode: 'WDJB-MJHT',
  verificationUri,
  expiresInSeconds: 900,
  pollIntervalSeconds,
});

const account = { login: 'octo', avatarUrl: 'https://avatars.example/octo' };
const repositories = [
  { id: 11, installationId: 7, fullName: 'octo/plans', private: true },
  { id: 12, installationId: 7, fullName: 'team/handbook', private: false },
];
const connected = { status: 'connected', account, repositories };

async function openCard(script: Script = {}): Promise<Opened> {
  const opened = await suite.open({ script });
  await opened.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
  return opened;
}

function connectButton(opened: Opened) {
  return opened.page.locator('.connect-button');
}

async function pollTimes(opened: Opened): Promise<number[]> {
  return (await opened.calls('poll_github_connection')).map((call) => call.at - startTime);
}

describe('device flow', () => {
  test('polls after the prompt\'s interval, then after each retry_after_seconds, until connected', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [
        { value: { status: 'pending', retry_after_seconds: 10 } },
        { value: { status: 'pending', retry_after_seconds: 7 } },
        { value: connected },
      ],
    });
    await connectButton(opened).click();
    await opened.page.getByText('WDJB-MJHT').waitFor();
    await opened.page.getByText('在 GitHub 页面输入此代码').waitFor();
    await opened.page.getByText('本机安全存储已就绪').waitFor();
    expect((await opened.calls('plugin:opener|open_url')).map((call) => call.args)).toEqual([
      { url: 'https://github.com/login/device' },
    ]);
    await opened.advance(4999);
    expect(await pollTimes(opened)).toEqual([]);
    await opened.advance(1);
    await until(async () => (await pollTimes(opened)).length === 1, 'first poll');
    await opened.advance(10_000);
    await until(async () => (await pollTimes(opened)).length === 2, 'second poll');
    await opened.advance(7000);
    await opened.page.getByText('@octo').waitFor();
    expect(await pollTimes(opened)).toEqual([5000, 15_000, 22_000]);
    await opened.page.getByRole('listbox', { name: '可用 GitHub 仓库' }).waitFor();
  });

  test('cancelling during the wait sends no further poll and returns to the start box', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ value: { status: 'pending', retry_after_seconds: 10 } }],
    });
    await connectButton(opened).click();
    await opened.advance(5000);
    await until(async () => (await pollTimes(opened)).length === 1, 'first poll');
    await opened.page.getByRole('button', { name: '取消连接' }).click();
    await until(async () => (await opened.calls('cancel_github_connection')).length === 1, 'cancel sent');
    await connectButton(opened).getByText('连接 GitHub').waitFor();
    await opened.advance(30_000);
    await settle(opened.page);
    expect(await pollTimes(opened)).toEqual([5000]);
    expect(await connectButton(opened).isEnabled()).toBe(true);
  });

  test('an unsafe confirmation address is never opened; the code stays and polling goes on', async () => {
    const unsafe = [
      'http://github.com/login/device',
      'https://github.example.com/login/device',
      'https://github.com/login/device/extra',
      'not an address',
    ];
    const opened = await openCard({
      begin_github_connection: unsafe.map((uri) => ({ value: prompt(uri) })),
      poll_github_connection: [{ value: { status: 'pending', retry_after_seconds: 5 } }],
    });
    for (const [index] of unsafe.entries()) {
      await connectButton(opened).click();
      await opened.page
        .getByText('GitHub 页面没有自动打开。你可以点击“重新打开 GitHub”，验证码仍然有效。')
        .waitFor();
      await opened.page.getByText('WDJB-MJHT').waitFor();
      await opened.advance(5000);
      await until(async () => (await pollTimes(opened)).length === index + 1, 'poll goes on');
      await opened.page.getByRole('button', { name: '取消连接' }).click();
      await connectButton(opened).getByText('连接 GitHub').waitFor();
    }
    expect(await opened.calls('plugin:opener|open_url')).toEqual([]);
  });

  test('reopening the page again when it cannot be opened names the address to type', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      'plugin:opener|open_url': [{ value: null }, { error: 'Not allowed to open url https://github.com/login/device' }],
    });
    await connectButton(opened).click();
    await opened.page.getByText('WDJB-MJHT').waitFor();
    await opened.page.getByRole('button', { name: '重新打开 GitHub' }).click();
    await opened.page
      .getByText('仍无法打开 GitHub。请在浏览器访问 github.com/login/device 并输入上方验证码。')
      .waitFor();
  });

  test('each failure of the connection has its text and leaves the button usable', async () => {
    const rows: [string, string][] = [
      ['credential_storage_entitlement_missing', '尚未打开 GitHub：当前 Kestravon 安装包缺少 macOS 安全存储授权。请重新安装官方签名版本后重试。'],
      ['credential_storage_interaction_required', '尚未打开 GitHub：请先解锁 Mac，再点击“连接 GitHub”。Kestravon 不会要求你输入系统密码。'],
      ['credential_storage_user_cancelled', '安全存储检查已取消，尚未打开 GitHub。你可以随时重新连接。'],
      ['credential_storage_authentication_failed', '尚未打开 GitHub：macOS 安全存储无法验证当前用户。请重新登录 Mac，或在“钥匙串访问”中修复“登录”钥匙串后重试；Kestravon 不会要求你输入系统密码。'],
      ['credential_storage_unavailable', '尚未打开 GitHub：系统安全存储暂时不可用。请重新启动 Mac 后重试；Kestravon 不会把授权信息保存为明文文件。'],
      ['github_provider_unavailable', 'GitHub 暂时无法访问，请检查网络后重试。'],
      ['github_authorization_expired', 'GitHub 授权码已过期，请重新连接。'],
      ['github_authorization_denied', 'GitHub 授权已取消，你可以随时重新连接。'],
      ['github_account_too_large', 'GitHub 账号授权的仓库数量超出当前版本支持范围。'],
      ['github_provider_rejected', 'GitHub 已返回授权，但账号或仓库信息读取失败。请重试；如果仍失败，请检查 GitHub App 的安装范围。'],
    ];
    const opened = await openCard({ begin_github_connection: rows.map(([code]) => ({ error: code })) });
    for (const [, text] of rows) {
      await connectButton(opened).click();
      await opened.page.locator('.setup-card > .error').getByText(text, { exact: true }).waitFor();
      await until(() => connectButton(opened).isEnabled(), 'button usable');
    }
    expect(await opened.calls('plugin:opener|open_url')).toEqual([]);
  });

  test('a failure while polling drops the code and shows its text', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ error: 'github_authorization_expired' }],
    });
    await connectButton(opened).click();
    await opened.page.getByText('WDJB-MJHT').waitFor();
    await opened.advance(5000);
    await opened.page.getByText('GitHub 授权码已过期，请重新连接。').waitFor();
    expect(await opened.page.getByText('WDJB-MJHT').count()).toBe(0);
  });
});

describe('held authorisation', () => {
  test('600 s after the first storage failure the box closes and the connection is cancelled, a failed retry in between', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ error: 'credential_storage_retry_available' }],
      retry_github_credential_storage: [{ error: 'credential_storage_unavailable' }],
    });
    await connectButton(opened).click();
    await opened.advance(5000);
    await opened.page.getByText('GitHub 已授权，等待安全保存').waitFor();
    await opened.page
      .getByText(
        'GitHub 授权已完成，但安全存储状态在过程中发生变化。授权最多在 Kestravon 内存中保留 10 分钟；点击“重新安全保存”即可继续，无需再次登录。',
      )
      .waitFor();
    const failedAt = await opened.now();

    await opened.advance(60_000);
    await opened.page.getByRole('button', { name: '重新安全保存' }).click();
    await opened.page.getByText('仍无法安全保存。请稍后重试；本次授权会在 10 分钟内自动从内存清除。').waitFor();
    await opened.page.getByText('GitHub 已授权，等待安全保存').waitFor();

    const cancelsBefore = (await opened.calls('cancel_github_connection')).length;
    await opened.advance(failedAt + 600_000 - (await opened.now()) - 1);
    await settle(opened.page);
    expect(await opened.page.getByText('GitHub 已授权，等待安全保存').count()).toBe(1);
    await opened.advance(1);
    await opened.page.getByText('本次 GitHub 授权已过期并已从内存清除，请重新连接 GitHub。').waitFor();
    expect(await opened.page.getByText('GitHub 已授权，等待安全保存').count()).toBe(0);
    const cancels = await opened.calls('cancel_github_connection');
    expect(cancels).toHaveLength(cancelsBefore + 1);
    expect(cancels.at(-1)?.at).toBe(failedAt + 600_000);
    await until(() => connectButton(opened).isEnabled(), 'connect again');
  });

  test('storing again succeeds without opening GitHub again', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ error: 'credential_storage_retry_available' }],
      retry_github_credential_storage: [{ value: connected }],
    });
    await connectButton(opened).click();
    await opened.advance(5000);
    await opened.page.getByRole('button', { name: '重新安全保存' }).click();
    await opened.page.getByText('@octo').waitFor();
    expect(await opened.calls('plugin:opener|open_url')).toHaveLength(1);
    await opened.advance(600_000);
    await settle(opened.page);
    expect(await opened.page.getByText('本次 GitHub 授权已过期并已从内存清除，请重新连接 GitHub。').count()).toBe(0);
  });

  test('a retry told that the held credential expired ends the window at once', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ error: 'credential_storage_retry_available' }],
      retry_github_credential_storage: [{ error: 'credential_storage_retry_expired' }],
    });
    await connectButton(opened).click();
    await opened.advance(5000);
    await opened.page.getByRole('button', { name: '重新安全保存' }).click();
    await opened.page.getByText('本次 GitHub 授权已过期并已从内存清除，请重新连接 GitHub。').waitFor();
    await until(async () => (await opened.calls('cancel_github_connection')).length >= 1, 'cancel sent');
  });

  test('abandoning the held authorisation cancels it and returns to the start box', async () => {
    const opened = await openCard({
      begin_github_connection: [{ value: prompt() }],
      poll_github_connection: [{ error: 'credential_storage_retry_available' }],
    });
    await connectButton(opened).click();
    await opened.advance(5000);
    await opened.page.getByRole('button', { name: '放弃本次授权' }).click();
    await connectButton(opened).getByText('连接 GitHub').waitFor();
    expect(await opened.calls('cancel_github_connection')).toHaveLength(1);
    await opened.advance(600_000);
    await settle(opened.page);
    expect(await opened.calls('cancel_github_connection')).toHaveLength(1);
  });
});
