// The buttons that manage this Mac's GitHub sign-in, which the rail's account menu and the
// setup card's repository step both show, and the line that says why the last action failed.
// They take only the account's state and the two actions they call.

import type { SetupActions } from '../app/setup/entries';
import type { RailState } from '../app/state';

type AccountState = Pick<RailState, 'accountBusy' | 'accountErrorText'>;
type AccountActions = Pick<SetupActions, 'switchGitHubAccount' | 'signOutGitHub'>;

/** Switching the account and signing out: the rail's small buttons, or the setup card's text
 *  buttons; nothing is left to sign out once this Mac signed out. */
export function AccountButtons({
  account,
  actions,
  look,
  signedOut = false,
}: {
  account: AccountState;
  actions: AccountActions;
  look: 'rail' | 'setup';
  signedOut?: boolean;
}) {
  const busy = account.accountBusy.value;
  return (
    <>
      <button
        type="button"
        class={look === 'rail' ? 'small-button' : 'text-button'}
        disabled={busy}
        onClick={() => void actions.switchGitHubAccount()}
      >
        切换账号
      </button>
      <button
        type="button"
        class={look === 'rail' ? 'small-button danger' : 'text-button'}
        disabled={busy || signedOut}
        onClick={() => void actions.signOutGitHub()}
      >
        {look === 'rail' ? '退出本机' : '退出'}
      </button>
    </>
  );
}

export function AccountErrorLine({ account, compact = false }: { account: AccountState; compact?: boolean }) {
  const text = account.accountErrorText.value;
  if (!text) return null;
  return (
    <p class={compact ? 'error compact-error' : 'error'} role="alert">
      {text}
    </p>
  );
}
