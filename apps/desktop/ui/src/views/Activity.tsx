import type { ActivityTab } from '../app/activity';
import type { Kestravon, PageSlice } from '../app/app';
import {
  activitySummaryText,
  activityTimeText,
  activityTitle,
  evidenceOperationLabel,
  evidenceValueText,
  fileFormatLabel,
  generatorBadge,
} from '../lib/evidence';
import type { ActivityView } from '../types';
import { ImpactList } from './ImpactList';
import { moveWithinGroup } from './keys';
import { PathText } from './PathText';
import { AttentionBanner, ConflictReview, SyncNowButton, SyncProgress } from './SyncControls';

const listLabels: Record<ActivityTab, string> = {
  recent: '最近同步记录',
  important: '重要变化记录',
  knowledge: '知识沉淀记录',
};

function Tabs({ activity, activityActions }: Pick<Kestravon, 'activity' | 'activityActions'>) {
  const selected = activity.activityTab.value;
  const tabs: [ActivityTab, string, number][] = [
    ['recent', '最近动态', activityActions.projectActivity.value.length],
    ['important', '重要变化', activityActions.importantCount.value],
    ['knowledge', '知识沉淀', activityActions.knowledgeCount.value],
  ];
  return (
    <div
      class="activity-tabs"
      role="tablist"
      aria-label="项目记录类型"
      onKeyDown={(event) => moveWithinGroup(event, '[role="tab"]')}
    >
      {tabs.map(([tab, label, count]) => (
        <button
          key={tab}
          type="button"
          role="tab"
          class={tab === selected ? 'active' : undefined}
          aria-selected={tab === selected}
          tabIndex={tab === selected ? 0 : -1}
          onClick={() => activityActions.selectActivityTab(tab)}
        >
          {label}
          <span>{count}</span>
        </button>
      ))}
    </div>
  );
}

function EmptyState({
  page,
  activity,
  syncActions,
}: PageSlice<'setupStatus' | 'remoteOnly' | 'automaticSyncEnabled'> & Pick<Kestravon, 'activity' | 'syncActions'>) {
  const tab = activity.activityTab.value;
  if (tab !== 'recent') {
    return (
      <div class="empty-activity">
        <span aria-hidden="true">—</span>
        <strong>{tab === 'important' ? '暂无重要变化' : '暂无沉淀建议'}</strong>
        {tab === 'knowledge' && <p>有长期价值的变化会出现在这里，不会直接改写项目知识。</p>}
      </div>
    );
  }
  const status = page.setupStatus.value;
  const remoteOnly = page.remoteOnly.value;
  const fullName = status?.repositoryFullName ?? '';
  let line: string;
  if (remoteOnly) line = '文件列表和版本直接来自 GitHub；此项目不会在本机运行同步。';
  else if (syncActions.attentionBannerText.value) line = '目录恢复后完成首次同步，这里会开始记录文件变化。';
  else if (page.automaticSyncEnabled.value) line = '正在等待文件变化；每次有效同步都会留下版本和业务变更记录。';
  else line = '点击右上角“未开启”开始首次同步。';
  return (
    <div class="project-ready-state">
      <span aria-hidden="true">{remoteOnly ? '☁' : '✓'}</span>
      <strong>{remoteOnly ? '云端项目已连接' : '项目配置已就绪'}</strong>
      <p class="project-ready-target">
        {remoteOnly ? `${fullName} · 仅查看云端` : `${fullName} · ${status?.mappings?.length ?? 0} 个本地目录映射`}
      </p>
      <p>{line}</p>
    </div>
  );
}

function Evidence({
  record,
  activity,
  activityActions,
}: { record: ActivityView } & Pick<Kestravon, 'activity' | 'activityActions'>) {
  const evidence = record.evidence ?? [];
  if (evidence.length === 0) return null;
  const expanded = activity.expandedEvidenceIds.value.has(record.id);
  const count = typeof record.evidenceTotal === 'number' ? record.evidenceTotal : evidence.length;
  const note = record.coverage?.note;
  return (
    <div class="review-evidence">
      <button
        type="button"
        class="text-button review-evidence-toggle"
        aria-expanded={expanded}
        onClick={() => activityActions.toggleEvidence(record.id)}
      >
        {expanded ? '收起变更证据' : '查看变更证据'} · {count} 处
      </button>
      {expanded && (
        <>
          <ul>
            {evidence.map((item) => (
              <li key={`${record.id}-${item.path}-${item.location ?? ''}`}>
                <p class="evidence-heading">
                  <span>{evidenceOperationLabel(item.operation)}</span>
                  <span>{fileFormatLabel(item.fileFormat)}</span>
                  <PathText path={item.path} />
                </p>
                {item.previousPath && <p class="evidence-move">原位置：{item.previousPath}</p>}
                {item.location && <p class="evidence-location">{item.location}</p>}
                {(item.before || item.after) && (
                  <div class={item.redacted ? 'evidence-values redacted' : 'evidence-values'}>
                    <div>
                      <span>原内容</span>
                      <p>{evidenceValueText(item, item.before) || '—'}</p>
                    </div>
                    <div>
                      <span>新内容</span>
                      <p>{evidenceValueText(item, item.after) || '—'}</p>
                    </div>
                  </div>
                )}
              </li>
            ))}
          </ul>
          {note && (
            <p class="review-coverage">
              {note}
              {record.coverage?.truncated ? ' 证据较多，仅显示摘要。' : ''}
            </p>
          )}
        </>
      )}
    </div>
  );
}

function RecordItem({
  record,
  activity,
  activityActions,
}: { record: ActivityView } & Pick<Kestravon, 'activity' | 'activityActions'>) {
  const title = activityTitle(record);
  const classes = [
    record.importance === 'knowledge_candidate' ? 'knowledge-candidate' : '',
    record.importance === 'important' ? 'important-change' : '',
  ].filter(Boolean);
  const categories = record.businessCategories ?? [];
  const badge = generatorBadge(record.generatedBy);
  return (
    <li class={classes.length > 0 ? classes.join(' ') : undefined}>
      <span class="activity-marker" aria-hidden="true" />
      <article class="activity-review" aria-label={title}>
        <header>
          <strong>{title}</strong>
          {record.knowledgeStatus === 'suggested' ? (
            <span class="review-badge knowledge">建议沉淀</span>
          ) : (
            record.importance === 'important' && <span class="review-badge important">重要</span>
          )}
          {record.sensitivity === 'restricted' && <span class="review-badge restricted">敏感</span>}
        </header>
        <p class="activity-summary">{activitySummaryText(record)}</p>
        {categories.length > 0 && <p class="review-categories">涉及 {categories.join('、')}</p>}
        <ImpactList
          className="review-impact"
          business={record.businessImpact}
          engineering={record.engineeringImpact}
          risk={record.risk}
        />
        <Evidence record={record} activity={activity} activityActions={activityActions} />
        <footer>
          <span>{activityTimeText(record)}</span>
          {record.commitId && <code title={record.commitId}>Git {record.commitId.slice(0, 7)}</code>}
          {badge && <span class="review-generator">{badge}</span>}
        </footer>
      </article>
    </li>
  );
}

/** What the section and the sync controls inside it read. */
export type ActivityApp = Pick<
  Kestravon,
  | 'page'
  | 'activity'
  | 'activityActions'
  | 'sync'
  | 'syncActions'
  | 'conflictReview'
  | 'conflictReviewActions'
  | 'setupActions'
>;

export function ActivitySection({ app }: { app: ActivityApp }) {
  const {
    page,
    activity,
    activityActions,
    sync,
    syncActions,
    conflictReview,
    conflictReviewActions,
    setupActions,
  } = app;
  const visible = activityActions.visibleActivity.value;
  const remaining = activityActions.remainingCount.value;
  return (
    <section class="activity" aria-labelledby="activity-heading">
      <div class="section-title">
        <div>
          <p class="section-eyebrow">项目记录</p>
          <h2 id="activity-heading">项目动态</h2>
        </div>
        <SyncNowButton sync={sync} syncActions={syncActions} />
      </div>
      <Tabs activity={activity} activityActions={activityActions} />
      <SyncProgress page={page} activityActions={activityActions} />
      <AttentionBanner
        page={page}
        sync={sync}
        conflictReview={conflictReview}
        syncActions={syncActions}
        conflictReviewActions={conflictReviewActions}
      />
      <ConflictReview
        sync={sync}
        conflictReview={conflictReview}
        syncActions={syncActions}
        conflictReviewActions={conflictReviewActions}
        setupActions={setupActions}
      />
      {visible.length === 0 ? (
        <EmptyState page={page} activity={activity} syncActions={syncActions} />
      ) : (
        <ul class="activity-list" aria-label={listLabels[activity.activityTab.value]}>
          {visible.map((record) => (
            <RecordItem key={record.id} record={record} activity={activity} activityActions={activityActions} />
          ))}
        </ul>
      )}
      {remaining > 0 && (
        <button type="button" class="secondary activity-load-more" onClick={() => activityActions.showMoreActivity()}>
          显示更多（还有 {remaining} 条）
        </button>
      )}
    </section>
  );
}
