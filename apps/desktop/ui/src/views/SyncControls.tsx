import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Kestravon, PageSlice } from '../app/app';
import type { ConflictFileGroup } from '../lib/evidence';
import { bannerCheckButtonText } from '../lib/syncControls';
import { formatFileSize } from '../lib/text';
import { CloseIcon } from './Icons';
import { ImpactList } from './ImpactList';
import { PathText } from './PathText';
import { EndKeptTogether } from './KeepTogether';

export function StatusToggle({
  page,
  syncActions,
}: PageSlice<'remoteOnly' | 'automaticSyncEnabled'> & Pick<Kestravon, 'syncActions'>) {
  if (page.remoteOnly.value) {
    return (
      <span class="status-dot remote-only-status" role="status" aria-label="当前仅查看云端">
        仅云端
      </span>
    );
  }
  const toggle = syncActions.toggle.value;
  return (
    <button
      type="button"
      class={toggle.className}
      aria-pressed={page.automaticSyncEnabled.value}
      aria-busy={toggle.busy || undefined}
      aria-label={toggle.label}
      title={toggle.title}
      // Waiting is not gone: the toggle keeps the focus of the user who pressed it.
      aria-disabled={toggle.busy || undefined}
      onClick={() => {
        if (!toggle.busy) void syncActions.statusToggleAction();
      }}
    >
      {toggle.busy && <span class="spinner" aria-hidden="true" />}
      {toggle.text}
    </button>
  );
}

export function SyncNowButton({ sync, syncActions }: Pick<Kestravon, 'sync' | 'syncActions'>) {
  const button = useRef<HTMLButtonElement>(null);
  const visible = syncActions.syncNowVisible.value;
  // A sync that ends in staged changes takes the button away: its focus goes to the banner that
  // tells what to do next.
  useLayoutEffect(() => {
    if (!visible) return undefined;
    const element = button.current;
    return () => {
      const active = document.activeElement;
      if (active && active !== document.body && active !== element) return;
      queueMicrotask(() => {
        if (document.activeElement && document.activeElement !== document.body) return;
        document.querySelector<HTMLElement>('.activity-attention-actions button')?.focus();
      });
    };
  }, [visible]);
  if (!visible) return null;
  const running = sync.syncNowWorkspaceId.value !== undefined;
  return (
    <button
      type="button"
      ref={button}
      class="text-button"
      aria-disabled={running || undefined}
      onClick={() => {
        if (!running) void syncActions.syncNow();
      }}
    >
      {running ? '正在同步…' : '立即同步'}
    </button>
  );
}

export function SyncProgress({ page, activityActions }: PageSlice<'progressLabel'> & Pick<Kestravon, 'activityActions'>) {
  const label = page.progressLabel.value;
  if (!label) return null;
  return (
    <div class="activity-sync-progress" role="status" aria-live="polite">
      <span class="spinner" aria-hidden="true" />
      <p>
        <strong>{label}</strong>
        {activityActions.firstSyncPending.value && '首次同步需要读取目录并生成版本记录，完成后会自动进入后台检查。'}
      </p>
    </div>
  );
}

function TroubleshootingCopyButton({
  conflictReviewActions,
  conflictReview,
}: Pick<Kestravon, 'conflictReviewActions' | 'conflictReview'>) {
  const copied = conflictReview.troubleshootingCopied.value;
  return (
    <button
      type="button"
      class={copied ? 'secondary compact-action copied' : 'secondary compact-action'}
      disabled={conflictReviewActions.troubleshootingPrompt.value === ''}
      onClick={() => void conflictReviewActions.copyTroubleshootingPrompt()}
    >
      {copied ? '✓ 已复制' : '复制给 Agent'}
    </button>
  );
}

type BannerProps = PageSlice<'autoSyncBusy' | 'reauthorizationNeeded' | 'selectedIssue'> &
  Pick<Kestravon, 'sync' | 'conflictReview' | 'syncActions' | 'conflictReviewActions'>;

function BannerMainAction({
  page,
  sync,
  conflictReview,
  syncActions,
  conflictReviewActions,
}: BannerProps) {
  if (conflictReviewActions.conflictPending.value) {
    return (
      <button
        type="button"
        class="primary compact-action"
        aria-controls="conflict-resolution"
        aria-expanded={conflictReview.conflictReviewOpen.value}
        onClick={() => conflictReviewActions.toggleConflictReview()}
      >
        处理同步
      </button>
    );
  }
  if (syncActions.offlineMapping.value) {
    const reconnecting = sync.reconnectingMappingId.value !== undefined;
    return (
      <button
        type="button"
        class="primary compact-action"
        disabled={reconnecting}
        onClick={() => void syncActions.reconnectOfflineMapping()}
      >
        {reconnecting ? '正在连接…' : '重新连接'}
      </button>
    );
  }
  const checking = sync.syncNowWorkspaceId.value !== undefined;
  return (
    <button
      type="button"
      class="primary compact-action"
      disabled={page.autoSyncBusy.value || checking}
      onClick={() => void syncActions.continueAfterReconnect()}
    >
      {page.reauthorizationNeeded.value
        ? '重新连接'
        : checking
          ? '正在检查…'
          : bannerCheckButtonText(syncActions.attentionBannerText.value)}
    </button>
  );
}

export function AttentionBanner(props: BannerProps) {
  const { page, sync, conflictReview, syncActions, conflictReviewActions } = props;
  const text = syncActions.attentionBannerText.value;
  if (!text) return null;
  const issue = page.selectedIssue.value;
  const offline = syncActions.offlineMapping.value;
  return (
    <div class="activity-attention" role="alert">
      <span class="activity-attention-mark" aria-hidden="true">
        !
      </span>
      <div class="activity-attention-copy">
        <h3>{offline ? `${syncActions.offlineMappingLabel.value}目录离线` : '同步需要处理'}</h3>
        <p>{text}</p>
        {issue?.code === 'sync_file_too_large' && (
          <p class="sync-issue-file" title={`${issue.location ?? ''} / ${issue.path ?? ''}`}>
            <span>{issue.location}</span>
            <PathText path={issue.path ?? ''} title={`${issue.location ?? ''} / ${issue.path ?? ''}`} />
            <span>{formatFileSize(issue.bytes)}</span>
          </p>
        )}
        {issue && issue.code !== 'sync_file_too_large' && issue.path && (
          <p class="sync-issue-file" title={`${issue.location ?? ''} / ${issue.path}`}>
            <span>{issue.location}</span>
            <code>{issue.path}</code>
          </p>
        )}
        <div class="activity-attention-actions">
          <BannerMainAction {...props} />
          {issue?.canReveal === true && (
            <button type="button" class="secondary compact-action" onClick={() => void syncActions.revealIssueFile()}>
              在 Finder 中显示
            </button>
          )}
          {!conflictReviewActions.conflictPending.value && (
            <TroubleshootingCopyButton conflictReviewActions={conflictReviewActions} conflictReview={conflictReview} />
          )}
        </div>
        {sync.issueRevealErrorText.value && (
          <p class="error compact-error sync-issue-reveal-error" role="alert">
            {sync.issueRevealErrorText.value}
          </p>
        )}
        {conflictReview.troubleshootingCopyErrorText.value && (
          <p class="error compact-error sync-agent-copy-error" role="alert">
            {conflictReview.troubleshootingCopyErrorText.value}
          </p>
        )}
      </div>
    </div>
  );
}

function ConflictFile({
  group,
  open,
  conflictReviewActions,
  conflictReview,
}: { group: ConflictFileGroup; open: boolean } & Pick<Kestravon, 'conflictReviewActions' | 'conflictReview'>) {
  const previewKey = conflictReview.conflictPreviewKey.value;
  const offerGitHub = group.previewSources.includes('github');
  return (
    <li>
      <details class="conflict-file" open={open}>
        <summary>
          <span class={`conflict-operation ${group.operation}`}>{group.operationLabel}</span>
          <span class="conflict-file-name">
            <strong>{group.fileName}</strong>
            <small>
              {group.area}
              {group.parentPath ? ` · ${group.parentPath}` : ''}
            </small>
          </span>
          <span class="conflict-evidence-count">{group.evidenceCount} 处</span>
        </summary>
        <div class="conflict-file-details">
          <p>{group.summary}</p>
          <ul>
            {group.details.map((detail) => (
              <li key={detail.id} class={detail.redacted ? 'redacted' : undefined}>
                <span>{detail.location}</span>
                <strong>{detail.copy}</strong>
              </li>
            ))}
          </ul>
          <div class="conflict-file-preview-actions" role="group" aria-label={`${group.fileName} 版本预览`}>
            {group.previewSources.includes('local') && (
              <button
                type="button"
                class="secondary small-button conflict-preview-button"
                disabled={previewKey !== ''}
                onClick={() => void conflictReviewActions.previewConflictVersion(group, 'local')}
              >
                {previewKey === `${group.id}:local` ? '正在打开…' : '打开本地版本'}
              </button>
            )}
            {offerGitHub && (
              <button
                type="button"
                class="secondary small-button conflict-preview-button"
                disabled={previewKey !== ''}
                onClick={() => void conflictReviewActions.previewConflictVersion(group, 'github')}
              >
                {previewKey === `${group.id}:github` ? '正在读取…' : '预览 GitHub 版本'}
              </button>
            )}
          </div>
        </div>
      </details>
    </li>
  );
}

type ConflictReviewProps = Pick<
  Kestravon,
  'sync' | 'conflictReview' | 'syncActions' | 'conflictReviewActions' | 'setupActions'
>;

function ConflictMainAction({
  sync,
  conflictReview,
  syncActions,
  conflictReviewActions,
  setupActions,
}: ConflictReviewProps) {
  const checking = sync.syncNowWorkspaceId.value !== undefined;
  if (conflictReviewActions.needsGitHubReconnect.value) {
    return (
      <button type="button" class="primary" onClick={() => void setupActions.reconnectGitHub()}>
        重新连接 GitHub
      </button>
    );
  }
  if (conflictReviewActions.oneSidedOnly.value) {
    const resolving = conflictReview.resolvingChanges.value;
    return (
      <button
        type="button"
        class="primary"
        disabled={resolving || checking}
        onClick={() => void conflictReviewActions.applyDetectedChanges()}
      >
        {resolving ? '正在应用…' : '采用已识别的新版本'}
      </button>
    );
  }
  return (
    <button type="button" class="secondary" disabled={checking} onClick={() => void syncActions.syncNow()}>
      {checking ? '正在检查…' : '整理完成，重新检查'}
    </button>
  );
}

function nextStepText(oneSided: boolean, complete: boolean, hasFiles: boolean): string {
  if (oneSided) return '这些文件都只在一边发生过变化，可以直接采用已识别的新版本；删除也会保留在 Git 版本历史中。';
  if (hasFiles && !complete) return '本次差异较多，这里只列出了部分文件。请先查看保留副本核对全部变化，再重新检查。';
  return '存在同一文件两端都修改的情况，无法可靠判断谁更新。请先预览两个版本并整理要保留的内容。';
}

export function ConflictReview(props: ConflictReviewProps) {
  const { conflictReviewActions, conflictReview } = props;
  if (!conflictReviewActions.conflictPending.value || !conflictReview.conflictReviewOpen.value) return null;
  const record = conflictReviewActions.stagedRecord.value;
  const files = conflictReviewActions.conflictFiles.value;
  const { files: fileCount, differences } = conflictReviewActions.counts.value;
  const coverage = record?.coverage;
  return (
    <section id="conflict-resolution" class="conflict-resolution" aria-labelledby="conflict-resolution-heading">
      <header>
        <div>
          <h3 id="conflict-resolution-heading">核对本地与 GitHub 差异</h3>
          <p>
            <EndKeptTogether text="这不是登录或重新绑定问题。Kestravon 已保留待核对版本，没有自动覆盖任何一端。" />
          </p>
        </div>
        <button
          type="button"
          class="icon-button close-button"
          aria-label="关闭同步处理"
          title="关闭"
          onClick={() => conflictReviewActions.closeConflictReview()}
        >
          <CloseIcon />
        </button>
      </header>
      <div class="conflict-review-summary">
        <strong>{fileCount} 个文件状态不一致</strong>
        <p>Kestravon 已识别 {differences} 处差异，并标明变化来自本地、GitHub 或两端。</p>
        {coverage && (
          <p class="conflict-coverage" aria-label="差异检查覆盖范围">
            <span>内容已读 {coverage.contentReviewed}</span>
            <span>仅属性 {coverage.metadataOnly}</span>
            {coverage.unsupported !== 0 && <span>暂不支持 {coverage.unsupported}</span>}
          </p>
        )}
      </div>
      <ImpactList className="conflict-impact" business={record?.businessImpact} risk={record?.risk} />
      {files.length > 0 ? (
        <ul class="conflict-file-list" aria-label="按文件核对 GitHub 变化">
          {files.map((group, index) => (
            <ConflictFile
              key={group.id}
              group={group}
              open={index === 0}
              conflictReviewActions={conflictReviewActions}
              conflictReview={conflictReview}
            />
          ))}
        </ul>
      ) : (
        <p class="conflict-evidence-unavailable">
          本次记录没有可展示的逐文件证据，可在 Finder 查看 Kestravon 安全保留的待核对副本。
        </p>
      )}
      <p class="conflict-next-step">
        {nextStepText(
          conflictReviewActions.oneSidedOnly.value,
          conflictReviewActions.recordComplete.value,
          files.length > 0,
        )}
      </p>
      <footer class="conflict-resolution-footer">
        <button type="button" class="secondary" onClick={() => void conflictReviewActions.openStagedCopies()}>
          在 Finder 查看保留副本
        </button>
        <TroubleshootingCopyButton conflictReviewActions={conflictReviewActions} conflictReview={conflictReview} />
        <ConflictMainAction {...props} />
      </footer>
      {conflictReview.conflictReviewErrorText.value && (
        <p class="error conflict-resolution-error" role="alert">
          {conflictReview.conflictReviewErrorText.value}
        </p>
      )}
    </section>
  );
}
