// The setup card's first section before an account is connected: the storage check and the
// connect button, the device code while GitHub waits, or the held authorisation to store
// again.

import type { Kestravon, PageSlice } from '../../app/app';

export function ConnectSection({
  page,
  setup,
  connectionActions,
}: PageSlice<'connectionPhase'> & Pick<Kestravon, 'setup' | 'connectionActions'>) {
  const phase = page.connectionPhase.value;
  const prompt = setup.devicePrompt.value;
  let box;
  if (setup.storageRetryPending.value) {
    box = (
      <div class="storage-retry" role="status">
        <span class="service-icon warning" aria-hidden="true">
          !
        </span>
        <div>
          <strong>GitHub 已授权，等待安全保存</strong>
          <p>
            授权信息最多在 Kestravon 内存中保留 10
            分钟，超时、关闭或取消都会自动清除。重新安全保存不会再次打开 GitHub。
          </p>
          <div class="button-row">
            <button
              type="button"
              class="primary"
              disabled={phase !== 'idle'}
              onClick={() => void connectionActions.retryCredentialStorage()}
            >
              {phase === 'checking_storage' ? '正在重新检查…' : '重新安全保存'}
            </button>
            <button
              type="button"
              class="secondary"
              onClick={() => void connectionActions.abandonGitHubConnection()}
            >
              放弃本次授权
            </button>
          </div>
        </div>
      </div>
    );
  } else if (prompt) {
    box = (
      <div class="device-flow">
        {setup.storageReady.value && (
          <p class="preflight ready">
            <span class="preflight-marker" aria-hidden="true">
              ✓
            </span>
            <span>
              <strong>本机安全存储已就绪</strong>
              <small>GitHub 授权完成后，凭据可以安全保存，不会写入明文文件。</small>
            </span>
          </p>
        )}
        <div class="device-code-box" aria-live="polite">
          <p>在 GitHub 页面输入此代码</p>
          <p class="device-code">{prompt.userCode}</p>
          <p class="device-wait">
            <span class="spinner" aria-hidden="true" />
            等待 GitHub 确认，请不要关闭应用
          </p>
        </div>
        <div class="device-actions button-row">
          <button
            type="button"
            class="secondary"
            onClick={() => void connectionActions.reopenDeviceLoginPage()}
          >
            重新打开 GitHub
          </button>
          <button
            type="button"
            class="text-button"
            onClick={() => void connectionActions.abandonGitHubConnection()}
          >
            取消连接
          </button>
        </div>
      </div>
    );
  } else {
    const ready = setup.storageReady.value;
    const title =
      phase === 'checking_storage'
        ? '正在验证本机安全存储…'
        : ready
          ? '本机安全存储已就绪'
          : '先验证本机安全存储';
    const buttonText =
      phase === 'checking_storage'
        ? '正在检查本机安全存储…'
        : phase === 'opening_github'
          ? '正在打开 GitHub…'
          : phase === 'cancelling'
            ? '正在清理本次连接…'
            : '连接 GitHub';
    box = (
      <div class="connect-start">
        <p class={ready ? 'preflight ready' : 'preflight'}>
          <span class="preflight-marker" aria-hidden="true">
            {ready ? '✓' : '1'}
          </span>
          <span>
            <strong>{title}</strong>
            <small>只写入并立即删除一个非敏感测试项，不读取其他钥匙串内容。全部通过后才会打开 GitHub。</small>
          </span>
        </p>
        <button
          type="button"
          class="primary wide connect-button"
          disabled={phase !== 'idle'}
          onClick={() => void connectionActions.connectGitHub()}
        >
          {buttonText}
        </button>
        <p class="fine-print">
          一次点击完成安全检查和 GitHub 连接。检查失败时不会打开 GitHub，也不会请求账号授权。
        </p>
      </div>
    );
  }
  return (
    <section class="setup-section connect-section">
      <div class="card-heading">
        <span class="service-icon" aria-hidden="true">
          GH
        </span>
        <div>
          <h2>连接 GitHub</h2>
          <p>登录后，Kestravon 会读取你明确授权的同步仓库。</p>
        </div>
      </div>
      {box}
    </section>
  );
}
