// The activity section: the selected project's records, its three tabs, paging by 24 and
// the records whose evidence is shown. Tab, page size and expanded records live as long as
// the page; a refreshed feed or a project switch keeps them.

import { computed, signal } from '@preact/signals';
import { hasVerifiedSync } from '../lib/syncControls';
import type { AppState } from './state';

export type ActivityTab = 'recent' | 'important' | 'knowledge';

export const activityPageSize = 24;

export function createActivityState() {
  return {
    activityTab: signal<ActivityTab>('recent'),
    activityVisibleCount: signal(activityPageSize),
    expandedEvidenceIds: signal<ReadonlySet<string>>(new Set()),
  };
}

export type ActivityState = ReturnType<typeof createActivityState>;

export function createActivityActions({ state, activity }: { state: AppState; activity: ActivityState }) {

  const projectActivity = computed(() => {
    const selected = state.selectedWorkspaceId.value;
    const feed = state.activityFeed.value;
    return selected === undefined ? feed : feed.filter((record) => record.workspaceId === selected);
  });
  // The progress line explains a first sync only while the project has none verified.
  const firstSyncPending = computed(() => !hasVerifiedSync(projectActivity.value));
  const importantCount = computed(
    () => projectActivity.value.filter((record) => record.importance === 'important').length,
  );
  const knowledgeCount = computed(
    () => projectActivity.value.filter((record) => record.knowledgeStatus === 'suggested').length,
  );
  const tabActivity = computed(() => {
    const records = projectActivity.value;
    switch (activity.activityTab.value) {
      case 'important':
        return records.filter((record) => record.importance === 'important');
      case 'knowledge':
        return records.filter((record) => record.knowledgeStatus === 'suggested');
      default:
        return records;
    }
  });
  const visibleActivity = computed(() => tabActivity.value.slice(0, activity.activityVisibleCount.value));
  const remainingCount = computed(() => tabActivity.value.length - visibleActivity.value.length);

  function selectActivityTab(tab: ActivityTab) {
    activity.activityTab.value = tab;
    activity.activityVisibleCount.value = activityPageSize;
    activity.expandedEvidenceIds.value = new Set();
  }

  function toggleEvidence(recordId: string) {
    const next = new Set(activity.expandedEvidenceIds.value);
    if (next.has(recordId)) next.delete(recordId);
    else next.add(recordId);
    activity.expandedEvidenceIds.value = next;
  }

  function showMoreActivity() {
    activity.activityVisibleCount.value += activityPageSize;
  }

  return {
    projectActivity,
    firstSyncPending,
    importantCount,
    knowledgeCount,
    tabActivity,
    visibleActivity,
    remainingCount,
    selectActivityTab,
    toggleEvidence,
    showMoreActivity,
  };
}

export type ActivityActions = ReturnType<typeof createActivityActions>;
