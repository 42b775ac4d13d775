import type { WorkspaceView } from '../types';

/** The tray label the page sends after each status read. */
export function trayLabelFor(workspaces: readonly WorkspaceView[]): string {
  if (workspaces.length === 0) return '暂无已连接文件夹';
  if (workspaces.some((workspace) => workspace.state === 'attention')) return '需要处理';
  if (workspaces.some((workspace) => workspace.state === 'syncing')) return '正在同步';
  if (workspaces.every((workspace) => workspace.state === 'remote_only')) return '仅查看云端';
  return '全部已同步';
}

/** Sent instead of a computed label when automatic sync is turned off. */
export const trayLabelSyncOff = '自动同步已关闭';
/** Sent when the status could not be read. */
export const trayLabelAttention = '需要处理';
