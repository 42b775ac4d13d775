// The sync's last reading as the screens show it: each project's entry, the selected project's
// failure code and its text, the progress line, the tray's label and whether automatic sync is
// on. The status reads set them, and so do the sync controls, the rail and the setup card when
// an answer of theirs is newer than the last reading, each through the one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';
import type { WorkspaceView } from '../types';

export function createSyncStatusState() {
  const statusWorkspaces = signal<WorkspaceView[]>([]);
  const currentErrorCode = signal('');
  const attentionText = signal('');
  const progressLabel = signal('');
  const progressStage = signal('');
  const trayLabel = signal<string | undefined>(undefined);
  const automaticSyncEnabled = signal(false);
  return {
    statusWorkspaces: statusWorkspaces as ReadonlySignal<WorkspaceView[]>,
    currentErrorCode: currentErrorCode as ReadonlySignal<string>,
    attentionText: attentionText as ReadonlySignal<string>,
    progressLabel: progressLabel as ReadonlySignal<string>,
    progressStage: progressStage as ReadonlySignal<string>,
    trayLabel: trayLabel as ReadonlySignal<string | undefined>,
    automaticSyncEnabled: automaticSyncEnabled as ReadonlySignal<boolean>,
    setStatusWorkspaces(workspaces: WorkspaceView[]) {
      statusWorkspaces.value = workspaces;
    },
    setCurrentErrorCode(code: string) {
      currentErrorCode.value = code;
    },
    setAttentionText(text: string) {
      attentionText.value = text;
    },
    /** The progress line's label and its stage, which change together ('' and '': none). */
    setProgress(label: string, stage: string) {
      progressLabel.value = label;
      progressStage.value = stage;
    },
    setTrayLabel(label: string | undefined) {
      trayLabel.value = label;
    },
    setAutomaticSyncEnabled(enabled: boolean) {
      automaticSyncEnabled.value = enabled;
    },
  };
}
