// The form for a new private repository, which GitHub creates once the user confirms there.

import type { Kestravon } from '../../app/app';
import { isValidNewRepositoryName } from '../../lib/github';
import { NoticeLine } from './NoticeLine';

export function RepositoryCreation({ setup, repositoryActions }: Pick<Kestravon, 'setup' | 'repositoryActions'>) {
  const login = setup.connectedAccount.value?.login;
  const name = setup.newRepositoryName.value;
  const nameInvalid = name.trim() !== '' && !isValidNewRepositoryName(name);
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
              repositoryActions.chooseNewRepositoryOwner(event.currentTarget.value);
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
              repositoryActions.nameNewRepository(event.currentTarget.value);
            }}
          />
        </label>
        <button
          type="button"
          class="primary"
          disabled={!repositoryActions.newRepositoryReady.value}
          onClick={() => void repositoryActions.createRepositoryOnGitHub()}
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
