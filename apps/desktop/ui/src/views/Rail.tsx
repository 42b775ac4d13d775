import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Kestravon, PageSlice } from '../app/app';
import type { RailActions } from '../app/rail';
import { syncStateMarkerClass } from '../lib/labels';
import type { ProjectSummaryView } from '../types';
import { AccountButtons, AccountErrorLine } from './AccountButtons';

function BrandMark() {
  return (
    <span class="brand-mark" aria-hidden="true">
      <span />
      <span />
    </span>
  );
}

function PlusIcon() {
  return (
    <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
      <path d="M8 3v10M3 8h10" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" />
    </svg>
  );
}

const promises: readonly [string, string][] = [
  ['安全授权', '登录始终在 GitHub 完成'],
  ['冲突保护', '检测到冲突即暂停，不覆盖文件'],
  ['版本恢复', '每次更新都有版本记录'],
];

function TrustList() {
  return (
    <ul class="trust-list" aria-label="产品保障">
      {promises.map(([title, text]) => (
        <li key={title}>
          <span class="trust-mark" aria-hidden="true">
            ✓
          </span>
          <span>
            <strong>{title}</strong>
            <small>{text}</small>
          </span>
        </li>
      ))}
    </ul>
  );
}

/** The version chip: an update to install, else the current version to check. */
function VersionChip({
  onRail,
  page,
  rail,
  updateActions,
}: { onRail: 'configured' | 'setup' } & PageSlice<
  'availableVersion' | 'currentVersion' | 'canInstallUpdate' | 'updateCheckBusy'
> &
  Pick<Kestravon, 'rail' | 'updateActions'>) {
  const available = page.availableVersion.value;
  const current = page.currentVersion.value;
  const setupRail = onRail === 'setup';
  if (available && !page.canInstallUpdate.value) {
    // The update exists, but this run cannot install it: the chip leads to the download page.
    return (
      <button
        type="button"
        class={setupRail ? 'update-chip rail-version' : 'update-chip'}
        title="这里无法自动安装，点击打开下载页"
        aria-label={`Kestravon ${available} 可以下载，这里无法自动安装；打开下载页`}
        onClick={() => void updateActions.openDownloadPage()}
      >
        {setupRail ? `下载 Kestravon ${available}` : `下载 v${available}`}
      </button>
    );
  }
  if (available) {
    const installing = rail.updateInstalling.value;
    const label = setupRail
      ? installing
        ? '正在安装更新…'
        : `更新到 Kestravon ${available}`
      : installing
        ? '更新中'
        : `更新 v${available}`;
    return (
      <button
        type="button"
        class={setupRail ? 'update-chip rail-version' : 'update-chip'}
        disabled={installing}
        onClick={() => void updateActions.installUpdate()}
      >
        {label}
      </button>
    );
  }
  if (!current) return null;
  const busy = page.updateCheckBusy.value;
  const label = setupRail
    ? busy
      ? '正在检查更新…'
      : `Kestravon ${current}`
    : busy
      ? '检查中…'
      : `v${current}`;
  return (
    <button
      type="button"
      class={setupRail ? 'version-check-button rail-version' : 'version-check-button'}
      title="点击检查更新"
      aria-label={`检查 Kestravon 更新，当前版本 ${current}`}
      disabled={busy}
      onClick={() => void updateActions.checkForUpdate(true)}
    >
      {label}
    </button>
  );
}

function ProjectEntry({
  project,
  page,
  rail,
  railActions,
}: { project: ProjectSummaryView } & PageSlice<'selectedWorkspaceId' | 'statusWorkspaces' | 'readmeEditing'> &
  Pick<Kestravon, 'rail' | 'railActions'>) {
  const active = project.workspaceId === page.selectedWorkspaceId.value;
  const entry = page.statusWorkspaces.value.find((w) => w.id === project.workspaceId);
  const marker = syncStateMarkerClass(entry?.state);
  const switching = rail.switchingProjectId.value === project.workspaceId;
  const disabled =
    rail.switchingProjectId.value !== undefined ||
    rail.removingProjectId.value !== undefined ||
    page.readmeEditing.value;
  return (
    <li>
      <button
        type="button"
        class={active ? 'project-entry active' : 'project-entry'}
        aria-current={active ? 'page' : undefined}
        aria-label={`${project.displayName}，${project.repositoryFullName}`}
        disabled={disabled}
        onClick={() => void railActions.selectProject(project.workspaceId)}
        onContextMenu={(event) => railActions.openProjectMenu(event, project)}
      >
        <span class={marker ? `project-state ${marker}` : 'project-state'} aria-hidden="true" />
        <span class="project-navigation-copy">
          <strong>{project.displayName}</strong>
          <small>{project.repositoryFullName}</small>
        </span>
        <span class="project-entry-slot">
          {switching && <span class="spinner" role="img" aria-label="正在切换" />}
        </span>
      </button>
    </li>
  );
}

function ProjectNavigation({
  page,
  rail,
  railActions,
  setupActions,
}: PageSlice<'setupStatus' | 'selectedWorkspaceId' | 'statusWorkspaces' | 'readmeEditing'> &
  Pick<Kestravon, 'rail' | 'railActions' | 'setupActions'>) {
  const projects = page.setupStatus.value?.projects ?? [];
  return (
    <nav class="project-navigation" aria-label="项目">
      <div class="project-navigation-heading">
        <h2>项目</h2>
        <button
          type="button"
          class="icon-button project-add"
          aria-label="添加项目"
          title="添加项目"
          disabled={rail.switchingProjectId.value !== undefined || page.readmeEditing.value}
          onClick={() => void setupActions.beginAddProject()}
        >
          <PlusIcon />
        </button>
      </div>
      <ul class="project-list">
        {projects.map((project) => (
          <ProjectEntry
            key={project.workspaceId}
            project={project}
            page={page}
            rail={rail}
            railActions={railActions}
          />
        ))}
      </ul>
    </nav>
  );
}

/** While the account menu is shown, Escape closes it and gives the focus back to the button
 *  that opened it, as the dialogs do. */
function useAccountMenuKeys(
  open: boolean,
  identity: { current: HTMLButtonElement | null },
  railActions: Pick<RailActions, 'closeAccountMenu'>,
) {
  useLayoutEffect(() => {
    if (!open) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      railActions.closeAccountMenu();
      identity.current?.focus();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);
}

type RailProps = Pick<Kestravon, 'page' | 'rail' | 'railActions' | 'setupActions' | 'updateActions'>;

function AccountLine({ page, rail, railActions, setupActions, updateActions }: RailProps) {
  const identity = useRef<HTMLButtonElement>(null);
  const login = page.setupStatus.value?.githubLogin ?? '';
  const signedOut = rail.signedOutHere.value;
  const open = rail.accountMenuOpen.value;
  useAccountMenuKeys(open, identity, railActions);
  return (
    <div class="rail-account-shell">
      <div class="rail-account">
        <button
          type="button"
          ref={identity}
          class="rail-account-identity"
          title="管理这台 Mac 上的 GitHub 登录"
          aria-controls="github-account-menu"
          aria-expanded={open}
          onClick={() => railActions.toggleAccountMenu()}
        >
          <span class={signedOut ? 'rail-account-service signed-out' : 'rail-account-service'}>
            {signedOut ? 'GitHub · 已退出' : 'GitHub'}
          </span>
          <small>@{login}</small>
        </button>
        {/* Drawn above the account line, but next to its button in the Tab order. */}
        {open && (
          <div class="rail-account-menu" id="github-account-menu" aria-label="GitHub 登录管理" role="group">
            <p class="rail-account-login">{signedOut ? '本机已退出' : `@${login}`}</p>
            <div class="rail-account-actions">
              <AccountButtons account={rail} actions={setupActions} look="rail" signedOut={signedOut} />
            </div>
            <AccountErrorLine account={rail} compact />
            {/* The top bar of a narrow window has no room for the chip beside the account. */}
            <div class="rail-account-menu-version">
              <VersionChip onRail="configured" page={page} rail={rail} updateActions={updateActions} />
            </div>
          </div>
        )}
        <VersionChip onRail="configured" page={page} rail={rail} updateActions={updateActions} />
      </div>
    </div>
  );
}

/** While the project menu is shown: its first item has the focus, the arrow keys move between
 *  its items, and Escape closes it; once it closes, the focus goes back to the rail entry
 *  that opened it when nothing else took it. */
function useProjectMenuFocus(
  open: boolean,
  menu: { current: HTMLDivElement | null },
  rail: Pick<Kestravon['rail'], 'removingProjectId'>,
  railActions: Pick<RailActions, 'closeProjectMenu'>,
) {
  useLayoutEffect(() => {
    if (!open) return undefined;
    const opener = document.activeElement;
    const items = () => [...(menu.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
    items()[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (rail.removingProjectId.value === undefined) railActions.closeProjectMenu();
        return;
      }
      if (!['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) return;
      const all = items().filter((item) => !item.disabled);
      if (all.length === 0) return;
      event.preventDefault();
      const at = all.indexOf(document.activeElement as HTMLButtonElement);
      const next =
        event.key === 'Home' ? 0 : event.key === 'End' ? all.length - 1 : (at + (event.key === 'ArrowUp' ? -1 : 1) + all.length) % all.length;
      all[next].focus();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const inside = !document.activeElement || document.activeElement === document.body || menu.current?.contains(document.activeElement);
      if (inside && opener instanceof HTMLElement && opener.isConnected) opener.focus();
    };
  }, [open]);
}

function ProjectMenu({ rail, railActions }: Pick<Kestravon, 'rail' | 'railActions'>) {
  const menu = rail.projectMenu.value;
  const element = useRef<HTMLDivElement>(null);
  useProjectMenuFocus(menu !== undefined, element, rail, railActions);
  if (!menu) return null;
  const removing = rail.removingProjectId.value !== undefined;
  return (
    <div class="project-context-layer">
      <button
        type="button"
        class="project-context-dismiss"
        aria-label="关闭项目菜单"
        onClick={() => railActions.closeProjectMenu()}
      />
      <div
        class="project-context-menu"
        role="menu"
        ref={element}
        aria-label={`${menu.project.displayName} 项目操作`}
        style={{ left: `${menu.x}px`, top: `${menu.y}px` }}
      >
        <p class="project-context-name">{menu.project.displayName}</p>
        <button
          type="button"
          role="menuitem"
          class="danger"
          disabled={removing}
          onClick={() => void railActions.removeProject(menu.project)}
        >
          {removing ? '正在移除…' : '从列表移除'}
        </button>
        {rail.projectMenuErrorText.value && (
          <p class="error compact-error" role="alert">
            {rail.projectMenuErrorText.value}
          </p>
        )}
      </div>
    </div>
  );
}

export function Rail({
  inert,
  page,
  rail,
  railActions,
  setupActions,
  updateActions,
}: { inert: boolean } & RailProps) {
  const configured = page.configured.value;
  return (
    <aside class={configured ? 'rail compact' : 'rail'} inert={inert}>
      <div class="brand" role="img" aria-label="Kestravon">
        <BrandMark />
        <span class="brand-name" aria-hidden="true">
          Kestravon
        </span>
      </div>
      {configured ? (
        <>
          <ProjectNavigation page={page} rail={rail} railActions={railActions} setupActions={setupActions} />
          <AccountLine
            page={page}
            rail={rail}
            railActions={railActions}
            setupActions={setupActions}
            updateActions={updateActions}
          />
          <ProjectMenu rail={rail} railActions={railActions} />
        </>
      ) : (
        <>
          <p class="rail-copy">像普通文件夹一样使用，自动获得 GitHub 级别的版本保护。</p>
          <TrustList />
          <div class="rail-footer">
            <VersionChip onRail="setup" page={page} rail={rail} updateActions={updateActions} />
          </div>
        </>
      )}
    </aside>
  );
}

export function UpdateToast({ rail }: Pick<Kestravon, 'rail'>) {
  const text = rail.updateToastText.value;
  if (!text) return null;
  const error = rail.updateToastError.value;
  return (
    <p
      class={error ? 'update-check-toast error' : 'update-check-toast'}
      role={error ? 'alert' : 'status'}
      aria-live="polite"
    >
      {text}
    </p>
  );
}
