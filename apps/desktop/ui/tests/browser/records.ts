// Activity records, evidence items and the configured project the dashboard scenarios
// answer with.

import {
  configuredStatus,
  project,
  settle,
  startTime,
  statusView,
  until,
  type Opened,
  type OpenOptions,
  type Script,
} from './harness';

export interface EvidenceFields {
  path: string;
  mappingId?: string;
  area?: string;
  operation?: string;
  origin?: string | null;
  fileFormat?: string | null;
  location?: string | null;
  before?: string | null;
  after?: string | null;
  previousPath?: string | null;
  redacted?: boolean;
  parser?: string;
}

export function evidence(fields: EvidenceFields) {
  const item: Record<string, unknown> = {
    path: fields.path,
    mappingId: fields.mappingId ?? 'm1',
    area: fields.area ?? '项目资料',
    previousPath: fields.previousPath ?? null,
    operation: fields.operation ?? 'modified',
    origin: fields.origin === undefined ? 'local' : fields.origin,
    kind: 'document',
    fileFormat: fields.fileFormat ?? 'markdown',
    location: fields.location ?? null,
    before: fields.before ?? null,
    after: fields.after ?? null,
    confidence: 'high',
    parser: fields.parser ?? 'markdown',
    redacted: fields.redacted ?? false,
  };
  // A field given as null is left out, as in records written before it was kept.
  if (fields.origin === null) delete item.origin;
  if (fields.fileFormat === null) delete item.fileFormat;
  return item;
}

export function record(id: string, fields: Record<string, unknown> = {}) {
  return {
    id,
    kind: 'sync_completed',
    workspaceId: 'p1',
    title: '',
    summary: '',
    importance: 'routine',
    knowledgeStatus: 'not_applicable',
    businessImpact: null,
    engineeringImpact: null,
    risk: null,
    generatedBy: 'system',
    commitId: null,
    occurredAt: startTime - 60_000,
    evidence: [],
    evidenceTotal: 0,
    coverage: null,
    businessCategories: [],
    sensitivity: 'normal',
    ...fields,
  };
}

export function stagedRecord(items: ReturnType<typeof evidence>[], fields: Record<string, unknown> = {}) {
  return record('sync-staged', {
    kind: 'incoming_staged',
    title: 'GitHub 有新变化，等待安全导入',
    generatedBy: 'rules_v2',
    evidence: items,
    evidenceTotal: items.length,
    coverage: { totalFiles: items.length, contentReviewed: items.length, metadataOnly: 0, unsupported: 0, truncated: false, note: '' },
    ...fields,
  });
}

/** The answers of a configured project "年度计划" (team/plans, id p1) with its two folders. */
export function dashboardScript(options: {
  automaticSync?: boolean;
  workspaces?: { id: string; state: string; errorCode?: string | null; issue?: unknown }[];
  activity?: unknown[];
  setup?: Record<string, unknown>;
  extra?: Script;
} = {}): Script {
  const status = configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [project('p1', '年度计划', 'team/plans')], options.setup ?? {});
  return {
    setup_status: [{ value: status }],
    automatic_sync_preference: [{ value: options.automaticSync ?? true }],
    daemon_status: [{ value: statusView(options.workspaces ?? [{ id: 'p1', state: 'verified' }]) }],
    daemon_activity: [{ value: options.activity ?? [] }],
    'plugin:clipboard-manager|write_text': [{ value: null }],
    ...(options.extra ?? {}),
  };
}

export function setupStatusOf(setup: Record<string, unknown> = {}) {
  return configuredStatus({ workspaceId: 'p1', repositoryFullName: 'team/plans' }, [project('p1', '年度计划', 'team/plans')], setup);
}

/** Opens the dashboard and waits until its first status read has been applied. */
export async function openDashboard(suite: { open(options: OpenOptions): Promise<Opened> }, script: Script, options: OpenOptions = {}): Promise<Opened> {
  const opened = await suite.open({ ...options, script });
  await opened.page.locator('#page-title').waitFor();
  await until(async () => (await opened.calls('set_tray_status')).length >= 1, 'first status read');
  await settle(opened.page);
  return opened;
}
