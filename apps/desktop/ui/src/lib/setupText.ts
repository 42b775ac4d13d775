// The setup card's texts for a failure: GitHub's device authorisation, storing a held
// authorisation again, reading the account's repositories, verifying a public repository and
// saving the setup. As everywhere, the first row whose fragments the failure contains wins.

import { containsAny, failedWith, fallbackText, firstMatch, fragmentsOf, fragmentsOfAnyCode } from './errorText';
import { repositoryWebAddress, type GitHubWeb } from './github';
import type { RestoredProjectListView } from '../types';
import { backendLimits } from '../../generated/backendLimits';

/** The commands of GitHub's device authorisation, whose failures the connect texts read. */
const connectCommands = ['begin_github_connection', 'poll_github_connection', 'resume_github_connection'] as const;

const connectFailureRows = [
  [
    fragmentsOf(connectCommands, 'credential_storage_entitlement_missing'),
    '尚未打开 GitHub：当前 Kestravon 安装包缺少 macOS 安全存储授权。请重新安装官方签名版本后重试。',
  ],
  [
    fragmentsOf(connectCommands, 'credential_storage_interaction_required'),
    '尚未打开 GitHub：请先解锁 Mac，再点击“连接 GitHub”。Kestravon 不会要求你输入系统密码。',
  ],
  [
    fragmentsOf(connectCommands, 'credential_storage_user_cancelled'),
    '安全存储检查已取消，尚未打开 GitHub。你可以随时重新连接。',
  ],
  [
    fragmentsOf(connectCommands, 'credential_storage_authentication_failed'),
    '尚未打开 GitHub：macOS 安全存储无法验证当前用户。请重新登录 Mac，或在“钥匙串访问”中修复“登录”钥匙串后重试；Kestravon 不会要求你输入系统密码。',
  ],
  [
    fragmentsOf(connectCommands, 'credential_storage_unavailable'),
    '尚未打开 GitHub：系统安全存储暂时不可用。请重新启动 Mac 后重试；Kestravon 不会把授权信息保存为明文文件。',
  ],
  [fragmentsOf(connectCommands, 'github_provider_unavailable'), 'GitHub 暂时无法访问，请检查网络后重试。'],
  [fragmentsOf(connectCommands, 'github_authorization_expired'), 'GitHub 授权码已过期，请重新连接。'],
  [fragmentsOf(connectCommands, 'github_authorization_denied'), 'GitHub 授权已取消，你可以随时重新连接。'],
  [fragmentsOf(connectCommands, 'github_account_too_large'), 'GitHub 账号授权的仓库数量超出当前版本支持范围。'],
] as const;

const retryStorageFailureRows = [
  [
    fragmentsOf(['retry_github_credential_storage'], 'credential_storage_entitlement_missing'),
    '当前 Kestravon 安装包签名不完整，无法安全保存。请安装官方签名版本；本次授权会在 10 分钟内自动从内存清除。',
  ],
  [
    fragmentsOf(['retry_github_credential_storage'], 'credential_storage_interaction_required'),
    'Mac 当前处于锁定状态。请解锁后重新安全保存；本次授权会在 10 分钟内自动清除。',
  ],
  [
    fragmentsOf(['retry_github_credential_storage'], 'credential_storage_user_cancelled'),
    '安全保存已取消。本次授权尚在短暂等待，你可以重试或放弃。',
  ],
  [
    fragmentsOf(['retry_github_credential_storage'], 'credential_storage_authentication_failed'),
    'macOS 安全存储无法验证当前用户。请重新登录 Mac 后重试；本次授权会按时自动清除。',
  ],
] as const;

// Rows of the sync's codes, which saving the setup does not answer today, are checked against
// every code.
const completeSetupFailureRows = [
  [fragmentsOf(['complete_workspace_setup'], 'existing_files_confirmation_required'), '请先确认允许同步这个文件夹里的现有文件。'],
  [
    fragmentsOfAnyCode('initial_divergence'),
    '设置尚未保存：本地文件夹和 GitHub 仓库同时已有内容。请选择一端为空的专用测试目录或仓库。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'shared_files_both_sides_have_files'),
    '设置尚未保存：项目资料在本地和 GitHub 都已有内容。加入已有项目请改选空目录，Kestravon 再从 GitHub 下载。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'knowledge_base_both_sides_have_files'),
    '设置尚未保存：项目知识在本地和 GitHub 都已有内容。加入已有项目请改选空目录，原有 Obsidian 目录不会被改动。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'repository_layout_ambiguous'),
    '设置尚未保存：GitHub 仓库同时存在新旧项目目录，无法判断应使用哪一套。请先整理为一套项目资料和项目知识目录后重试。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'repository_tree_too_large'),
    '设置尚未保存：仓库文件量超出首次安全检查范围，请先在 GitHub 精简同步仓库。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'github_preflight_unavailable'),
    '设置尚未保存：暂时无法安全检查 GitHub 现有内容，请稍后重试。',
  ],
  [
    fragmentsOfAnyCode('portable_path_unsupported'),
    '设置尚未保存：发现无法在 macOS 和 Windows 间安全同步的文件名或重名路径，请调整名称后重试。',
  ],
  [fragmentsOfAnyCode('lfs_unavailable'), 'Git LFS 组件当前不可用，请重新安装最新版 Kestravon 后重试。'],
  [fragmentsOfAnyCode('file_too_large'), '文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重试。'],
  [
    fragmentsOfAnyCode('too_many_files'),
    `设置尚未保存：项目的文件数超过了 GitHub 仓库 ${backendLimits.mostFiles.toLocaleString('en-US')} 个文件的上限（各映射文件夹中的文件与 Kestravon 的项目文档一起计数）。请把部分文件移出所选文件夹，或减少映射的文件夹后重试。`,
  ],
  [
    fragmentsOfAnyCode('workspace_state_unsafe'),
    '设置尚未保存：所选目录的 Git 管理状态不安全。请先检查目录后重试。',
  ],
  [
    fragmentsOfAnyCode('unsafe_file'),
    '设置尚未保存：所选目录含链接、硬链接、空文件夹、Git 属性或特殊文件等开发测试模式暂不支持的内容。请先检查目录后重试。',
  ],
  [
    fragmentsOfAnyCode('network_unavailable', 'timed_out'),
    '设置尚未保存：暂时无法完成 GitHub 预检。请检查网络后重试。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'reauthorization_required'),
    '设置尚未保存：本次 GitHub 登录已失效，请重新连接后重试。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'repository_already_configured'),
    '这个 GitHub 仓库已经是一个项目，请直接从左侧项目列表打开。',
  ],
  [
    fragmentsOf(['complete_workspace_setup'], 'folder_mapping_overlaps_project'),
    '所选目录与另一个项目的同步目录重叠。请为每个项目选择彼此独立的目录。',
  ],
  [fragmentsOf(['complete_workspace_setup'], 'project_limit_reached'), '当前版本最多管理 50 个项目。'],
] as const;

/** Failures that show the held GitHub sign-in no longer works. The page itself raises
 *  "github_connection_failed" when the account's answer is not a connected one. */
const signInLostFragments = fragmentsOfAnyCode('reauthorization_required', 'github_connection_failed');

/** The note of a connected account some of whose App installations were left out of the
 *  choice; empty when none was. */
export function installationsLeftOutText(count: number | undefined): string {
  if (!count || count <= 0) return '';
  return `有 ${count} 个 GitHub App 安装已被暂停或拒绝读取仓库，其中的仓库未列入下面的选择。恢复该安装后，重新连接即可看到。`;
}

/** Connecting failed (any failure but a held authorisation that may be stored again). */
export function connectFailureText(failure: string): string {
  return firstMatch(failure, connectFailureRows, fallbackText.connectGitHub);
}

/** Storing a held authorisation again failed, and the authorisation is still held. */
export function retryStorageFailureText(failure: string): string {
  return firstMatch(failure, retryStorageFailureRows, fallbackText.retryCredentialStorage);
}

/** Reading the account's repositories again for the repository step failed. */
export function reloadRepositoriesFailureText(failure: string): string {
  return containsAny(failure, signInLostFragments)
    ? 'GitHub 授权已失效，请重新连接账号。已有项目不会改变。'
    : fallbackText.reloadRepositories;
}

/** Reading the account's repositories on "添加项目" failed. */
export function addProjectFailureText(failure: string): string {
  return containsAny(failure, signInLostFragments)
    ? 'GitHub 授权已失效，请点击“连接 GitHub”重新授权；已有项目不会改变。'
    : fallbackText.beginAddProject;
}

export function publicRepositoryFailureText(web: GitHubWeb, failure: string): string {
  if (failedWith(failure, 'inspect_public_github_repository', 'public_repository_not_found_or_private')) {
    return 'GitHub 没有公开返回这个仓库。请检查链接；如果它是私有仓库，必须先把 Kestravon GitHub App 安装到仓库所属账户。';
  }
  if (failedWith(failure, 'inspect_public_github_repository', 'public_repository_invalid')) {
    return `仓库链接格式无效，请使用 ${repositoryWebAddress(web, 'owner/repository')}。`;
  }
  return fallbackText.verifyPublicRepository;
}

/** Saving the setup failed; `local` tells a synced project from a cloud-only one. */
export function completeSetupFailureText(failure: string, local: boolean): string {
  return firstMatch(
    failure,
    completeSetupFailureRows,
    local ? fallbackText.completeSetupLocal : fallbackText.completeSetupRemote,
  );
}

/** GitHub finished the authorisation, but the secure storage changed during it. */
export const storageChangedText =
  'GitHub 授权已完成，但安全存储状态在过程中发生变化。授权最多在 Kestravon 内存中保留 10 分钟；点击“重新安全保存”即可继续，无需再次登录。';

export const heldAuthorizationExpiredText = '本次 GitHub 授权已过期并已从内存清除，请重新连接 GitHub。';

/** Connecting again for the shown project brought another account or no matching repository. */
export const reconnectMismatchText =
  '当前授权账号或仓库与已保存的同步盘不匹配。请选择正确仓库和两个本地目录，或取消更改后重新登录。';

export const signedOutText = '已退出这台 Mac 上的 GitHub 登录。需要继续时请重新连接。';

/** The one notice after start-up found the project list damaged and put it back. */
export function restoredProjectListText(restored: RestoredProjectListView): string {
  const head = 'Kestravon 的项目列表文件已损坏，原文件已另存备查。';
  if (restored.projects === 0) return `${head}本机没有找到可恢复的项目，可重新添加项目。`;
  if (restored.source === 'backup') {
    return `${head}已从上次保存的备份恢复 ${restored.projects} 个项目。`;
  }
  return `${head}已根据本机的项目文件夹重建列表，找回 ${restored.projects} 个项目；项目顺序可能与之前不同，之前移除的项目也可能重新出现，可再次移除。`;
}
