// Activity records and their change evidence as the page words them, and the grouping of a
// staged record's evidence into one entry per file for the conflict review and the
// troubleshooting prompt. Nothing here touches the page.

import type { ActivityView, ChangeEvidence } from '../types';
import { clipText, formatFileSize, formatShortDateTime } from './text';

export const OPERATION_RANK: Record<string, number> = {
  conflicted: 5,
  modified: 4,
  renamed: 3,
  added: 2,
  deleted: 1,
};

function rankOf(operation: string): number {
  return OPERATION_RANK[operation] ?? 0;
}

const kindLabels: Record<string, string> = {
  sync_started: '开始检查文件变化',
  sync_completed: '文件已安全同步',
  sync_checked: '已检查，没有新变化',
  incoming_staged: 'GitHub 有新变化，等待安全导入',
  restore_requested: '已请求恢复历史版本',
  repository_renamed: 'GitHub 仓库已改名或转移',
};

export function activityKindLabel(kind: string): string {
  return kindLabels[kind] ?? '同步状态已更新';
}

const evidenceOperationLabels: Record<string, string> = {
  added: '新增',
  modified: '修改',
  deleted: '移除',
  conflicted: '待核对',
  renamed: '移动',
};

/** The operation as the evidence list of a record names it. */
export function evidenceOperationLabel(operation: string): string {
  return evidenceOperationLabels[operation] ?? '';
}

const groupBaseLabels: Record<string, string> = {
  added: '新增',
  modified: '修改',
  deleted: '删除待确认',
  conflicted: '两端修改',
  renamed: '移动',
};

const fileFormatLabels: Record<string, string> = {
  markdown: 'Markdown',
  text: '文本',
  csv: 'CSV',
  xlsx: 'Excel',
  xls: '旧版 Excel',
  docx: 'Word',
  doc: '旧版 Word',
  pptx: 'PowerPoint',
  presentation: '演示文稿',
  pdf: 'PDF',
  image: '图片',
  design: '设计文件',
  audio: '音频',
  video: '视频',
  archive: '压缩包',
  email: '邮件',
  database: '数据库',
  knowledge_map: '知识图谱',
  extensionless: '无扩展名',
  unknown: '未知格式',
};

export function fileFormatLabel(format: string | null | undefined): string {
  if (format === null || format === undefined || format === '') return '未知格式';
  return fileFormatLabels[format] ?? '文件';
}

/** The footer badge of a record's generator; empty for none. */
export function generatorBadge(generatedBy: string | null | undefined): string {
  if (generatedBy === 'rules_v2') return '本地证据审阅';
  if (generatedBy === 'rules_v1') return '自动审阅';
  return '';
}

export function activityTitle(record: Pick<ActivityView, 'title' | 'kind'>): string {
  return record.title ? record.title : activityKindLabel(record.kind);
}

export function activitySummaryText(record: Pick<ActivityView, 'summary' | 'kind'>): string {
  if (record.summary) return record.summary;
  return record.kind === 'sync_checked' ? '本地目录与 GitHub 当前一致。' : '本次变化已记录在 Git 历史中。';
}

export function activityTimeText(record: Pick<ActivityView, 'occurredAt'>): string {
  const at = record.occurredAt;
  if (typeof at !== 'number' || at === 0 || Number.isNaN(new Date(at).getTime())) return '刚刚';
  return formatShortDateTime(at);
}

const reviewedSize = /^(\d+(?:\.\d+)?) (B|KiB|MiB)$/;
const reviewedSizeUnits: Record<string, number> = { B: 1, KiB: 1024, MiB: 1024 * 1024 };

/** A value of an evidence item as the page shows it: the sizes that the review writes for a
 *  file it read only the metadata of ("1.5 KiB") in the form the page writes every size
 *  (`formatFileSize`: "1.5 KB"); anything else as it came. */
export function evidenceValueText(
  item: Pick<ChangeEvidence, 'parser'>,
  value: string | null | undefined,
): string {
  const text = value ?? '';
  const size = item.parser === 'metadata' ? reviewedSize.exec(text) : null;
  if (!size) return text;
  return formatFileSize(Math.round(Number(size[1]) * reviewedSizeUnits[size[2]]));
}

/** One line for an evidence item: what changed, never more than two clipped values. */
export function evidenceCopyText(
  item: Pick<ChangeEvidence, 'redacted' | 'before' | 'after' | 'operation' | 'previousPath' | 'parser'>,
): string {
  if (item.redacted === true) return '涉及敏感内容，具体差异已隐藏';
  const before = clipText(evidenceValueText(item, item.before));
  const after = clipText(evidenceValueText(item, item.after));
  if (before && after) return `${before} → ${after}`;
  if (after) return `新增：${after}`;
  if (before) return `删除：${before}`;
  if (item.operation === 'renamed' && item.previousPath) {
    return `由 ${item.previousPath} 移至当前路径`;
  }
  return '文件内容或属性发生变化';
}

export type PreviewSide = 'local' | 'github';

export interface ConflictFileDetail {
  id: string;
  location: string;
  copy: string;
  redacted: boolean;
}

export interface ConflictFileGroup {
  id: string;
  mappingId: string;
  area: string;
  path: string;
  fileName: string;
  parentPath: string;
  operation: string;
  origin: string;
  operationLabel: string;
  evidenceCount: number;
  redacted: boolean;
  summary: string;
  previewSources: PreviewSide[];
  details: ConflictFileDetail[];
}

function originOf(item: ChangeEvidence): string {
  return item.origin ? item.origin : 'unknown';
}

function groupOperationLabel(operation: string, origin: string): string {
  const base = groupBaseLabels[operation] ?? '';
  if (origin === 'both') return operation === 'conflicted' ? '两端修改' : `两端${base}`;
  if (origin === 'github') return `GitHub ${base}`;
  if (origin === 'local') return `本地${base}`;
  return base;
}

function groupSummary(operation: string, origin: string, evidenceCount: number): string {
  const side = origin === 'github' ? 'GitHub' : origin === 'local' ? '本地' : '一个位置';
  switch (operation) {
    case 'added':
      return `${side}新增了这个文件，另一端尚未包含。`;
    case 'deleted':
      return `${side}已删除这个文件，另一端内容仍被安全保留。`;
    case 'conflicted':
      return '本地与 GitHub 都修改了这个文件，需要人工选择保留内容。';
    case 'renamed':
      return `${side}调整了文件路径，另一端尚未跟随移动。`;
    default:
      return `${side}有 ${evidenceCount} 处可核对变化，Kestravon 尚未自动选边。`;
  }
}

function previewSourcesOf(operation: string, origin: string): PreviewSide[] {
  if (origin === 'both' || origin === 'unknown') return ['local', 'github'];
  if (operation === 'added') return origin === 'local' ? ['local'] : ['github'];
  if (operation === 'deleted') return origin === 'local' ? ['github'] : ['local'];
  return ['local', 'github'];
}

const pathCollator = new Intl.Collator('zh-CN');

/** One group per file (mapping and path) of a record's evidence, the most serious
 *  operation first, then by path. */
export function groupEvidenceByFile(
  record: Pick<ActivityView, 'evidence'> | null | undefined,
): ConflictFileGroup[] {
  const evidence = record?.evidence;
  if (!Array.isArray(evidence) || evidence.length === 0) return [];

  const groups = new Map<string, { items: ChangeEvidence[]; operation: string; origin: string }>();
  for (const item of evidence) {
    const key = `${item.mappingId}:${item.path}`;
    const group = groups.get(key);
    if (!group) {
      groups.set(key, { items: [item], operation: item.operation, origin: originOf(item) });
      continue;
    }
    group.items.push(item);
    if (rankOf(item.operation) > rankOf(group.operation)) group.operation = item.operation;
    if (originOf(item) !== group.origin) group.origin = 'both';
  }

  const result: ConflictFileGroup[] = [];
  for (const [key, { items, operation, origin }] of groups) {
    const first = items[0];
    const segments = first.path.split('/').filter((segment) => segment !== '');
    const fileName = segments.length > 0 ? segments[segments.length - 1] : first.path;
    const parentPath = segments.slice(0, -1).join('/');
    const details = items.map((item, index) => ({
      id: `${key}:${index}`,
      location: item.location?.trim() || '文件级变化',
      copy: evidenceCopyText(item),
      redacted: item.redacted === true,
    }));
    result.push({
      id: key,
      mappingId: first.mappingId,
      area: first.area,
      path: first.path,
      fileName,
      parentPath,
      operation,
      origin,
      operationLabel: groupOperationLabel(operation, origin),
      evidenceCount: details.length,
      redacted: details.some((detail) => detail.redacted),
      summary: groupSummary(operation, origin, details.length),
      previewSources: previewSourcesOf(operation, origin),
      details,
    });
  }
  // Array.prototype.sort is stable, so equal keys keep the order they were first met in.
  return result.sort(
    (a, b) => rankOf(b.operation) - rankOf(a.operation) || pathCollator.compare(a.path, b.path),
  );
}
