// This Mac's GitHub sign-in as the rail's account menu and the setup card's repository step
// show it: whether the menu is open, an action runs, the last action's failure and whether this
// Mac signed out. The rail, the connection and the setup entries change them, each through the
// one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';

export function createAccountState() {
  const accountMenuOpen = signal(false);
  const accountBusy = signal(false);
  const accountErrorText = signal('');
  const signedOutHere = signal(false);
  return {
    accountMenuOpen: accountMenuOpen as ReadonlySignal<boolean>,
    accountBusy: accountBusy as ReadonlySignal<boolean>,
    accountErrorText: accountErrorText as ReadonlySignal<string>,
    signedOutHere: signedOutHere as ReadonlySignal<boolean>,
    setAccountMenuOpen(open: boolean) {
      accountMenuOpen.value = open;
    },
    setAccountBusy(busy: boolean) {
      accountBusy.value = busy;
    },
    setAccountErrorText(text: string) {
      accountErrorText.value = text;
    },
    setSignedOutHere(signedOut: boolean) {
      signedOutHere.value = signedOut;
    },
  };
}
