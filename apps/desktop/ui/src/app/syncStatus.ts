// The sync's last reading as the screens show it: each project's entry, the selected project's
// failure code and its text, the progress line, the tray's label and whether automatic sync is
// on. The status reads set them, and so do the sync controls, the rail and the setup card when
// an answer of theirs is newer than the last reading, each through the one setter here.

import type { StatusView, WorkspaceView } from '../types';
import { ownedSignal } from './ownedSignal';

export function createSyncStatusState() {
  const [statusWorkspaces, setStatusWorkspaces] = ownedSignal<WorkspaceView[]>([]);
  const [currentErrorCode, setCurrentErrorCode] = ownedSignal('');
  const [attentionText, setAttentionText] = ownedSignal('');
  const [progressLabel, setProgressLabel] = ownedSignal('');
  const [progressStage, setProgressStage] = ownedSignal('');
  const [trayLabel, setTrayLabel] = ownedSignal<string | undefined>(undefined);
  const [automaticSyncEnabled, setAutomaticSyncEnabled] = ownedSignal(false);
  return {
    statusWorkspaces,
    currentErrorCode,
    attentionText,
    progressLabel,
    progressStage,
    trayLabel,
    automaticSyncEnabled,
    setStatusWorkspaces,
    /** Takes the workspaces of an answer of the status (a read, or turning automatic sync on or
     *  off) and returns them. */
    applyStatusAnswer(answer: StatusView): WorkspaceView[] {
      const workspaces = Array.isArray(answer?.workspaces) ? answer.workspaces : [];
      setStatusWorkspaces(workspaces);
      return workspaces;
    },
    setCurrentErrorCode,
    setAttentionText,
    /** The progress line's label and its stage, which change together ('' and '': none). */
    setProgress(label: string, stage: string) {
      setProgressLabel(label);
      setProgressStage(stage);
    },
    setTrayLabel,
    setAutomaticSyncEnabled,
  };
}
