// Label tables several screens share. A value outside a table gets the table's default.

import { mappingKindLabels } from '../../generated/mappingKindLabels';
import type { SyncState } from '../types';

const progressStageLabels: Record<string, string> = {
  checking_directories: '检查目录',
  authorizing_github: '验证权限',
  synchronizing_files: '同步文件',
  recording_changes: '生成记录',
};

export function progressStageLabel(stage: string | null | undefined): string {
  return (stage && progressStageLabels[stage]) || '';
}

type MappingKindWord = keyof typeof mappingKindLabels;
type MappingLabelPlace = keyof (typeof mappingKindLabels)[MappingKindWord];

function isMappingKindWord(kind: string): kind is MappingKindWord {
  return Object.hasOwn(mappingKindLabels, kind);
}

/** A mapping kind's word for a place, from the backend's table; undefined for a kind it lacks. */
export function mappingKindLabelFor(kind: string, place: MappingLabelPlace): string | undefined {
  return isMappingKindWord(kind) ? mappingKindLabels[kind][place] : undefined;
}

/** How the page names a mapping's area; empty for a kind the backend does not know. */
export function mappingKindLabel(kind: string): string {
  return mappingKindLabelFor(kind, 'area') ?? '';
}

const linkedSourceKindLabels: Record<string, string> = {
  git_repository: 'Git 仓库',
  local_directory: '本地目录',
  feishu_document: '飞书文档',
  website: '网站',
  other: '其他',
};

export function linkedSourceKindLabel(kind: string): string {
  return linkedSourceKindLabels[kind] ?? '';
}

const stateMarkerClasses: Record<string, string> = {
  verified: 'verified',
  syncing: 'syncing',
  attention: 'attention',
  remote_only: 'remote-only',
};

/** Class of a project's state dot in the rail; empty for a project without a status entry. */
export function syncStateMarkerClass(state: SyncState | null | undefined): string {
  return (state && stateMarkerClasses[state]) || '';
}

const stateToggleLabels: Record<string, string> = {
  verified: '已同步',
  syncing: '同步中',
  attention: '需处理',
};

/** Label of the status toggle while automatic sync is on, before the dashboard's own
 *  precedence for conflicts, re-authorisation and offline folders. */
export function syncStateToggleLabel(state: SyncState | null | undefined): string {
  if (state === 'remote_only') return '仅云端';
  return (state && stateToggleLabels[state]) || '未开启';
}
