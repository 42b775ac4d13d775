// This Mac's GitHub sign-in as the rail's account menu and the setup card's repository step
// show it: whether the menu is open, an action runs, the last action's failure and whether this
// Mac is signed out (as the backend said at the last load, or since this page signed out). The
// rail, the connection, the setup entries and the status load change them, each through the one
// setter here.

import { ownedSignal } from './ownedSignal';

export function createAccountState() {
  const [accountMenuOpen, setAccountMenuOpen] = ownedSignal(false);
  const [accountBusy, setAccountBusy] = ownedSignal(false);
  const [accountErrorText, setAccountErrorText] = ownedSignal('');
  const [signedOutHere, setSignedOutHere] = ownedSignal(false);
  return {
    accountMenuOpen,
    accountBusy,
    accountErrorText,
    signedOutHere,
    setAccountMenuOpen,
    setAccountBusy,
    setAccountErrorText,
    setSignedOutHere,
  };
}
