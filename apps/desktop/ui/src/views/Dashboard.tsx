import { useLayoutEffect, useRef } from 'preact/hooks';
import { backendLimits } from '../../generated/backendLimits';
import type { Kestravon, PageSlice } from '../app/app';
import type { Environment } from '../app/environment';
import { ruleArticles } from '../lib/automationRules';
import { mappingKindLabel } from '../lib/labels';
import type { SetupMappingView } from '../types';
import { ActivitySection, type ActivityApp } from './Activity';
import { CloudBrowser, CloudBrowserButton } from './CloudBrowser';
import { PathText } from './PathText';
import {
  CheckIcon,
  ChevronIcon,
  CopyIcon,
  FolderIcon,
  GitHubIcon,
  LayersIcon,
  PencilIcon,
  PeopleIcon,
  RulesIcon,
  SparkIcon,
} from './Icons';
import { LinkedSources } from './LinkedSources';
import { ProjectInformation } from './ProjectInformation';
import { StatusToggle } from './SyncControls';

/** Gives the focus back to `target` when `open` turns from set to clear. */
function useFocusOnClose(open: boolean, target: { current: HTMLElement | null }) {
  const wasOpen = useRef(open);
  useLayoutEffect(() => {
    if (wasOpen.current && !open) target.current?.focus();
    wasOpen.current = open;
  }, [open]);
}

function ProjectTitle({
  page,
  dashboard,
  dashboardActions,
}: PageSlice<'displayName'> & Pick<Kestravon, 'dashboard' | 'dashboardActions'>) {
  const input = useRef<HTMLInputElement>(null);
  const editing = dashboard.renameEditorOpen.value;
  useLayoutEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  if (!editing) {
    return (
      <div class="project-name-row">
        <h1 id="page-title" tabIndex={-1}>
          {page.displayName.value}
        </h1>
        <button
          type="button"
          class="icon-button rename-project-button"
          aria-label="重命名项目"
          title="编辑项目名称"
          disabled={dashboard.renameSaving.value}
          onClick={() => dashboardActions.startRename()}
        >
          <PencilIcon />
        </button>
      </div>
    );
  }
  const saving = dashboard.renameSaving.value;
  return (
    <form
      class="project-name-editor"
      onSubmit={(event) => {
        event.preventDefault();
        void dashboardActions.submitRename();
      }}
    >
      <label class="sr-only" for="project-name-input">
        项目名称
      </label>
      <input
        id="project-name-input"
        ref={input}
        type="text"
        maxLength={backendLimits.projectNameCharacters}
        value={dashboard.renameInput.value}
        onInput={(event) => {
          dashboardActions.typeRename(event.currentTarget.value);
        }}
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            dashboardActions.cancelRename();
          }
        }}
      />
      <button
        type="submit"
        class="primary small-button"
        disabled={dashboard.renameInput.value.trim() === '' || saving}
      >
        {saving ? '保存中' : '保存'}
      </button>
      <button
        type="button"
        class="secondary small-button"
        disabled={saving}
        onClick={() => dashboardActions.cancelRename()}
      >
        取消
      </button>
    </form>
  );
}

function RepositoryLine({
  page,
  dashboard,
  dashboardActions,
  dialogs,
  dialogActions,
}: PageSlice<'setupStatus'> & Pick<Kestravon, 'dashboard' | 'dashboardActions' | 'dialogs' | 'dialogActions'>) {
  const fullName = page.setupStatus.value?.repositoryFullName ?? '';
  const inviteButton = useRef<HTMLButtonElement>(null);
  const agentButton = useRef<HTMLButtonElement>(null);
  useFocusOnClose(dialogs.inviteDialogOpen.value, inviteButton);
  useFocusOnClose(dialogs.agentDialogOpen.value, agentButton);
  return (
    <>
      <div class="repository-title-row">
        <p class="path repository-name" title={fullName}>
          {fullName}
        </p>
        <button
          type="button"
          class="destination-button repository-destination"
          title="在 GitHub 打开仓库网页"
          aria-label={`在 GitHub 打开 ${fullName}`}
          onClick={() => void dashboardActions.openRepositoryPage()}
        >
          <GitHubIcon />
        </button>
        <button
          type="button"
          ref={inviteButton}
          class="destination-button repository-share"
          title="生成新成员安装与绑定提示词"
          aria-label={`邀请成员加入项目 ${fullName}`}
          onClick={() => dialogActions.openInviteDialog()}
        >
          <PeopleIcon />
        </button>
        <button
          type="button"
          ref={agentButton}
          class="agent-context-button"
          title="生成本机或云端 Agent 的项目上下文提示词"
          aria-label={`把项目上下文交给 Agent ${fullName}`}
          onClick={() => dialogActions.openAgentDialog()}
        >
          <SparkIcon />
          给 Agent
        </button>
      </div>
      {dashboard.renameErrorText.value && (
        <p class="error compact-error project-name-error" role="alert">
          {dashboard.renameErrorText.value}
        </p>
      )}
    </>
  );
}

type MappingProps = Pick<Kestravon, 'dashboard' | 'dashboardActions' | 'sync' | 'syncActions'>;

function MappingCard({
  mapping,
  dashboard,
  dashboardActions,
  sync,
  syncActions,
}: { mapping: SetupMappingView } & MappingProps) {
  const label = mappingKindLabel(mapping.kind);
  const offline = syncActions.offlineMapping.value?.id === mapping.id;
  const copied = dashboard.copiedMappingId.value === mapping.id;
  return (
    <li class={offline ? 'path offline' : 'path'}>
      <span class="mapping-title">
        <span class={offline ? 'mapping-state-dot offline' : 'mapping-state-dot'} aria-hidden="true" />
        {label}
      </span>
      <PathText class="mapping-root" path={mapping.localRoot} />
      <code class="remote-prefix">{mapping.remotePrefix}/</code>
      <span class="mapping-actions">
        <button
          type="button"
          class="icon-button"
          disabled={sync.reconnectingMappingId.value === mapping.id}
          aria-label={offline ? `重新连接${label}目录` : `打开${label}目录`}
          title={offline ? `重新连接离线目录：${mapping.localRoot}` : `打开本地目录：${mapping.localRoot}`}
          onClick={() =>
            void (offline
              ? syncActions.reconnectOfflineMapping()
              : dashboardActions.openMappingFolder(mapping.id))
          }
        >
          <FolderIcon />
        </button>
        <button
          type="button"
          class={copied ? 'icon-button copied' : 'icon-button'}
          aria-label={`复制${label}路径`}
          title={copied ? '已复制路径' : `复制本地路径：${mapping.localRoot}`}
          onClick={() => void dashboardActions.copyMappingPath(mapping.id, mapping.localRoot)}
        >
          {copied ? <CheckIcon /> : <CopyIcon />}
        </button>
      </span>
    </li>
  );
}

function MappingCards({ page, ...mappingProps }: PageSlice<'setupStatus' | 'remoteOnly'> & MappingProps) {
  const status = page.setupStatus.value;
  const mappings = status?.mappings ?? [];
  if (mappings.length > 0) {
    return (
      <ul class="mapping-paths" aria-label="本地目录映射">
        {mappings.map((mapping) => (
          <MappingCard key={mapping.id} mapping={mapping} {...mappingProps} />
        ))}
      </ul>
    );
  }
  if (page.remoteOnly.value) {
    return (
      <p class="remote-only-project-status">
        <strong>仅查看云端</strong>
        <span>未关联本地目录，不执行上传、下载或自动提交</span>
      </p>
    );
  }
  return status?.localRoot ? <p class="path project-local-root">
      <PathText path={status.localRoot} />
    </p> : null;
}

type HeaderApp = Pick<
  Kestravon,
  | 'page'
  | 'dashboard'
  | 'dashboardActions'
  | 'dialogs'
  | 'dialogActions'
  | 'sync'
  | 'syncActions'
  | 'cloud'
  | 'cloudActions'
>;

function DashboardHeader({ app }: { app: HeaderApp }) {
  const { page, dashboard, dashboardActions, dialogs, dialogActions, sync, syncActions, cloud, cloudActions } = app;
  return (
    <header class="dashboard-header">
      <div class="repository-identity">
        <ProjectTitle page={page} dashboard={dashboard} dashboardActions={dashboardActions} />
        <RepositoryLine
          page={page}
          dashboard={dashboard}
          dashboardActions={dashboardActions}
          dialogs={dialogs}
          dialogActions={dialogActions}
        />
      </div>
      <MappingCards
        page={page}
        dashboard={dashboard}
        dashboardActions={dashboardActions}
        sync={sync}
        syncActions={syncActions}
      />
      {page.destinationErrorText.value && (
        <p class="error destination-error" role="alert">
          {page.destinationErrorText.value}
        </p>
      )}
      <div class="dashboard-actions">
        <CloudBrowserButton cloud={cloud} cloudActions={cloudActions} />
        <StatusToggle page={page} syncActions={syncActions} />
      </div>
    </header>
  );
}

function LayoutUpgradeBanner({ dashboard, dashboardActions }: Pick<Kestravon, 'dashboard' | 'dashboardActions'>) {
  const needed = dashboardActions.layoutUpgradeNeeded.value;
  const done = dashboard.layoutUpgradeDoneText.value;
  const error = dashboard.layoutUpgradeErrorText.value;
  if (!needed && !done && !error) return null;
  const busy = dashboard.layoutUpgradeBusy.value;
  return (
    <section class="layout-upgrade" aria-labelledby="layout-upgrade-heading">
      <span class="layout-upgrade-icon" aria-hidden="true">
        <LayersIcon />
      </span>
      <div class="layout-upgrade-copy">
        <h2 id="layout-upgrade-heading">{needed ? '升级项目目录' : '项目目录已升级'}</h2>
        {needed ? (
          <>
            <p>在 GitHub 用一个版本提交完成目录改名；本机的项目资料和项目知识文件夹不会移动。</p>
            <p class="layout-upgrade-paths" aria-label="目录迁移规则">
              <code>shared-files/</code> → <code>project-files/</code>
              <code>knowledge-base/</code> → <code>project-knowledge/</code>
            </p>
          </>
        ) : (
          done && <p>{done}</p>
        )}
        {error && (
          <p class="error compact-error layout-upgrade-error" role="alert">
            {error}
          </p>
        )}
      </div>
      {needed && (
        <button
          type="button"
          class="primary"
          disabled={busy}
          onClick={() => void dashboardActions.runLayoutUpgrade()}
        >
          {busy ? '正在安全迁移…' : '升级结构'}
        </button>
      )}
    </section>
  );
}

function AutomationRules({ dashboard, dashboardActions }: Pick<Kestravon, 'dashboard' | 'dashboardActions'>) {
  const open = dashboard.automationRulesOpen.value;
  return (
    <section
      class={open ? 'automation-rules expanded' : 'automation-rules'}
      aria-labelledby="automation-rules-heading"
    >
      <div class="automation-rules-summary">
        <span class="automation-rules-icon" aria-hidden="true">
          <RulesIcon />
        </span>
        <div class="automation-rules-copy">
          <div class="automation-rules-title">
            <h2 id="automation-rules-heading">自动规则</h2>
            <span class="rules-version">RULES V2</span>
            <span class="rules-active">当前执行</span>
          </div>
          <p>同步、审阅和知识沉淀均按固定规则运行，不消耗 AI Token。</p>
          <ul class="rule-promises" aria-label="关键自动规则">
            <li>冲突不覆盖</li>
            <li>非文本留版</li>
            <li>敏感隐藏</li>
            <li>不自动改知识</li>
          </ul>
        </div>
        <button
          type="button"
          class="text-button rules-toggle"
          aria-controls="automation-rules-detail"
          aria-expanded={open}
          aria-label={open ? '收起自动规则' : '查看全部自动规则'}
          title={open ? '收起规则' : '查看全部规则'}
          onClick={() => dashboardActions.toggleAutomationRules()}
        >
          {open ? '收起' : '查看'}
          <ChevronIcon />
        </button>
      </div>
      {open && (
        <div class="automation-rules-detail" id="automation-rules-detail">
          {ruleArticles.map((article) => (
            <article key={article.number}>
              <h3>
                <span>{article.number}</span>
                {article.title}
              </h3>
              <ul>
                {article.items.map(([label, sentence]) => (
                  <li key={label}>
                    <strong>{label}</strong>
                    {sentence}
                  </li>
                ))}
              </ul>
            </article>
          ))}
        </div>
      )}
    </section>
  );
}

/** What the dashboard and its sections read; of the environment, only the GitHub web base. */
export type DashboardApp = HeaderApp &
  ActivityApp &
  Pick<Kestravon, 'linkedSources' | 'linkedSourceActions' | 'documents' | 'documentActions'> & {
    env: Pick<Environment, 'web'>;
  };

// The project's dashboard; a remote-only project has no local folders, so it shows neither
// the linked sources nor the project information and the rules about them.
export function Dashboard({ app }: { app: DashboardApp }) {
  const {
    page,
    env,
    dashboard,
    dashboardActions,
    linkedSources,
    linkedSourceActions,
    cloud,
    cloudActions,
    documents,
    documentActions,
  } = app;
  const remoteOnly = page.remoteOnly.value;
  return (
    <div class="dashboard">
      <DashboardHeader app={app} />
      <LayoutUpgradeBanner dashboard={dashboard} dashboardActions={dashboardActions} />
      {!remoteOnly && (
        <LinkedSources page={page} env={env} linkedSources={linkedSources} linkedSourceActions={linkedSourceActions} />
      )}
      <CloudBrowser page={page} cloud={cloud} cloudActions={cloudActions} />
      {!remoteOnly && <ProjectInformation page={page} documents={documents} documentActions={documentActions} />}
      {!remoteOnly && <AutomationRules dashboard={dashboard} dashboardActions={dashboardActions} />}
      <ActivitySection app={app} />
    </div>
  );
}
