// The invitation and agent dialogs: their prompts, recomputed from the setup status, the
// agent's environment, and copying with its states.

import { computed, signal } from '@preact/signals';
import { buildCloudAgentPrompt, buildInviteMemberPrompt, buildLocalAgentPrompt } from '../lib/prompts';
import type { Environment } from './environment';
import type { AppState } from './state';

export type CopyState = 'idle' | 'copying' | 'copied' | 'failed';
export type AgentMode = 'local' | 'cloud';

export function createDialogState() {
  return {
    inviteDialogOpen: signal(false),
    agentDialogOpen: signal(false),
    agentMode: signal<AgentMode>('local'),
    inviteCopy: signal<CopyState>('idle'),
    agentCopy: signal<CopyState>('idle'),
  };
}

export type DialogState = ReturnType<typeof createDialogState>;

export function createDialogActions({
  state,
  dialogs,
  env,
}: {
  state: AppState;
  dialogs: DialogState;
  env: Environment;
}) {

  const invitePrompt = computed(() => {
    const status = state.setupStatus.value;
    return buildInviteMemberPrompt(env.web, env.downloadPage, status?.repositoryFullName, status?.linkedSources ?? []);
  });
  const localAgentPrompt = computed(() => {
    const status = state.setupStatus.value;
    return buildLocalAgentPrompt(
      env.web,
      status?.repositoryFullName,
      status?.mappings ?? [],
      status?.linkedSources ?? [],
    );
  });
  const cloudAgentPrompt = computed(() => {
    const status = state.setupStatus.value;
    return buildCloudAgentPrompt(env.web, status?.repositoryFullName, status?.linkedSources ?? []);
  });
  const agentPrompt = computed(() =>
    dialogs.agentMode.value === 'local' ? localAgentPrompt.value : cloudAgentPrompt.value,
  );
  const dialogsShown = computed(() => Boolean(state.setupStatus.value?.repositoryFullName));
  // A dialog is shown over the dashboard: the page behind it takes no focus and no input.
  const modalOpen = computed(
    () =>
      state.screen.value === 'dashboard' &&
      dialogsShown.value &&
      (dialogs.inviteDialogOpen.value || dialogs.agentDialogOpen.value),
  );

  function openInviteDialog() {
    if (invitePrompt.value === '') return;
    dialogs.inviteCopy.value = 'idle';
    dialogs.inviteDialogOpen.value = true;
  }

  function closeInviteDialog() {
    dialogs.inviteDialogOpen.value = false;
    dialogs.inviteCopy.value = 'idle';
  }

  function openAgentDialog() {
    if (localAgentPrompt.value === '' || cloudAgentPrompt.value === '') return;
    dialogs.agentMode.value = 'local';
    dialogs.agentCopy.value = 'idle';
    dialogs.agentDialogOpen.value = true;
  }

  function closeAgentDialog() {
    dialogs.agentDialogOpen.value = false;
    dialogs.agentCopy.value = 'idle';
  }

  function chooseAgentMode(mode: AgentMode) {
    dialogs.agentMode.value = mode;
    dialogs.agentCopy.value = 'idle';
  }

  async function copyInto(copyState: typeof dialogs.inviteCopy, text: string) {
    if (copyState.value === 'copying') return;
    copyState.value = 'copying';
    try {
      await env.invoke('plugin:clipboard-manager|write_text', { text });
      copyState.value = 'copied';
    } catch {
      copyState.value = 'failed';
    }
  }

  function copyInvitePrompt() {
    return copyInto(dialogs.inviteCopy, invitePrompt.value);
  }

  function copyAgentPrompt() {
    return copyInto(dialogs.agentCopy, agentPrompt.value);
  }

  return {
    invitePrompt,
    localAgentPrompt,
    cloudAgentPrompt,
    agentPrompt,
    dialogsShown,
    modalOpen,
    openInviteDialog,
    closeInviteDialog,
    openAgentDialog,
    closeAgentDialog,
    chooseAgentMode,
    copyInvitePrompt,
    copyAgentPrompt,
  };
}

export type DialogActions = ReturnType<typeof createDialogActions>;
