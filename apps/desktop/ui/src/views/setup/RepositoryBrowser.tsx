// The account's repositories to choose from, with their search, and the explanation of how to
// grant the GitHub App more of them.

import type { Kestravon, PageSlice } from '../../app/app';
import type { GitHubRepository } from '../../types';
import { NoticeLine } from './NoticeLine';

export function ReloadButton({
  page,
  repositoryActions,
}: PageSlice<'connectionPhase'> & Pick<Kestravon, 'repositoryActions'>) {
  const phase = page.connectionPhase.value;
  return (
    <button
      type="button"
      class="secondary small-button"
      disabled={phase !== 'idle'}
      onClick={() => void repositoryActions.reloadRepositories()}
    >
      {phase === 'checking_storage' ? '检查中…' : '重新检查'}
    </button>
  );
}

type BrowserProps = PageSlice<'connectionPhase'> & Pick<Kestravon, 'setup' | 'repositoryActions'>;

function AuthorizationExplanation({ page, setup, repositoryActions }: BrowserProps) {
  const login = setup.connectedAccount.value?.login ?? '';
  const phase = page.connectionPhase.value;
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
          onClick={() => void repositoryActions.openAppInstallationPage()}
        >
          {awaiting ? '等待 GitHub 确认…' : '选择账号并授权私有仓库'}
        </button>
        <button
          type="button"
          class="secondary"
          disabled={phase !== 'idle'}
          onClick={() => void repositoryActions.checkNewAppGrants()}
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

export function RepositoryBrowser({ page, setup, repositoryActions }: BrowserProps) {
  const open = setup.authorizationPanelOpen.value;
  const choices = setup.repositoryChoices.value;
  const shown = repositoryActions.filteredChoices.value;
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
          onClick={() => repositoryActions.toggleAuthorizationPanel()}
        >
          <span aria-hidden="true">{open ? '⌃' : '⌄'}</span> {open ? '收起授权说明' : '授权更多仓库'}
        </button>
      </div>
      {open && <AuthorizationExplanation page={page} setup={setup} repositoryActions={repositoryActions} />}
      {choices.length > 0 ? (
        <>
          <label class="field repository-search">
            <span>搜索仓库</span>
            <input
              type="search"
              placeholder="搜索 Owner 或仓库名"
              value={setup.repositorySearch.value}
              onInput={(event) => {
                repositoryActions.searchRepositories(event.currentTarget.value);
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
                    onClick={() => repositoryActions.chooseRepository(choice)}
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
          <ReloadButton page={page} repositoryActions={repositoryActions} />
        </div>
      )}
    </div>
  );
}
