// The setup card's repository step: the connected account, existing or new repository, the
// link field, and what to do about a repository that is not yet granted.

import type { Kestravon, PageSlice } from '../../app/app';
import { moveWithinGroup } from '../keys';
import type { Environment } from '../../app/environment';
import { exampleRepositoryAddress, repositoryNameLimit, repositoryWebAddress } from '../../lib/github';
import { AccountButtons, AccountErrorLine } from '../AccountButtons';
import { NoticeLine } from './NoticeLine';
import { ReloadButton, RepositoryBrowser } from './RepositoryBrowser';
import { RepositoryCreation } from './RepositoryCreation';

function AccountLine({ setup, rail, setupActions }: Pick<Kestravon, 'setup' | 'rail' | 'setupActions'>) {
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
          <AccountButtons account={rail} actions={setupActions} look="setup" />
        </span>
      </div>
      <AccountErrorLine account={rail} />
    </>
  );
}

function SourceSwitch({ setup, repositoryActions }: Pick<Kestravon, 'setup' | 'repositoryActions'>) {
  const creating = setup.creatingRepository.value;
  return (
    <div class="repository-source-switch" role="radiogroup" onKeyDown={(event) => moveWithinGroup(event, '[role="radio"]')} aria-label="仓库添加方式">
      <button
        type="button"
        role="radio"
        aria-checked={!creating}
          tabIndex={!creating ? 0 : -1}
        class={!creating ? 'active' : undefined}
        onClick={() => repositoryActions.chooseRepositorySource(false)}
      >
        <strong>选择已有仓库</strong>
        <small>查看已授权仓库，或验证任意公开仓库</small>
      </button>
      <button
        type="button"
        role="radio"
        aria-checked={creating}
          tabIndex={creating ? 0 : -1}
        class={creating ? 'active' : undefined}
        onClick={() => repositoryActions.chooseRepositorySource(true)}
      >
        <strong>新建私有仓库</strong>
        <small>在 GitHub 创建后再返回确认授权</small>
      </button>
    </div>
  );
}

// Of the environment the field needs only the GitHub web base, for the addresses it shows.
function LinkField({
  env,
  setup,
  repositoryActions,
}: { env: Pick<Environment, 'web'> } & Pick<Kestravon, 'setup' | 'repositoryActions'>) {
  const text = setup.repositoryUrlInput.value;
  const reference = repositoryActions.repositoryReference.value;
  const selected = repositoryActions.selectedRepository.value;
  const invalid = text.trim() !== '' && reference === undefined;
  const example = exampleRepositoryAddress(env.web);
  let hint: string;
  if (repositoryActions.repositoryNameTooLong.value) {
    hint = `GitHub 仓库名称最多 ${repositoryNameLimit} 个字符，这个链接中的名称更长，请检查链接。`;
  } else if (invalid) hint = `请输入完整 GitHub 仓库链接，例如 ${example}`;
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
          onInput={(event) => repositoryActions.matchLink(event.currentTarget.value)}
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

function PermissionBox({
  reference,
  page,
  setup,
  repositoryActions,
}: { reference: string } & PageSlice<'connectionPhase'> & Pick<Kestravon, 'setup' | 'repositoryActions'>) {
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
          onClick={() => void repositoryActions.verifyPublicRepository()}
        >
          {verifying ? '正在验证…' : '验证公开仓库'}
        </button>
        <button type="button" class="secondary" onClick={() => void repositoryActions.openRepositoryPage()}>
          在 GitHub 查看
        </button>
        <button
          type="button"
          class="secondary"
          onClick={() => repositoryActions.showAuthorizationExplanation()}
        >
          私有仓库授权说明
        </button>
        <ReloadButton page={page} repositoryActions={repositoryActions} />
      </div>
      <NoticeLine notice={setup.publicNotice.value} className="public-repository-notice" />
    </div>
  );
}

export type RepositorySectionProps = Pick<
  Kestravon,
  'page' | 'setup' | 'rail' | 'repositoryActions' | 'setupActions'
> & { env: Pick<Environment, 'web'> };

export function RepositorySection({
  env,
  page,
  setup,
  rail,
  repositoryActions,
  setupActions,
}: RepositorySectionProps) {
  const reference = repositoryActions.repositoryReference.value;
  const selected = repositoryActions.selectedRepository.value;
  const publicNotice = setup.publicNotice.value;
  return (
    <section class="setup-section repository-section">
      <AccountLine setup={setup} rail={rail} setupActions={setupActions} />
      <SourceSwitch setup={setup} repositoryActions={repositoryActions} />
      {setup.creatingRepository.value ? (
        <RepositoryCreation setup={setup} repositoryActions={repositoryActions} />
      ) : (
        <RepositoryBrowser page={page} setup={setup} repositoryActions={repositoryActions} />
      )}
      <LinkField env={env} setup={setup} repositoryActions={repositoryActions} />
      {reference !== undefined && selected === undefined && (
        <PermissionBox reference={reference} page={page} setup={setup} repositoryActions={repositoryActions} />
      )}
      {selected?.installationId === 0 && publicNotice.text && (
        <NoticeLine notice={publicNotice} className="public-repository-notice standalone" />
      )}
    </section>
  );
}
