// The backend's last setup status and whether GitHub must be connected again. Every screen
// reads them; the answers of the setup and configuration commands and the failures that show a
// lost authorisation change them, each through the one setter here.

import type { SetupStatusView } from '../types';
import { ownedSignal } from './ownedSignal';

export function createSetupStatusState() {
  const [setupStatus, setSetupStatus] = ownedSignal<SetupStatusView | undefined>(undefined);
  const [reauthorizationNeeded, setReauthorizationNeeded] = ownedSignal(false);
  return {
    setupStatus,
    reauthorizationNeeded,
    /** Takes a fresh answer of the backend (or the page's own amendment of one). */
    setSetupStatus,
    setReauthorizationNeeded,
  };
}
