import { useLayoutEffect, useRef } from 'preact/hooks';
import type { Kestravon, PageSlice } from '../app/app';
import type { CopyState } from '../app/dialogs';
import { CloseIcon } from './Icons';

const focusableSelector = 'button, [href], input, select, textarea, [tabindex]';

/** The controls of `container` that Tab reaches, in order. */
function tabStops(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(focusableSelector)).filter(
    (element) =>
      element.tabIndex >= 0 && !element.matches(':disabled') && element.getClientRects().length > 0,
  );
}

/** Keeps Tab and Shift+Tab inside `container`: past its last control the focus comes back to
 *  its first, and the other way round; a focus that has left it (a control that turned
 *  disabled) comes back too. */
function keepTabInside(event: KeyboardEvent, container: HTMLElement) {
  const stops = tabStops(container);
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && container.contains(active);
  if (stops.length === 0) {
    event.preventDefault();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  if (event.shiftKey ? !inside || active === first : !inside || active === last) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  }
}

/** While a dialog is shown: its close button takes the focus, Tab stays inside it, and Escape
 *  closes it. A layout effect, so neither waits for a frame. */
function useDialogKeys(close: () => void) {
  const dialog = useRef<HTMLDivElement>(null);
  const closeButton = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        close();
      } else if (event.key === 'Tab' && dialog.current) {
        keepTabInside(event, dialog.current);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
  return { dialog, closeButton };
}

function copyButtonText(copy: CopyState, idle: string, copied: string): string {
  if (copy === 'copying') return '正在复制…';
  if (copy === 'copied') return copied;
  return idle;
}

function CopyStatus({ copy, copiedText }: { copy: CopyState; copiedText: string }) {
  const text = copy === 'copied' ? copiedText : copy === 'failed' ? '复制失败，请选择上方文字手动复制。' : '';
  return (
    <p class={copy === 'failed' ? 'dialog-copy-status failed' : 'dialog-copy-status'} aria-live="polite">
      {text}
    </p>
  );
}

type DialogProps = PageSlice<'setupStatus' | 'screen'> & Pick<Kestravon, 'dialogs' | 'dialogActions'>;

function InviteDialog({ page, dialogs, dialogActions }: DialogProps) {
  const { dialog, closeButton } = useDialogKeys(() => dialogActions.closeInviteDialog());
  const copy = dialogs.inviteCopy.value;
  return (
    <div class="share-backdrop">
      <div
        ref={dialog}
        class="share-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="share-dialog-heading"
        aria-describedby="share-dialog-description"
      >
        <header>
          <div>
            <p class="eyebrow">邀请成员</p>
            <h2 id="share-dialog-heading">让新成员安装并绑定项目</h2>
          </div>
          <button
            type="button"
            ref={closeButton}
            class="icon-button close-button"
            aria-label="关闭邀请成员"
            title="关闭"
            onClick={() => dialogActions.closeInviteDialog()}
          >
            <CloseIcon />
          </button>
        </header>
        <p class="share-introduction" id="share-dialog-description">
          把下面的提示词发给新成员正在使用的 Agent。它会下载 Kestravon 并绑定{' '}
          <strong>{page.setupStatus.value?.repositoryFullName}</strong>
          ；登录、授权和本地目录仍由新成员本人确认。
        </p>
        <p class="privacy-note">提示词只包含仓库地址和安全步骤，不包含你的本地路径、GitHub 凭据或文件内容。</p>
        <label class="field">
          <span>Agent 提示词</span>
          <textarea id="project-share-prompt" readOnly value={dialogActions.invitePrompt.value} />
        </label>
        <footer>
          <CopyStatus copy={copy} copiedText="已复制，可以直接粘贴给 Agent。" />
          <button type="button" class="secondary" onClick={() => dialogActions.closeInviteDialog()}>
            取消
          </button>
          <button
            type="button"
            class="primary"
            disabled={copy === 'copying'}
            onClick={() => void dialogActions.copyInvitePrompt()}
          >
            {copyButtonText(copy, '复制给 Agent', '已复制')}
          </button>
        </footer>
      </div>
    </div>
  );
}

function AgentDialog({ page, dialogs, dialogActions }: DialogProps) {
  const { dialog, closeButton } = useDialogKeys(() => dialogActions.closeAgentDialog());
  const copy = dialogs.agentCopy.value;
  const local = dialogs.agentMode.value === 'local';
  return (
    <div class="agent-backdrop">
      <div
        ref={dialog}
        class="agent-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="agent-dialog-heading"
        aria-describedby="agent-dialog-description"
      >
        <header>
          <div>
            <p class="eyebrow">项目上下文</p>
            <h2 id="agent-dialog-heading">交给 Agent 继续工作</h2>
          </div>
          <button
            type="button"
            ref={closeButton}
            class="icon-button close-button"
            aria-label="关闭给 Agent"
            title="关闭"
            onClick={() => dialogActions.closeAgentDialog()}
          >
            <CloseIcon />
          </button>
        </header>
        <p class="introduction" id="agent-dialog-description">
          选择 Agent 所在的环境。提示词会让它先读取 <strong>{page.setupStatus.value?.repositoryFullName}</strong>{' '}
          的 Harness，再回答问题或执行后续任务。
        </p>
        <div class="mode-picker" role="group" aria-label="Agent 所在环境">
          <button
            type="button"
            class={local ? 'active' : undefined}
            aria-pressed={local}
            onClick={() => dialogActions.chooseAgentMode('local')}
          >
            <strong>本机 Agent</strong>
            <small>可读取当前 Mac 的目录与关联工程</small>
          </button>
          <button
            type="button"
            class={local ? undefined : 'active'}
            aria-pressed={!local}
            onClick={() => dialogActions.chooseAgentMode('cloud')}
          >
            <strong>云端 Agent</strong>
            <small>只使用 GitHub 与有权限的云端来源</small>
          </button>
        </div>
        <p class={local ? 'scope-note local' : 'scope-note'}>
          {local
            ? '包含当前设备的本地路径，只能交给这台 Mac 上的 Agent，不要发送到云端对话。'
            : '不包含本地路径、GitHub 凭据或文件内容；无权限的来源会要求 Agent 明确停止。'}
        </p>
        <label class="field">
          <span>{local ? '本机 Agent 提示词' : '云端 Agent 提示词'}</span>
          <textarea id="agent-context-prompt" readOnly value={dialogActions.agentPrompt.value} />
        </label>
        <footer>
          <CopyStatus copy={copy} copiedText="已复制，可以粘贴后直接补充问题。" />
          <button type="button" class="secondary" onClick={() => dialogActions.closeAgentDialog()}>
            取消
          </button>
          <button
            type="button"
            class="primary"
            disabled={copy === 'copying'}
            onClick={() => void dialogActions.copyAgentPrompt()}
          >
            {copyButtonText(copy, local ? '复制本机提示词' : '复制云端提示词', '✓ 已复制')}
          </button>
        </footer>
      </div>
    </div>
  );
}

/** The two dialogs of the dashboard, shown above the page while the selected project has
 *  a repository. */
export function PromptDialogs({ page, dialogs, dialogActions }: DialogProps) {
  if (page.screen.value !== 'dashboard' || !dialogActions.dialogsShown.value) return null;
  return (
    <>
      {dialogs.inviteDialogOpen.value && <InviteDialog page={page} dialogs={dialogs} dialogActions={dialogActions} />}
      {dialogs.agentDialogOpen.value && <AgentDialog page={page} dialogs={dialogs} dialogActions={dialogActions} />}
    </>
  );
}
