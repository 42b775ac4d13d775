import type { SetupStatusView } from '../types';

/** The selected project's name: its trimmed display name, else the last segment of its
 *  repository's full name, else "项目". */
export function projectDisplayName(status: SetupStatusView | undefined): string {
  const project = status?.projects?.find((entry) => entry.workspaceId === status.workspaceId);
  const displayName = project?.displayName?.trim();
  if (displayName) return displayName;
  const segment = status?.repositoryFullName?.split('/').pop()?.trim();
  return segment || '项目';
}
