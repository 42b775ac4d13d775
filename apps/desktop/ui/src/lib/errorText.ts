// From a failure to the Chinese text a screen shows. The status and the resolution of detected
// changes look their texts up by the exact code: each table holds every code its commands can
// answer (generated/commandSurface.ts), as a text or as the fallback, or the type check fails.
//
// The other screens' tables still test the failure text for contained fragments in a fixed
// order; the first match wins, so the order decides between overlapping fragments. Their
// fragments are checked against the codes that can reach them: those the backend's command
// table lists for the commands whose failures a table reads and those the page raises itself. A
// fragment no such code contains any more, because a code was renamed or dropped, fails the type
// check.

import { backendLimits } from '../../generated/backendLimits';
import type { CommandFailure, CommandName, FailureCode } from '../../generated/commandSurface';
import type { MappingKind, SetupMappingView } from '../types';

/** The codes the page raises itself when a check of its own fails around a call. */
export type PageFailureCode =
  | 'conflict_local_file_missing'
  | 'conflict_cloud_file_missing'
  | 'cloud_tree_missing'
  | 'cloud_tree_unavailable'
  | 'credential_storage_retry_failed'
  | 'github_repository_reference_invalid'
  | 'github_repository_creation_invalid'
  | 'github_repository_url_invalid'
  | 'unsafe_github_confirmation_url'
  | 'workspace_reference_invalid';

/** A code the sync's table of pausing failures still names and the page still shows as a lost
 *  sign-in, though no command answers it today. */
export type UnansweredCode = 'credential_missing';

/** Every code a failure text can hold. */
export type KnownCode = FailureCode | PageFailureCode | UnansweredCode;

/** The codes the named commands answer, and the page's own. */
export type CodesOf<Name extends CommandName> = CommandFailure[Name] | PageFailureCode;

type Holding<Codes extends string, Fragment extends string> = Codes extends `${string}${Fragment}${string}`
  ? Codes
  : never;
type Checked<Codes extends string, Fragments extends readonly string[]> = {
  [K in keyof Fragments]: [Holding<Codes, Fragments[K]>] extends [never]
    ? `no code holds "${Fragments[K]}"`
    : Fragments[K];
};

/** Fragments of the codes the named commands answer (or the page raises): each must be part of
 *  one of them, or the type check fails with 'no code holds "<fragment>"'. */
export function fragmentsOf<const Name extends CommandName, const Fragments extends readonly string[]>(
  _commands: readonly Name[],
  ...fragments: Fragments & Checked<CodesOf<Name>, Fragments>
): Fragments {
  return fragments;
}

/** Fragments of any code a failure text can hold, for a table that more than a few commands'
 *  failures reach. */
export function fragmentsOfAnyCode<const Fragments extends readonly string[]>(
  ...fragments: Fragments & Checked<KnownCode, Fragments>
): Fragments {
  return fragments;
}

/** Whether a failure of `command` holds `code`, one of the codes that command answers. */
export function failedWith<const Name extends CommandName>(
  failure: unknown,
  _command: Name,
  code: CommandFailure[Name],
): boolean {
  return failureText(failure).includes(code);
}

/** Whether a failure holds `code`, one the page raised itself. */
export function raisedByPage(failure: unknown, code: PageFailureCode): boolean {
  return failureText(failure).includes(code);
}

/** A failure value as text: a code text stays, an error raised by the page's own checks
 *  reads "Error: " and its code. */
export function failureText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return `Error: ${failure.message}`;
  return String(failure);
}

export function containsAny(text: string, fragments: readonly string[]): boolean {
  return fragments.some((fragment) => text.includes(fragment));
}

/** The first row whose fragments the text contains, else the fallback. */
export function firstMatch<T>(
  text: string,
  rows: readonly (readonly [readonly string[], T])[],
  fallback: T,
): T {
  for (const [fragments, value] of rows) {
    if (containsAny(text, fragments)) return value;
  }
  return fallback;
}

export interface StatusErrorContext {
  /** Mappings of the selected project, for the local root of an offline folder. */
  mappings?: readonly Pick<SetupMappingView, 'kind' | 'localRoot'>[];
  /** Code of the selected project's file issue, if any. */
  issueCode?: string | null;
  /** How many files the project has, when its issue is one of too many files. */
  fileCount?: number | null;
  /** Whether automatic sync is on; only the loop retries by itself. Counts as on unless
   *  given. */
  automaticSyncEnabled?: boolean;
  /** What GitHub said when it refused the selected project's push (bounded and masked by the
   *  backend), if anything. */
  refusal?: string | null;
  /** The repository's full name as the project's record holds it: after a rename or a
   *  transfer, the name GitHub answers now. */
  repositoryFullName?: string | null;
  /** The failure ended an attempt to turn automatic sync on, which therefore stays off. */
  failedEnabling?: boolean;
}

function outOfReachText(fullName: string | null | undefined): string {
  const where = fullName ? `转移或改名为 ${fullName}` : '转移或改名';
  const owner = fullName ? fullName.split('/')[0] : '新的所有者';
  return `GitHub 上的仓库已${where}，但 Kestravon GitHub App 的安装范围还不包括它的新位置。Kestravon 已暂停，未上传或覆盖文件；请在 GitHub 为 ${owner} 安装 Kestravon App 并选中这个仓库，然后点击“重新检查”。`;
}

export interface StatusErrorResult {
  text: string;
  /** The failure shows that GitHub must be connected again. */
  reauthorizationNeeded: boolean;
}

const offlineEnding = '。如果它位于 NAS/SMB 网络卷，可点击“重新连接”让 macOS 尝试恢复。';

function offlineText(head: string, kind: MappingKind, context: StatusErrorContext): string {
  const root = context.mappings?.find((mapping) => mapping.kind === kind)?.localRoot;
  return root ? `${head}：${root}${offlineEnding}` : `${head}${offlineEnding}`;
}

export const statusFallbackText =
  '本轮同步未完成。Kestravon 会对临时故障自动重试；你也可以点击“立即检查”。';

/** The fallback while automatic sync is off: nothing retries by itself. */
export const statusFallbackTextSyncOff = '本轮同步未完成。请处理后点击“重新检查”。';

/** What a failed attempt to turn automatic sync on adds: it stays off, and how to try again. */
export const failedEnablingEnding = '自动同步仍保持关闭；处理后请再次点击同步开关，重新检查并开启。';

/** A project over the repository's file limit: the limit, the count when known, that the
 *  project documents count too, and what to do. */
export function tooManyFilesText(count?: number | null): string {
  const limit = backendLimits.mostFiles.toLocaleString('en-US');
  const found =
    typeof count === 'number' && count > backendLimits.mostFiles
      ? `项目共有 ${count.toLocaleString('en-US')} 个文件，超过了 GitHub 仓库 ${limit} 个文件的上限`
      : `项目的文件数超过了 GitHub 仓库 ${limit} 个文件的上限`;
  return `${found}（各映射文件夹中的文件与 Kestravon 的项目文档一起计数）。Kestravon 已暂停，未上传或覆盖任何文件。请把部分文件移出映射文件夹，或减少映射的文件夹，然后点击“重新检查”。`;
}

/** The text of each code a project's status can hold or a sync request can answer, by the
 *  exact code; a code left out here shows the fallback. */
type StatusText =
  | 'signInLost'
  | 'githubOutOfReach'
  | 'sharedFilesOffline'
  | 'knowledgeBaseOffline'
  | 'codeContextRetired'
  | 'conflictsStaged'
  | 'remoteChanged'
  | 'pushRefused'
  | 'repositoryReadOnly'
  | 'repositoryUnavailable'
  | 'lfsUnavailable'
  | 'fileTooLarge'
  | 'portablePathUnsupported'
  | 'tooManyFiles'
  | 'unsafeFiles'
  | 'configurationBroken'
  | 'repositoryOutOfReach'
  | 'repositoryUnsupported'
  | 'gitUnavailable'
  | 'deletionUnsupported'
  | 'initialDivergence'
  | 'gitStateLost'
  | 'unexpectedAnswer'
  | 'folderUnreadable'
  | 'fallback';

/** The codes of the sync requests whose failures the status shows, which are also every code a
 *  project's status can hold. */
export type StatusCode = CommandFailure['daemon_sync_now'] | CommandFailure['enable_automatic_sync'];

/** Each of them has its text or says it shows the fallback, or the type check fails with
 *  'Property "<code>" is missing'; other known codes the screens show with it may have one. */
const statusTextOfCode = {
  cloud_reauthorization_required: 'signInLost',
  credential_missing: 'signInLost',
  github_connection_failed: 'signInLost',
  github_connection_required: 'signInLost',
  reauthorization_required: 'signInLost',
  sync_credential_transport_failed: 'signInLost',
  sync_reauthorization_required: 'signInLost',
  network_unavailable: 'githubOutOfReach',
  sync_network_unavailable: 'githubOutOfReach',
  sync_timed_out: 'githubOutOfReach',
  sync_shared_files_unavailable: 'sharedFilesOffline',
  sync_knowledge_base_unavailable: 'knowledgeBaseOffline',
  sync_code_context_unavailable: 'codeContextRetired',
  sync_conflicts_staged: 'conflictsStaged',
  sync_remote_changed: 'remoteChanged',
  sync_push_refused: 'pushRefused',
  sync_repository_read_only: 'repositoryReadOnly',
  sync_repository_unavailable: 'repositoryUnavailable',
  sync_lfs_unavailable: 'lfsUnavailable',
  sync_file_too_large: 'fileTooLarge',
  sync_portable_path_unsupported: 'portablePathUnsupported',
  sync_too_many_files: 'tooManyFiles',
  sync_unsafe_file: 'unsafeFiles',
  sync_workspace_state_unsafe: 'unsafeFiles',
  github_not_configured: 'configurationBroken',
  sync_baseline_corrupt: 'configurationBroken',
  sync_configuration_invalid: 'configurationBroken',
  sync_not_configured: 'configurationBroken',
  workspace_not_configured: 'configurationBroken',
  sync_repository_out_of_reach: 'repositoryOutOfReach',
  sync_repository_unsupported: 'repositoryUnsupported',
  sync_git_unavailable: 'gitUnavailable',
  sync_deletion_unsupported: 'deletionUnsupported',
  sync_initial_divergence: 'initialDivergence',
  sync_failed: 'gitStateLost',
  sync_git_internal_failed: 'gitStateLost',
  sync_git_transport_failed: 'unexpectedAnswer',
  sync_remote_response_invalid: 'unexpectedAnswer',
  sync_io_failed: 'folderUnreadable',
  credential_storage_authentication_failed: 'fallback',
  credential_storage_entitlement_missing: 'fallback',
  credential_storage_interaction_required: 'fallback',
  credential_storage_retry_available: 'fallback',
  credential_storage_retry_expired: 'fallback',
  credential_storage_retry_missing: 'fallback',
  credential_storage_unavailable: 'fallback',
  credential_storage_user_cancelled: 'fallback',
  folder_mapping_overlaps_project: 'fallback',
  github_account_too_large: 'fallback',
  github_authorization_denied: 'fallback',
  github_authorization_expired: 'fallback',
  github_connection_not_started: 'fallback',
  github_provider_rejected: 'fallback',
  github_provider_unavailable: 'fallback',
  mapping_reconnect_failed: 'fallback',
  project_limit_reached: 'fallback',
  rebind_state_unavailable: 'fallback',
  repository_already_configured: 'fallback',
  setup_unavailable: 'fallback',
  sync_in_progress: 'fallback',
  sync_not_enabled: 'fallback',
  sync_preference_unavailable: 'fallback',
  sync_remote_only: 'fallback',
  sync_unavailable: 'fallback',
  workspace_not_found: 'fallback',
} as const satisfies Record<StatusCode, StatusText> & Partial<Record<KnownCode, StatusText>>;

/** The code a failure text holds: the text itself, or what follows "Error: " when the page's own
 *  checks raised it (failureText). */
export function failureCode(failure: string): string {
  return failure.replace(/^Error:\s*/, '');
}

/** What a code holds as a key of `table`, else undefined: the table's own keys only. */
export function textOfCode<Key extends string, Text>(
  table: { readonly [K in Key]: Text },
  code: string,
): Text | undefined {
  return Object.hasOwn(table, code) ? table[code as Key] : undefined;
}

/** The text of a project's status code; the screens also show the failures of the sync requests
 *  with it. */
export function statusErrorText(code: string, context: StatusErrorContext = {}): StatusErrorResult {
  // Only the automatic loop retries by itself: while it is off (or an attempt to turn it on
  // failed) no text may promise a retry.
  const retries = context.automaticSyncEnabled !== false && context.failedEnabling !== true;
  const texts: Record<Exclude<StatusText, 'fallback'>, () => string> = {
    signInLost: () => 'GitHub 授权已失效，请重新连接账号。目录映射和本地文件不会丢失。',
    githubOutOfReach: () =>
      retries
        ? '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。'
        : '暂时无法连接 GitHub。请检查网络后点击“重新检查”。',
    sharedFilesOffline: () => offlineText('项目资料当前不可访问', 'shared_files', context),
    knowledgeBaseOffline: () => offlineText('项目知识当前不可访问', 'knowledge_base', context),
    codeContextRetired: () => '旧版项目配置仍含有已停用的代码快照目录，请重新打开 Kestravon 完成迁移。',
    conflictsStaged: () =>
      'GitHub 与本地文件状态不一致，可能是本地删除、远端更新或两端都修改。Kestravon 已保留本地内容并暂停覆盖。',
    remoteChanged: () =>
      retries
        ? '其他设备刚刚更新了 GitHub。本机待上传内容已保留；Kestravon 会自动接收远端版本并重新做逐文件核对。'
        : '其他设备刚刚更新了 GitHub。本机待上传内容已保留；点击“重新检查”后 Kestravon 会接收远端版本并重新做逐文件核对。',
    pushRefused: () => {
      const head =
        'GitHub 拒绝了这次上传：仓库的规则（如受保护分支或推送保护）不接受其中的内容。Kestravon 已暂停，本地文件保持原样，被拒绝的版本另行保留在本机；请按 GitHub 的说明修改内容或调整仓库规则后点击“重新检查”。';
      const reason = context.refusal?.trim();
      return reason ? `${head}GitHub 的说明：${reason}` : head;
      },
    repositoryReadOnly: () =>
      'GitHub 上的这个仓库已归档或设为只读，不再接受上传。Kestravon 已暂停，没有覆盖任何文件；在 GitHub 上取消归档后点击“重新检查”即可继续。',
    repositoryUnavailable: () =>
      'GitHub 账号仍然有效，但已找不到这个仓库：它可能已被删除，或已不在 GitHub App 的访问范围内。本地文件保持原样。请恢复仓库或 App 的访问权限后点击“重新检查”，也可以将这个项目从列表移除，或重新绑定到其他仓库。',
    lfsUnavailable: () =>
      'Git LFS 组件或仓库的 LFS 存储额度当前不可用。请重新安装最新版，或检查 GitHub LFS 配额后重试。',
    fileTooLarge: () =>
      context.issueCode === 'sync_file_too_large'
        ? '下面这个文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重新检查。'
        : '检测到文件超过 GitHub LFS 的 5 GiB 上限。新版会显示具体文件和实际大小。',
    portablePathUnsupported: () => '目录中存在无法跨 macOS 与 Windows 安全同步的文件名，请调整后重试。',
    tooManyFiles: () => tooManyFilesText(context.fileCount),
    unsafeFiles: () => '目录中存在链接、硬链接或不安全的文件系统状态。Kestravon 已暂停，未覆盖任何文件。',
    configurationBroken: () => '同步配置需要修复。Kestravon 已暂停，未覆盖任何本地文件。',
    repositoryOutOfReach: () => outOfReachText(context.repositoryFullName),
    repositoryUnsupported: () =>
      '当前仓库地址、远端或默认分支不符合已保存配置。Kestravon 已暂停，未上传或覆盖文件；请核对仓库后重新检查。',
    gitUnavailable: () =>
      '本机暂时找不到可用的系统 Git，无法继续同步。请修复 Git 环境，或复制排障提示词交给本机 Agent。',
    deletionUnsupported: () =>
      '私有同步镜像中检测到无法安全确认的删除。Kestravon 已暂停且保留原文件，请复制排障提示词进行检查。',
    initialDivergence: () =>
      '本地与 GitHub 在首次建立同步前都已有内容，Kestravon 不会自动覆盖或猜测合并。请处理目录选择，或复制排障提示词协助核对。',
    gitStateLost: () =>
      'Kestravon 的私有 Git 同步状态未能自动恢复。本地文件没有被覆盖；可重新检查一次，仍失败时请复制排障提示词交给本机 Agent。',
    unexpectedAnswer: () =>
      retries
        ? 'GitHub 连接返回了异常结果。本地文件保持原样；Kestravon 会自动重试，也可立即重新检查或复制排障提示词。'
        : 'GitHub 连接返回了异常结果。本地文件保持原样；请稍后点击“重新检查”，或复制排障提示词。',
    folderUnreadable: () =>
      retries
        ? '暂时无法读取其中一个本地目录。请确认外接磁盘或网络卷在线；Kestravon 会自动重试。'
        : '暂时无法读取其中一个本地目录。请确认外接磁盘或网络卷在线后点击“重新检查”。',
  };
  const shown = textOfCode(statusTextOfCode, failureCode(code)) ?? 'fallback';
  const text =
    shown !== 'fallback'
      ? texts[shown]()
      : context.failedEnabling === true
        ? '本轮同步未完成。'
        : retries
          ? statusFallbackText
          : statusFallbackTextSyncOff;
  return {
    text: context.failedEnabling === true ? `${text}${failedEnablingEnding}` : text,
    reauthorizationNeeded: shown === 'signInLost',
  };
}

type ResolutionText =
  | 'bothChanged'
  | 'signInLost'
  | 'repositoryAuthorization'
  | 'githubOutOfReach'
  | 'accountUnverifiable'
  | 'unknownRepositoryState'
  | 'timedOut'
  | 'syncRunning'
  | 'sharedFilesOffline'
  | 'knowledgeBaseOffline'
  | 'pushRefused'
  | 'repositoryReadOnly'
  | 'repositoryUnavailable'
  | 'fileTooLarge'
  | 'lfsUnavailable'
  | 'portablePathUnsupported'
  | 'stateNeedsRepair'
  | 'fallback';

/** The text of each code applying detected changes can answer, by the exact code, or that it
 *  shows the code in the fallback; a code left out fails the type check. Beside them, the codes
 *  of a lost sign-in the page shows wherever they come from. */
const resolutionTextOfCode = {
  sync_both_changed_requires_choice: 'bothChanged',
  cloud_reauthorization_required: 'signInLost',
  credential_missing: 'signInLost',
  github_connection_failed: 'signInLost',
  github_connection_required: 'signInLost',
  github_provider_rejected: 'signInLost',
  reauthorization_required: 'signInLost',
  sync_reauthorization_required: 'signInLost',
  sync_credential_transport_failed: 'repositoryAuthorization',
  sync_git_transport_failed: 'repositoryAuthorization',
  sync_network_unavailable: 'githubOutOfReach',
  github_provider_unavailable: 'accountUnverifiable',
  sync_remote_response_invalid: 'unknownRepositoryState',
  sync_timed_out: 'timedOut',
  sync_in_progress: 'syncRunning',
  sync_shared_files_unavailable: 'sharedFilesOffline',
  sync_knowledge_base_unavailable: 'knowledgeBaseOffline',
  sync_push_refused: 'pushRefused',
  sync_repository_read_only: 'repositoryReadOnly',
  sync_repository_unavailable: 'repositoryUnavailable',
  sync_file_too_large: 'fileTooLarge',
  sync_lfs_unavailable: 'lfsUnavailable',
  sync_portable_path_unsupported: 'portablePathUnsupported',
  sync_baseline_corrupt: 'stateNeedsRepair',
  sync_workspace_state_unsafe: 'stateNeedsRepair',
  credential_storage_authentication_failed: 'fallback',
  credential_storage_entitlement_missing: 'fallback',
  credential_storage_interaction_required: 'fallback',
  credential_storage_retry_available: 'fallback',
  credential_storage_retry_expired: 'fallback',
  credential_storage_retry_missing: 'fallback',
  credential_storage_unavailable: 'fallback',
  credential_storage_user_cancelled: 'fallback',
  folder_mapping_overlaps_project: 'fallback',
  github_account_too_large: 'fallback',
  github_authorization_denied: 'fallback',
  github_authorization_expired: 'fallback',
  github_connection_not_started: 'fallback',
  github_not_configured: 'fallback',
  mapping_reconnect_failed: 'fallback',
  project_limit_reached: 'fallback',
  rebind_state_unavailable: 'fallback',
  repository_already_configured: 'fallback',
  setup_unavailable: 'fallback',
  sync_code_context_unavailable: 'fallback',
  sync_configuration_invalid: 'fallback',
  sync_deletion_unsupported: 'fallback',
  sync_failed: 'fallback',
  sync_git_internal_failed: 'fallback',
  sync_git_unavailable: 'fallback',
  sync_initial_divergence: 'fallback',
  sync_io_failed: 'fallback',
  sync_not_configured: 'fallback',
  sync_remote_changed: 'fallback',
  sync_remote_only: 'fallback',
  sync_repository_out_of_reach: 'fallback',
  sync_repository_unsupported: 'fallback',
  sync_too_many_files: 'fallback',
  sync_unavailable: 'fallback',
  sync_unsafe_file: 'fallback',
  workspace_not_configured: 'fallback',
  workspace_not_found: 'fallback',
} as const satisfies Record<CommandFailure['resolve_detected_changes'], ResolutionText> &
  Partial<Record<KnownCode, ResolutionText>>;


/** Whether a failure of applying detected changes needs GitHub connected again. */
export function resolutionNeedsReconnect(failure: string): boolean {
  const shown = textOfCode(resolutionTextOfCode, failureCode(failure));
  return shown === 'signInLost' || shown === 'repositoryAuthorization';
}

export function resolutionErrorText(failure: string): string {
  const texts: Record<Exclude<ResolutionText, 'fallback'>, string> = {
    bothChanged: '重新检查时发现两端都修改过同一文件。请分别预览后决定保留版本。',
    signInLost: 'GitHub 授权已失效。请重新连接 GitHub 后再应用；待核对文件仍安全保留。',
    repositoryAuthorization:
      'GitHub 账号已连接，但仓库授权无法用于文件同步。请重新连接 GitHub 后再应用；待核对文件仍安全保留。',
    githubOutOfReach: '当前无法连接 GitHub。请检查网络后重试；待核对文件仍安全保留。',
    accountUnverifiable: '当前无法向 GitHub 验证授权。请检查网络后重试；待核对文件仍安全保留。',
    unknownRepositoryState: 'GitHub 返回了无法识别的仓库状态。请稍后重新检查；待核对文件仍安全保留。',
    timedOut: '连接 GitHub 超时。请确认网络稳定后重试；待核对文件仍安全保留。',
    syncRunning: '另一次同步仍在运行。请等待当前同步结束后再应用。',
    sharedFilesOffline: '项目资料目录当前离线。请先恢复 NAS 或本地目录连接，再应用新版本。',
    knowledgeBaseOffline: '项目知识目录当前离线。请先恢复目录连接，再应用新版本。',
    pushRefused:
      'GitHub 按仓库规则拒绝了这次上传。请按同步状态中 GitHub 的说明修改后重新检查；待核对文件仍安全保留。',
    repositoryReadOnly: 'GitHub 上的这个仓库已归档或设为只读。请先在 GitHub 上取消归档再应用；待核对文件仍安全保留。',
    repositoryUnavailable:
      'GitHub 上已找不到这个仓库，或它已不在 GitHub App 的访问范围内。请恢复访问后再应用；待核对文件仍安全保留。',
    fileTooLarge: '待同步文件超过 GitHub LFS 的 5 GiB 上限。请移出或拆分后重新检查。',
    lfsUnavailable: 'Git LFS 组件或仓库额度当前不可用。请检查安装和 GitHub LFS 配额后重新检查。',
    portablePathUnsupported: '存在其他设备无法安全使用的文件名或路径。请调整名称后重新检查。',
    stateNeedsRepair: 'Kestravon 的私有同步状态需要修复。原文件未被覆盖，请保留当前页面并联系维护者处理。',
  };
  const code = failureCode(failure);
  const shown = textOfCode(resolutionTextOfCode, code) ?? 'fallback';
  if (shown !== 'fallback') return texts[shown];
  return `暂时无法应用新版本（${code}）。Kestravon 没有覆盖任何文件。`;
}

/** The text each screen shows when none of its own tests matches. */
export const fallbackText = {
  readSetupStatus: '无法读取 Kestravon 的项目列表，也无法修复它。请确认 Kestravon 的数据文件夹可写、磁盘仍有空间，然后重新打开应用。',
  readStatus: '无法连接同步服务，请稍后重试。',
  connectGitHub:
    'GitHub 已返回授权，但账号或仓库信息读取失败。请重试；如果仍失败，请检查 GitHub App 的安装范围。',
  retryCredentialStorage: '仍无法安全保存。请稍后重试；本次授权会在 10 分钟内自动从内存清除。',
  reloadRepositories: '暂时无法重新读取 GitHub 仓库，请检查网络后重试。',
  beginAddProject: '暂时无法读取已授权的 GitHub 仓库。你可以重试，或重新连接 GitHub。',
  verifyPublicRepository: '暂时无法向 GitHub 确认公开状态，请检查网络后重试。',
  accountAction: '无法清除本机 GitHub 凭证，请解锁 Mac 后重试。',
  chooseSyncFolder: '这个目录不能安全地用作同步盘。请选择一个独立文件夹。',
  completeSetupLocal: '无法保存同步盘设置，请稍后重试。',
  completeSetupRemote: '无法添加云端项目，请稍后重试。',
  switchProject: '无法切换项目，请稍后重试。',
  removeProject: '暂时无法移除，请重试。',
  renameProject: '项目名称需为 1–60 个字符，且不能包含换行。',
  upgradeLayout: '项目结构升级未完成，原目录和本地文件均保持不变。',
  openRepository: '无法打开 GitHub 仓库网页，请检查默认浏览器设置后重试。',
  openMapping: '无法打开这个本地目录。目录可能已被移动或当前不可访问，请检查映射设置。',
  reconnectMappingSuffix:
    '仍然离线。macOS 未能恢复网络磁盘，请确认 NAS 在线、网络或 Tailscale 可用，并核对系统保存的 SMB 凭据。',
  chooseLinkedSourceFolder: '无法使用这个目录。请选择项目同步目录之外的普通文件夹或 Git 工作区。',
  saveLinkedSource: '无法保存关联源。请检查名称、HTTPS 链接和本地目录后重试。',
  removeLinkedSource: '暂时无法移除关联源，请稍后重试。',
  openLinkedSource: '这个关联源当前不可访问。请检查本地目录、链接或访问权限。',
  manualUpdateCheck: '暂时无法检查更新，请确认网络后重试。',
  disableAutomaticSync: '暂时无法关闭自动同步，请稍后重试。',
  revealSyncIssueFile: '文件已经移动或删除；请重新检查以刷新状态。',
  openStagedIncoming: '暂时无法打开 GitHub 待核对文件，请稍后重试。',
  openConflictLocal: '暂时无法打开本地文件，请确认对应目录在线。',
  openConflictRemote: '暂时无法读取 GitHub 文件，请检查网络后重试。',
  copyDialogPrompt: '复制失败，请选择上方文字手动复制。',
  copyTroubleshootingPrompt: '暂时无法复制 Agent 排障提示词，请稍后重试。',
  readCloudFiles: '暂时无法读取 GitHub 云端文件，请检查网络后重试。',
  openCloudFileOnGitHub: '无法在 GitHub 打开这个文件，请稍后重试。',
  copyFolderPath: '无法复制目录路径，请稍后重试。',
  readProjectDocuments: '暂时无法读取项目资料。',
  saveReadme: '无法保存项目说明，请稍后重试。',
  copyReadmePrompt: '暂时无法复制 Agent 更新指令。',
} as const;
