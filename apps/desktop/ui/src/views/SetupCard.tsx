import type { Notice } from '../app/state';
import { exampleRepositoryAddress, repositoryWebAddress } from '../lib/github';
import type { FolderCandidate, GitHubRepository } from '../types';
import { useApp } from './context';

function NoticeLine({ notice, className }: { notice: Notice; className: string }) {
  if (!notice.text) return null;
  return (
    <p
      class={notice.error ? `${className} error` : className}
      role={notice.error ? 'alert' : 'status'}
    >
      {notice.text}
    </p>
  );
}

function Steps() {
  const { setup, setupActions } = useApp();
  const selected = setupActions.selectedRepository.value;
  const local = setup.localDirectorySync.value;
  const bothFolders = setupActions.bothFoldersChosen.value;
  const usageDone = selected !== undefined && (!local || bothFolders);
  const usageActive = selected !== undefined && local && !bothFolders;
  const usageSmall = local ? (bothFolders ? '本地目录已确认' : '关联本地目录') : '仅查看云端';
  return (
    <ol class="steps" aria-label="设置进度">
      <li class={selected ? 'done' : 'active'}>
        <span class="step-marker" aria-hidden="true">
          {selected ? '✓' : '1'}
        </span>
        <span class="step-copy">
          <strong>GitHub 仓库</strong>
          <small>{selected?.fullName ?? '选择或新建仓库'}</small>
        </span>
      </li>
      <li class={usageDone ? 'done' : usageActive ? 'active' : undefined}>
        <span class="step-marker" aria-hidden="true">
          {usageDone ? '✓' : '2'}
        </span>
        <span class="step-copy">
          <strong>使用方式</strong>
          <small>{usageSmall}</small>
        </span>
      </li>
    </ol>
  );
}

function ConnectSection() {
  const { state, setup, setupActions } = useApp();
  const phase = state.connectionPhase.value;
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
              onClick={() => void setupActions.retryCredentialStorage()}
            >
              {phase === 'checking_storage' ? '正在重新检查…' : '重新安全保存'}
            </button>
            <button
              type="button"
              class="secondary"
              onClick={() => void setupActions.abandonGitHubConnection()}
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
            onClick={() => void setupActions.reopenDeviceLoginPage()}
          >
            重新打开 GitHub
          </button>
          <button
            type="button"
            class="text-button"
            onClick={() => void setupActions.abandonGitHubConnection()}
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
          onClick={() => void setupActions.connectGitHub()}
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

function AccountLine() {
  const { setup, rail, setupActions } = useApp();
  const account = setup.connectedAccount.value;
  return (
    <>
      <div class="github-account-line" role="status">
        <span class="account-mark" aria-hidden="true">
          ✓
        </span>
        <span class="github-account-copy">
          <small>当前登录身份</small>
          <strong>@{account?.login}</strong>
        </span>
        <span class="github-account-actions">
          <button
            type="button"
            class="text-button"
            disabled={rail.accountBusy.value}
            onClick={() => void setupActions.switchGitHubAccount()}
          >
            切换账号
          </button>
          <button
            type="button"
            class="text-button"
            disabled={rail.accountBusy.value}
            onClick={() => void setupActions.signOutGitHub()}
          >
            退出
          </button>
        </span>
      </div>
      {rail.accountErrorText.value && (
        <p class="error" role="alert">
          {rail.accountErrorText.value}
        </p>
      )}
    </>
  );
}

function SourceSwitch() {
  const { setup, setupActions } = useApp();
  const creating = setup.creatingRepository.value;
  return (
    <div class="repository-source-switch" role="radiogroup" aria-label="仓库添加方式">
      <button
        type="button"
        role="radio"
        aria-checked={!creating}
        class={!creating ? 'active' : undefined}
        onClick={() => setupActions.chooseRepositorySource(false)}
      >
        <strong>选择已有仓库</strong>
        <small>查看已授权仓库，或验证任意公开仓库</small>
      </button>
      <button
        type="button"
        role="radio"
        aria-checked={creating}
        class={creating ? 'active' : undefined}
        onClick={() => setupActions.chooseRepositorySource(true)}
      >
        <strong>新建私有仓库</strong>
        <small>在 GitHub 创建后再返回确认授权</small>
      </button>
    </div>
  );
}

function ReloadButton() {
  const { state, setupActions } = useApp();
  const phase = state.connectionPhase.value;
  return (
    <button
      type="button"
      class="secondary small-button"
      disabled={phase !== 'idle'}
      onClick={() => void setupActions.reloadRepositories()}
    >
      {phase === 'checking_storage' ? '检查中…' : '重新检查'}
    </button>
  );
}

function AuthorizationExplanation() {
  const { state, setup, setupActions } = useApp();
  const login = setup.connectedAccount.value?.login ?? '';
  const phase = state.connectionPhase.value;
  const awaiting = setup.awaitingAppGrants.value;
  return (
    <div class="repository-authorization">
      <div class="repository-authorization-heading">
        <span class="service-icon" aria-hidden="true">
          ↗
        </span>
        <div>
          <strong>私有仓库需要 GitHub App 安装权限</strong>
          <p>
            你连接 Kestravon 的登录身份是 @{login}
            。当前 GitHub App
            支持公开安装，可选择个人账号或你管理的组织，并只授权需要同步的私有仓库；公开仓库仍可在下方直接验证，无需安装。
          </p>
        </div>
      </div>
      <ol class="repository-authorization-steps">
        <li>在 GitHub 安装页选择个人账号或你管理的组织。</li>
        <li>保存授权后返回；当前添加项目内容不会丢失。</li>
        <li>如需读取 @{login} 的公开仓库，直接粘贴链接并验证。</li>
      </ol>
      <div class="repository-authorization-actions button-row">
        <button
          type="button"
          class="primary"
          disabled={awaiting || phase !== 'idle'}
          onClick={() => void setupActions.openAppInstallationPage()}
        >
          {awaiting ? '等待 GitHub 确认…' : '选择账号并授权私有仓库'}
        </button>
        <button
          type="button"
          class="secondary"
          disabled={phase !== 'idle'}
          onClick={() => void setupActions.checkNewAppGrants()}
        >
          {phase !== 'idle' ? '检查中…' : '我已完成，立即检查'}
        </button>
      </div>
      <NoticeLine notice={setup.authorizationNotice.value} className="repository-authorization-notice" />
    </div>
  );
}

function visibilityLine(choice: GitHubRepository): [string, string, string | undefined] {
  if (choice.private) return ['私有仓库', '私有', 'private'];
  if (choice.installationId === 0) return ['公开仓库 · 无需授权 · 只读', '公开只读', undefined];
  return ['公开仓库', '公开', undefined];
}

function RepositoryBrowser() {
  const { setup, setupActions } = useApp();
  const open = setup.authorizationPanelOpen.value;
  const choices = setup.repositoryChoices.value;
  const shown = setupActions.filteredChoices.value;
  return (
    <div class="repository-browser">
      <div class="repository-browser-heading">
        <div>
          <strong>选择可用仓库</strong>
          <p>显示已授权仓库；公开仓库也可以粘贴链接后直接验证为云端只读。</p>
        </div>
        <button
          type="button"
          class="text-button repository-authorization-toggle"
          aria-expanded={open}
          onClick={() => setupActions.toggleAuthorizationPanel()}
        >
          <span aria-hidden="true">{open ? '⌃' : '⌄'}</span> {open ? '收起授权说明' : '授权更多仓库'}
        </button>
      </div>
      {open && <AuthorizationExplanation />}
      {choices.length > 0 ? (
        <>
          <label class="field repository-search">
            <span>搜索仓库</span>
            <input
              type="search"
              placeholder="搜索 Owner 或仓库名"
              value={setup.repositorySearch.value}
              onInput={(event) => {
                setup.repositorySearch.value = event.currentTarget.value;
              }}
            />
          </label>
          {shown.length > 0 ? (
            <div class="repository-choice-list" role="listbox" aria-label="可用 GitHub 仓库">
              {shown.map((choice) => {
                const selected = choice.id === setup.selectedRepositoryId.value;
                const [line, tag, tagClass] = visibilityLine(choice);
                return (
                  <button
                    key={choice.id}
                    type="button"
                    role="option"
                    aria-selected={selected}
                    aria-label={`选择仓库 ${choice.fullName}`}
                    class={selected ? 'repository-choice selected' : 'repository-choice'}
                    onClick={() => setupActions.chooseRepository(choice)}
                  >
                    <span class="repository-choice-icon" aria-hidden="true">
                      {selected ? '✓' : 'GH'}
                    </span>
                    <span class="repository-choice-copy">
                      <strong>{choice.fullName}</strong>
                      <small>
                        {choice.fullName.split('/')[0]} · {line}
                      </small>
                    </span>
                    <span class={tagClass ? `repository-visibility ${tagClass}` : 'repository-visibility'}>
                      {tag}
                    </span>
                  </button>
                );
              })}
            </div>
          ) : (
            <div class="repository-browser-empty">
              <strong>没有匹配的仓库</strong>
              <p>换个关键词，或授权更多仓库后重新检查。</p>
            </div>
          )}
        </>
      ) : (
        <div class="repository-browser-empty">
          <strong>当前没有可添加的已授权仓库</strong>
          <p>可能都已添加，或 Kestravon 还没有获得其他仓库权限。</p>
          <ReloadButton />
        </div>
      )}
    </div>
  );
}

function RepositoryCreation() {
  const { setup, setupActions } = useApp();
  const login = setup.connectedAccount.value?.login;
  const name = setup.newRepositoryName.value;
  const nameInvalid = name.trim() !== '' && !/^[A-Za-z0-9_.-]{1,100}$/.test(name.trim());
  return (
    <div class="repository-creation">
      <div class="repository-creation-heading">
        <div>
          <strong>新建私有项目仓库</strong>
          <p>先在这里选择 Owner 和仓库名，GitHub 负责最后确认创建。</p>
        </div>
        <span class="repository-visibility private">私有</span>
      </div>
      <div class="repository-creation-fields">
        <label class="field">
          <span>新仓库 Owner</span>
          <select
            value={setup.newRepositoryOwner.value}
            onChange={(event) => {
              setup.newRepositoryOwner.value = event.currentTarget.value;
            }}
          >
            {setup.repositoryOwners.value.map((owner) => (
              <option key={owner} value={owner}>
                {owner}
                {owner === login ? '（个人）' : '（组织）'}
              </option>
            ))}
          </select>
        </label>
        <label class="field">
          <span>新仓库名称</span>
          <input
            type="text"
            placeholder="例如 finance-context"
            autocomplete="off"
            spellcheck={false}
            value={name}
            onInput={(event) => {
              setup.newRepositoryName.value = event.currentTarget.value;
            }}
          />
        </label>
        <button
          type="button"
          class="primary"
          disabled={!setupActions.newRepositoryReady.value}
          onClick={() => void setupActions.createRepositoryOnGitHub()}
        >
          {setup.awaitingNewRepository.value ? '等待 GitHub 确认…' : '在 GitHub 新建'}
        </button>
      </div>
      {nameInvalid && (
        <p class="repository-creation-error error" role="alert">
          仓库名只能包含字母、数字、点、横线和下划线。
        </p>
      )}
      <NoticeLine notice={setup.creationNotice.value} className="repository-creation-notice" />
    </div>
  );
}

function LinkField() {
  const { env, setup, setupActions } = useApp();
  const text = setup.repositoryUrlInput.value;
  const reference = setupActions.repositoryReference.value;
  const selected = setupActions.selectedRepository.value;
  const invalid = text.trim() !== '' && reference === undefined;
  const example = exampleRepositoryAddress(env.web);
  let hint: string;
  if (invalid) hint = `请输入完整 GitHub 仓库链接，例如 ${example}`;
  else if (selected) {
    const kind = selected.private
      ? ' · 私有仓库'
      : selected.installationId === 0
        ? ' · 公开仓库 · 云端只读'
        : ' · 公开仓库';
    hint = `✓ 已确认访问 ${selected.fullName}${kind}`;
  } else hint = '粘贴链接即可；Kestravon 不会访问其他仓库。';
  const inputClass = ['repository-url-input', selected ? 'matched' : '', invalid ? 'invalid' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <div class={selected ? 'repository-url-field matched' : invalid ? 'repository-url-field invalid' : 'repository-url-field'}>
      <label for="repository-url">或者粘贴 GitHub 仓库链接</label>
      <div class="repository-url-row">
        <input
          id="repository-url"
          type="url"
          class={inputClass}
          list="authorized-repositories"
          placeholder={example}
          autocomplete="off"
          spellcheck={false}
          value={text}
          onInput={(event) => setupActions.matchLink(event.currentTarget.value)}
        />
        {selected && (
          <span
            class="repository-url-check"
            role="img"
            aria-label={selected.installationId === 0 ? '公开仓库已确认' : '仓库已授权'}
          >
            ✓
          </span>
        )}
      </div>
      <datalist id="authorized-repositories">
        {setup.repositoryChoices.value.map((choice) => (
          <option key={choice.id} value={repositoryWebAddress(env.web, choice.fullName)} />
        ))}
      </datalist>
      <p class="repository-hint">{hint}</p>
    </div>
  );
}

function PermissionBox({ reference }: { reference: string }) {
  const { setup, setupActions } = useApp();
  const verifying = setup.verifyingPublicRepository.value;
  return (
    <div class="repository-permission" role="status">
      <div>
        <strong>这个仓库尚未加入 Kestravon</strong>
        <p>
          如果 {reference}{' '}
          是公开仓库，无需授权即可验证并作为云端只读项目添加；私有仓库必须先获得 GitHub App 安装权限。
        </p>
      </div>
      <div class="button-row">
        <button
          type="button"
          class="primary"
          disabled={verifying}
          onClick={() => void setupActions.verifyPublicRepository()}
        >
          {verifying ? '正在验证…' : '验证公开仓库'}
        </button>
        <button type="button" class="secondary" onClick={() => void setupActions.openRepositoryPage()}>
          在 GitHub 查看
        </button>
        <button
          type="button"
          class="secondary"
          onClick={() => setupActions.showAuthorizationExplanation()}
        >
          私有仓库授权说明
        </button>
        <ReloadButton />
      </div>
      <NoticeLine notice={setup.publicNotice.value} className="public-repository-notice" />
    </div>
  );
}

function RepositorySection() {
  const { setup, setupActions } = useApp();
  const reference = setupActions.repositoryReference.value;
  const selected = setupActions.selectedRepository.value;
  const publicNotice = setup.publicNotice.value;
  return (
    <section class="setup-section repository-section">
      <AccountLine />
      <SourceSwitch />
      {setup.creatingRepository.value ? <RepositoryCreation /> : <RepositoryBrowser />}
      <LinkField />
      {reference !== undefined && selected === undefined && <PermissionBox reference={reference} />}
      {selected?.installationId === 0 && publicNotice.text && (
        <NoticeLine notice={publicNotice} className="public-repository-notice standalone" />
      )}
    </section>
  );
}

function FolderField({
  kind,
  title,
  note,
  chooseText,
  joinWarning,
  confirmText,
  emptyText,
}: {
  kind: 'shared_files' | 'knowledge_base';
  title: string;
  note: string;
  chooseText: string;
  joinWarning: string;
  confirmText: string;
  emptyText: string;
}) {
  const { setup, setupActions } = useApp();
  const folder: FolderCandidate | undefined =
    kind === 'shared_files' ? setup.sharedFolder.value : setup.knowledgeFolder.value;
  const allow =
    kind === 'shared_files' ? setup.allowExistingSharedFiles : setup.allowExistingKnowledgeFiles;
  const picking = setup.folderPickerKind.value;
  const label = picking === kind ? '正在打开选择器…' : (folder?.path ?? chooseText);
  return (
    <div class="field folder-field">
      <span class="folder-field-title">{title}</span>
      <small>{note}</small>
      <button
        type="button"
        class="folder-picker"
        disabled={picking !== undefined}
        onClick={() => void setupActions.chooseFolder(kind)}
      >
        <span aria-hidden="true">⌁</span>
        <span class="path">{label}</span>
        <span class="folder-picker-action">选择</span>
      </button>
      {folder &&
        (folder.empty ? (
          <p class="safe-note">{emptyText}</p>
        ) : setup.joinMode.value === 'join' ? (
          <p class="directory-warning" role="alert">
            {joinWarning}
          </p>
        ) : (
          <label class="existing-confirmation">
            <input
              type="checkbox"
              checked={allow.value}
              onChange={(event) => {
                allow.value = event.currentTarget.checked;
              }}
            />
            <span>{confirmText}</span>
          </label>
        ))}
    </div>
  );
}

function UsageSection() {
  const { setup, setupActions } = useApp();
  const selected = setupActions.selectedRepository.value;
  const local = setup.localDirectorySync.value;
  const publicRepository = selected?.installationId === 0;
  const small = local
    ? '选择两个本地目录后，Kestravon 才会进行上传、下载和版本记录。'
    : publicRepository
      ? '这个公开仓库未经安装授权，只读取云端目录、文件内容和版本；不会启用本地同步。'
      : '只读取已授权仓库的目录、文件内容和版本，不选择、下载或修改本地目录。';
  const completing = setup.completingSetup.value;
  const saveText = completing
    ? local
      ? '正在检查两端内容…'
      : '正在读取云端信息…'
    : local
      ? '保存同步盘设置'
      : '添加并查看云端';
  const joinMode = setup.joinMode.value;
  return (
    <section class="setup-section setup-intent">
      <div class="section-title">
        <h2>如何使用这个项目？</h2>
        <p>{small}</p>
      </div>
      <div class="setup-intent-options" role="radiogroup" aria-label="文件使用方式">
        <button
          type="button"
          role="radio"
          aria-checked={!local}
          class={!local ? 'active' : undefined}
          onClick={() => setupActions.chooseUsage(false)}
        >
          仅查看云端
        </button>
        <button
          type="button"
          role="radio"
          aria-checked={local}
          class={local ? 'active' : undefined}
          disabled={publicRepository}
          onClick={() => setupActions.chooseUsage(true)}
        >
          关联本地目录
        </button>
      </div>
      {!local ? (
        <div class="remote-only-note" role="note">
          <span aria-hidden="true">☁</span>
          <div>
            <strong>不会关联或创建本地同步目录</strong>
            <p>
              添加后直接进入“云端文件”。预览内容来自 GitHub；Kestravon
              不会自动上传、下载、生成提交或改写仓库文件。
            </p>
          </div>
        </div>
      ) : (
        <>
          <div class="code-repository-mapping-note" role="note">
            <span aria-hidden="true">↳</span>
            <div>
              <strong>纯代码仓库的现有代码保持原样</strong>
              <p>
                Kestravon 不会移动或改写仓库根目录中的代码。下面选择的两个本地目录会分别同步到{' '}
                <code>project-files/</code> 和 <code>project-knowledge/</code>
                ；加入已有项目时，远端已有内容只会下载到你选择的空目录。
              </p>
            </div>
          </div>
          <div class="join-mode">
            <strong>这台 Mac 如何接入？</strong>
            <p>新成员默认从 GitHub 下载，避免把旧目录误判为项目变更。</p>
            <div class="setup-intent-options" role="radiogroup" aria-label="项目接入方式">
              <button
                type="button"
                role="radio"
                aria-checked={joinMode === 'join'}
                class={joinMode === 'join' ? 'active' : undefined}
                onClick={() => setupActions.chooseJoinMode('join')}
              >
                加入已有项目
              </button>
              <button
                type="button"
                role="radio"
                aria-checked={joinMode === 'import'}
                class={joinMode === 'import' ? 'active' : undefined}
                onClick={() => setupActions.chooseJoinMode('import')}
              >
                创建或导入
              </button>
            </div>
          </div>
          <FolderField
            kind="shared_files"
            title="项目资料"
            note="原始材料与交付成果 · 双向同步"
            chooseText="选择项目资料目录"
            joinWarning="加入已有项目必须使用空目录。这个目录不会被修改，请重新选择。"
            confirmText="确认导入此目录。保存前仍会检查 GitHub；两端都有内容时不会保存。"
            emptyText="✓ 空文件夹，可以安全开始"
          />
          <FolderField
            kind="knowledge_base"
            title="项目知识"
            note="Wiki、Markdown 或 Obsidian 项目目录 · 双向同步"
            chooseText="选择项目知识目录"
            joinWarning="加入已有项目必须使用空目录。原有 Vault 不会被修改，请重新选择。"
            confirmText="确认导入此项目知识。保存前仍会检查 GitHub；两端都有内容时不会保存。"
            emptyText="✓ 空目录，可以安全开始"
          />
          <p class="fine-print">
            同步可见文档与附件；<code>.obsidian</code>、浏览器 Profile 等隐藏配置和运行数据不会上传。
          </p>
        </>
      )}
      <button
        type="button"
        class="primary wide"
        disabled={setupActions.saveDisabled.value}
        onClick={() => void setupActions.completeSetup()}
      >
        {saveText}
      </button>
    </section>
  );
}

export function SetupCard() {
  const { state, setup, setupActions } = useApp();
  const adding = state.addingProject.value;
  return (
    <div class="setup">
      <header class="welcome">
        <div class="welcome-heading">
          <div>
            <p class="eyebrow">{adding ? '新项目' : '首次设置'}</p>
            <h1 id="page-title">{adding ? '添加项目' : '连接第一个项目'}</h1>
          </div>
          {adding && (
            <button type="button" class="text-button" onClick={() => setupActions.cancelAddProject()}>
              取消添加
            </button>
          )}
        </div>
        <p>
          选择已授权的 GitHub 仓库或新建仓库；可以仅查看云端文件，也可以继续关联项目资料与项目知识目录。
        </p>
      </header>
      <Steps />
      <div class="setup-card">
        {setup.connectedAccount.value === undefined ? (
          <ConnectSection />
        ) : (
          <>
            <RepositorySection />
            {setupActions.selectedRepository.value && <UsageSection />}
          </>
        )}
        {state.setupErrorText.value && (
          <p class="error" role="alert">
            {state.setupErrorText.value}
          </p>
        )}
      </div>
    </div>
  );
}
