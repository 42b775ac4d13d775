// The setup card: the first project's setup or another project's, its progress steps, and
// its sections in turn: connecting GitHub, then the repository and the usage steps.

import type { Kestravon } from '../../app/app';
import { EndKeptTogether } from '../KeepTogether';
import { ConnectSection } from './ConnectSection';
import { RepositorySection, type RepositorySectionProps } from './RepositorySection';
import { UsageSection } from './UsageSection';

function Steps({
  setup,
  repositoryActions,
  usageActions,
}: Pick<Kestravon, 'setup' | 'repositoryActions' | 'usageActions'>) {
  const selected = repositoryActions.selectedRepository.value;
  const local = setup.localDirectorySync.value;
  const bothFolders = usageActions.bothFoldersChosen.value;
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

/** What the card and its sections read. */
export type SetupCardApp = RepositorySectionProps & Pick<Kestravon, 'usageActions' | 'connectionActions'>;

export function SetupCard({ app }: { app: SetupCardApp }) {
  const { page, env, setup, rail, repositoryActions, setupActions, usageActions, connectionActions } = app;
  const adding = page.addingProject.value;
  return (
    <div class="setup">
      <header class="welcome">
        <div class="welcome-heading">
          <div>
            <p class="eyebrow">{adding ? '新项目' : '首次设置'}</p>
            <h1 id="page-title" tabIndex={-1}>
              {adding ? '添加项目' : '连接第一个项目'}
            </h1>
          </div>
          {adding && (
            <button type="button" class="text-button" onClick={() => setupActions.cancelAddProject()}>
              取消添加
            </button>
          )}
        </div>
        <p>
          <EndKeptTogether text="选择已授权的 GitHub 仓库或新建仓库；可以仅查看云端文件，也可以继续关联项目资料与项目知识目录。" />
        </p>
      </header>
      <Steps setup={setup} repositoryActions={repositoryActions} usageActions={usageActions} />
      <div class="setup-card">
        {setup.connectedAccount.value === undefined ? (
          <ConnectSection page={page} setup={setup} connectionActions={connectionActions} />
        ) : (
          <>
            <RepositorySection
              env={env}
              page={page}
              setup={setup}
              rail={rail}
              repositoryActions={repositoryActions}
              setupActions={setupActions}
            />
            {repositoryActions.selectedRepository.value && (
              <UsageSection setup={setup} repositoryActions={repositoryActions} usageActions={usageActions} />
            )}
          </>
        )}
        {page.setupErrorText.value && (
          <p class="error" role="alert">
            {page.setupErrorText.value}
          </p>
        )}
      </div>
    </div>
  );
}
