import { describe, expect, test } from 'vitest';
import { failureText, fallbackText, resolutionErrorText, statusErrorText } from '../../src/lib/errorText';

const mappings = [
  { kind: 'shared_files' as const, localRoot: '/Volumes/nas/files' },
  { kind: 'knowledge_base' as const, localRoot: '/Users/u/vault' },
];

describe('statusErrorText', () => {
  test.each([
    ['sync_network_unavailable', '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。', false],
    ['sync_timed_out', '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。', false],
    // Rule 1 wins over rule 18 although "git_transport_failed" is not in it: the
    // credential fragment comes first.
    ['sync_credential_transport_failed', 'GitHub 授权已失效，请重新连接账号。目录映射和本地文件不会丢失。', true],
    ['cloud_reauthorization_required', 'GitHub 授权已失效，请重新连接账号。目录映射和本地文件不会丢失。', true],
    ['github_connection_required', 'GitHub 授权已失效，请重新连接账号。目录映射和本地文件不会丢失。', true],
    ['sync_git_transport_failed', 'GitHub 连接返回了异常结果。本地文件保持原样；Kestravon 会自动重试，也可立即重新检查或复制排障提示词。', false],
    ['sync_conflicts_staged', 'GitHub 与本地文件状态不一致，可能是本地删除、远端更新或两端都修改。Kestravon 已保留本地内容并暂停覆盖。', false],
    ['sync_workspace_state_unsafe', '目录中存在链接、硬链接或不安全的文件系统状态。Kestravon 已暂停，未覆盖任何文件。', false],
    ['workspace_not_configured', '同步配置需要修复。Kestravon 已暂停，未覆盖任何本地文件。', false],
    ['sync_failed', 'Kestravon 的私有 Git 同步状态未能自动恢复。本地文件没有被覆盖；可重新检查一次，仍失败时请复制排障提示词交给本机 Agent。', false],
    ['sync_io_failed', '暂时无法读取其中一个本地目录。请确认外接磁盘或网络卷在线；Kestravon 会自动重试。', false],
    ['something_new', '本轮同步未完成。Kestravon 会对临时故障自动重试；你也可以点击“立即检查”。', false],
  ])('%s', (code, text, reauthorization) => {
    expect(statusErrorText(code, { mappings })).toEqual({ text, reauthorizationNeeded: reauthorization });
  });

  test('a repository moved out of the App\'s reach names where it went and what to do', () => {
    expect(statusErrorText('sync_repository_out_of_reach', { repositoryFullName: 'other/project' })).toEqual({
      text: 'GitHub 上的仓库已转移或改名为 other/project，但 Kestravon GitHub App 的安装范围还不包括它的新位置。Kestravon 已暂停，未上传或覆盖文件；请在 GitHub 为 other 安装 Kestravon App 并选中这个仓库，然后点击“重新检查”。',
      reauthorizationNeeded: false,
    });
    expect(statusErrorText('sync_repository_out_of_reach').text).toBe(
      'GitHub 上的仓库已转移或改名，但 Kestravon GitHub App 的安装范围还不包括它的新位置。Kestravon 已暂停，未上传或覆盖文件；请在 GitHub 为 新的所有者 安装 Kestravon App 并选中这个仓库，然后点击“重新检查”。',
    );
  });

  test('GitHub out of reach promises a retry only while automatic sync is on', () => {
    for (const code of ['sync_network_unavailable', 'sync_timed_out']) {
      expect(statusErrorText(code, { automaticSyncEnabled: true }).text).toBe(
        '暂时无法连接 GitHub。Kestravon 会在后台自动重试，也可以点击“立即检查”。',
      );
      expect(statusErrorText(code, { automaticSyncEnabled: false }).text).toBe(
        '暂时无法连接 GitHub。请检查网络后点击“重新检查”。',
      );
    }
  });

  // Only the automatic loop retries by itself: an attempt to turn it on that failed leaves it
  // off, and its text says so and how to try again instead of promising a retry.
  test('a failed enabling says sync stays off and promises no retry', () => {
    const ending = '自动同步仍保持关闭；处理后请再次点击同步开关，重新检查并开启。';
    const cases: [string, string][] = [
      ['sync_io_failed', '暂时无法读取其中一个本地目录。请确认外接磁盘或网络卷在线后点击“重新检查”。'],
      ['sync_network_unavailable', '暂时无法连接 GitHub。请检查网络后点击“重新检查”。'],
      ['sync_timed_out', '暂时无法连接 GitHub。请检查网络后点击“重新检查”。'],
      ['sync_git_transport_failed', 'GitHub 连接返回了异常结果。本地文件保持原样；请稍后点击“重新检查”，或复制排障提示词。'],
      [
        'sync_remote_changed',
        '其他设备刚刚更新了 GitHub。本机待上传内容已保留；点击“重新检查”后 Kestravon 会接收远端版本并重新做逐文件核对。',
      ],
      ['sync_preference_unavailable', '本轮同步未完成。'],
    ];
    for (const [code, text] of cases) {
      const shown = statusErrorText(code, { automaticSyncEnabled: false, failedEnabling: true }).text;
      expect(shown).toBe(`${text}${ending}`);
      expect(shown).not.toContain('自动重试');
      expect(shown).not.toContain('会自动接收');
    }
    // While automatic sync is simply off, nothing promises a retry either.
    expect(statusErrorText('sync_io_failed', { automaticSyncEnabled: false }).text).toBe(
      '暂时无法读取其中一个本地目录。请确认外接磁盘或网络卷在线后点击“重新检查”。',
    );
    expect(statusErrorText('something_new', { automaticSyncEnabled: false }).text).toBe(
      '本轮同步未完成。请处理后点击“重新检查”。',
    );
  });

  test('a project over the file limit names the limit, its count and what to do', () => {
    const rest =
      '（各映射文件夹中的文件与 Kestravon 的项目文档一起计数）。Kestravon 已暂停，未上传或覆盖任何文件。请把部分文件移出映射文件夹，或减少映射的文件夹，然后点击“重新检查”。';
    expect(statusErrorText('sync_too_many_files', { fileCount: 10003 }).text).toBe(
      `项目共有 10,003 个文件，超过了 GitHub 仓库 10,000 个文件的上限${rest}`,
    );
    expect(statusErrorText('sync_too_many_files').text).toBe(
      `项目的文件数超过了 GitHub 仓库 10,000 个文件的上限${rest}`,
    );
    expect(statusErrorText('sync_too_many_files').text).not.toContain('链接');
  });

  test('an offline folder names its local root when the mapping has one', () => {
    expect(statusErrorText('sync_shared_files_unavailable', { mappings }).text).toBe(
      '项目资料当前不可访问：/Volumes/nas/files。如果它位于 NAS/SMB 网络卷，可点击“重新连接”让 macOS 尝试恢复。',
    );
    expect(statusErrorText('sync_knowledge_base_unavailable', { mappings }).text).toBe(
      '项目知识当前不可访问：/Users/u/vault。如果它位于 NAS/SMB 网络卷，可点击“重新连接”让 macOS 尝试恢复。',
    );
  });

  test('an offline folder without a local root has no colon and no path', () => {
    const text = statusErrorText('sync_shared_files_unavailable', {
      mappings: [{ kind: 'shared_files', localRoot: '' }],
    }).text;
    expect(text).toBe('项目资料当前不可访问。如果它位于 NAS/SMB 网络卷，可点击“重新连接”让 macOS 尝试恢复。');
    expect(statusErrorText('sync_shared_files_unavailable').text).toBe(text);
  });

  test('a push GitHub refused says so, with GitHub\'s reason when the status carries one', () => {
    const head =
      'GitHub 拒绝了这次上传：仓库的规则（如受保护分支或推送保护）不接受其中的内容。Kestravon 已暂停，本地文件保持原样，被拒绝的版本另行保留在本机；请按 GitHub 的说明修改内容或调整仓库规则后点击“重新检查”。';
    expect(statusErrorText('sync_push_refused')).toEqual({ text: head, reauthorizationNeeded: false });
    expect(
      statusErrorText('sync_push_refused', {
        refusal: 'error: GH013: Repository rule violations found for refs/heads/main.\n- Push cannot contain secrets',
      }).text,
    ).toBe(
      `${head}GitHub 的说明：error: GH013: Repository rule violations found for refs/heads/main.\n- Push cannot contain secrets`,
    );
    expect(statusErrorText('sync_push_refused', { refusal: '  ' }).text).toBe(head);
  });

  test('an archived or unreachable repository is not a lost sign-in', () => {
    expect(statusErrorText('sync_repository_read_only')).toEqual({
      text: 'GitHub 上的这个仓库已归档或设为只读，不再接受上传。Kestravon 已暂停，没有覆盖任何文件；在 GitHub 上取消归档后点击“重新检查”即可继续。',
      reauthorizationNeeded: false,
    });
    expect(statusErrorText('sync_repository_unavailable')).toEqual({
      text: 'GitHub 账号仍然有效，但已找不到这个仓库：它可能已被删除，或已不在 GitHub App 的访问范围内。本地文件保持原样。请恢复仓库或 App 的访问权限后点击“重新检查”，也可以将这个项目从列表移除，或重新绑定到其他仓库。',
      reauthorizationNeeded: false,
    });
    // The reason of a refusal never shows under another code.
    expect(statusErrorText('sync_repository_read_only', { refusal: 'GH006' }).text).not.toContain('GH006');
  });

  test('a file too large names the file only when the issue says so', () => {
    expect(statusErrorText('sync_file_too_large', { issueCode: 'sync_file_too_large' }).text).toBe(
      '下面这个文件超过 GitHub LFS 的 5 GiB 上限，请移出或拆分后重新检查。',
    );
    expect(statusErrorText('sync_file_too_large').text).toBe(
      '检测到文件超过 GitHub LFS 的 5 GiB 上限。新版会显示具体文件和实际大小。',
    );
  });
});

describe('resolutionErrorText', () => {
  test.each([
    ['sync_both_changed_requires_choice', '重新检查时发现两端都修改过同一文件。请分别预览后决定保留版本。'],
    ['sync_credential_transport_failed', 'GitHub 账号已连接，但仓库授权无法用于文件同步。请重新连接 GitHub 后再应用；待核对文件仍安全保留。'],
    ['sync_git_transport_failed', 'GitHub 账号已连接，但仓库授权无法用于文件同步。请重新连接 GitHub 后再应用；待核对文件仍安全保留。'],
    ['github_provider_rejected', 'GitHub 授权已失效。请重新连接 GitHub 后再应用；待核对文件仍安全保留。'],
    ['sync_reauthorization_required', 'GitHub 授权已失效。请重新连接 GitHub 后再应用；待核对文件仍安全保留。'],
    ['sync_network_unavailable', '当前无法连接 GitHub。请检查网络后重试；待核对文件仍安全保留。'],
    ['github_provider_unavailable', '当前无法向 GitHub 验证授权。请检查网络后重试；待核对文件仍安全保留。'],
    ['sync_timed_out', '连接 GitHub 超时。请确认网络稳定后重试；待核对文件仍安全保留。'],
    ['sync_in_progress', '另一次同步仍在运行。请等待当前同步结束后再应用。'],
    ['sync_baseline_corrupt', 'Kestravon 的私有同步状态需要修复。原文件未被覆盖，请保留当前页面并联系维护者处理。'],
    ['sync_push_refused', 'GitHub 按仓库规则拒绝了这次上传。请按同步状态中 GitHub 的说明修改后重新检查；待核对文件仍安全保留。'],
    ['sync_repository_read_only', 'GitHub 上的这个仓库已归档或设为只读。请先在 GitHub 上取消归档再应用；待核对文件仍安全保留。'],
    ['sync_repository_unavailable', 'GitHub 上已找不到这个仓库，或它已不在 GitHub App 的访问范围内。请恢复访问后再应用；待核对文件仍安全保留。'],
  ])('%s', (code, text) => {
    expect(resolutionErrorText(code)).toBe(text);
  });

  test('an unmatched failure shows its text without a leading Error:', () => {
    expect(resolutionErrorText('Error:   sync_mystery')).toBe(
      '暂时无法应用新版本（sync_mystery）。Kestravon 没有覆盖任何文件。',
    );
    expect(resolutionErrorText('disk_on_fire')).toBe('暂时无法应用新版本（disk_on_fire）。Kestravon 没有覆盖任何文件。');
  });
});

test('a failure becomes text: codes stay, the page\'s own errors read "Error: code"', () => {
  expect(failureText('sync_in_progress')).toBe('sync_in_progress');
  expect(failureText(new Error('unsafe_github_confirmation_url'))).toBe('Error: unsafe_github_confirmation_url');
  expect(resolutionErrorText(failureText(new Error('x_y')))).toBe('暂时无法应用新版本（x_y）。Kestravon 没有覆盖任何文件。');
});

test('fallback texts are the screens\' own', () => {
  expect(fallbackText.readSetupStatus).toBe('无法读取 Kestravon 的项目列表，也无法修复它。请确认 Kestravon 的数据文件夹可写、磁盘仍有空间，然后重新打开应用。');
  expect(fallbackText.readStatus).toBe('无法连接同步服务，请稍后重试。');
});
