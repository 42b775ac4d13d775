import { describe, expect, test } from 'vitest';
import { fallbackText } from '../../src/lib/errorText';
import { gitHubWebFromBase, type GitHubWeb } from '../../src/lib/github';
import {
  addProjectFailureText,
  completeSetupFailureText,
  connectFailureText,
  installationsLeftOutText,
  publicRepositoryFailureText,
  reloadRepositoriesFailureText,
  restoredProjectListText,
  retryStorageFailureText,
} from '../../src/lib/setupText';

describe('retryStorageFailureText', () => {
  test.each([
    ['credential_storage_entitlement_missing', '当前 Kestravon 安装包签名不完整，无法安全保存。请安装官方签名版本；本次授权会在 10 分钟内自动从内存清除。'],
    ['credential_storage_interaction_required', 'Mac 当前处于锁定状态。请解锁后重新安全保存；本次授权会在 10 分钟内自动清除。'],
    ['credential_storage_user_cancelled', '安全保存已取消。本次授权尚在短暂等待，你可以重试或放弃。'],
    ['credential_storage_authentication_failed', 'macOS 安全存储无法验证当前用户。请重新登录 Mac 后重试；本次授权会按时自动清除。'],
    // Connecting names this failure; storing again has no row of its own for it.
    ['credential_storage_unavailable', fallbackText.retryCredentialStorage],
    ['credential_storage_retry_failed', fallbackText.retryCredentialStorage],
  ])('%s', (failure, text) => {
    expect(retryStorageFailureText(failure)).toBe(text);
  });
});

describe('reading the account again', () => {
  // "github_connection_failed" is what the page raises for an answer that is not connected.
  test.each([
    ['reauthorization_required', true],
    ['github_connection_failed', true],
    ['Error: github_reauthorization_required', true],
    ['github_provider_unavailable', false],
  ])('%s', (failure, signInLost) => {
    expect(reloadRepositoriesFailureText(failure)).toBe(
      signInLost ? 'GitHub 授权已失效，请重新连接账号。已有项目不会改变。' : fallbackText.reloadRepositories,
    );
    expect(addProjectFailureText(failure)).toBe(
      signInLost
        ? 'GitHub 授权已失效，请点击“连接 GitHub”重新授权；已有项目不会改变。'
        : fallbackText.beginAddProject,
    );
  });
});

describe('publicRepositoryFailureText', () => {
  const web = gitHubWebFromBase('http://127.0.0.1:8123/') as GitHubWeb;

  test('a private or missing repository says how to grant it', () => {
    expect(publicRepositoryFailureText(web, 'public_repository_not_found_or_private')).toBe(
      'GitHub 没有公开返回这个仓库。请检查链接；如果它是私有仓库，必须先把 Kestravon GitHub App 安装到仓库所属账户。',
    );
  });

  test('an invalid link shows the form of a link on the configured GitHub host', () => {
    expect(publicRepositoryFailureText(web, 'public_repository_invalid')).toBe(
      '仓库链接格式无效，请使用 http://127.0.0.1:8123/owner/repository。',
    );
  });

  test('any other failure is GitHub out of reach', () => {
    expect(publicRepositoryFailureText(web, 'github_provider_unavailable')).toBe(fallbackText.verifyPublicRepository);
  });
});

describe('completeSetupFailureText', () => {
  test.each([
    ['sync_timed_out', true, '设置尚未保存：暂时无法完成 GitHub 预检。请检查网络后重试。'],
    ['sync_network_unavailable', false, '设置尚未保存：暂时无法完成 GitHub 预检。请检查网络后重试。'],
    // Its own reason, never the text of an unsafe folder.
    [
      'sync_too_many_files',
      true,
      '设置尚未保存：项目的文件数超过了 GitHub 仓库 10,000 个文件的上限（各映射文件夹中的文件与 Kestravon 的项目文档一起计数）。请把部分文件移出所选文件夹，或减少映射的文件夹后重试。',
    ],
    ['something_new', true, fallbackText.completeSetupLocal],
    ['something_new', false, fallbackText.completeSetupRemote],
  ])('%s (local %s)', (failure, local, text) => {
    expect(completeSetupFailureText(failure, local)).toBe(text);
  });
});

describe('connectFailureText', () => {
  test.each([
    ['github_authorization_denied', 'GitHub 授权已取消，你可以随时重新连接。'],
    // An outage or a rate limit of GitHub's reaches the page as the provider unavailable.
    ['github_provider_unavailable', 'GitHub 暂时无法访问，请检查网络后重试。'],
    ['something_new', fallbackText.connectGitHub],
  ])('%s', (failure, text) => {
    expect(connectFailureText(failure)).toBe(text);
  });
});

describe('installationsLeftOutText', () => {
  test.each([
    [undefined, ''],
    [0, ''],
    [1, '有 1 个 GitHub App 安装已被暂停或拒绝读取仓库，其中的仓库未列入下面的选择。恢复该安装后，重新连接即可看到。'],
  ])('%s', (count, text) => {
    expect(installationsLeftOutText(count)).toBe(text);
  });
});

describe('restoredProjectListText', () => {
  test('tells where the projects came back from and how many', () => {
    expect(restoredProjectListText({ source: 'backup', projects: 3 })).toBe(
      'Kestravon 的项目列表文件已损坏，原文件已另存备查。已从上次保存的备份恢复 3 个项目。',
    );
    expect(restoredProjectListText({ source: 'project_folders', projects: 2 })).toBe(
      'Kestravon 的项目列表文件已损坏，原文件已另存备查。已根据本机的项目文件夹重建列表，找回 2 个项目；项目顺序可能与之前不同，之前移除的项目也可能重新出现，可再次移除。',
    );
    expect(restoredProjectListText({ source: 'project_folders', projects: 0 })).toBe(
      'Kestravon 的项目列表文件已损坏，原文件已另存备查。本机没有找到可恢复的项目，可重新添加项目。',
    );
  });
});
