// The backend's last setup status and whether GitHub must be connected again. Every screen
// reads them; the answers of the setup and configuration commands and the failures that show a
// lost authorisation change them, each through the one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';
import type { SetupStatusView } from '../types';

export function createSetupStatusState() {
  const setupStatus = signal<SetupStatusView | undefined>(undefined);
  const reauthorizationNeeded = signal(false);
  return {
    setupStatus: setupStatus as ReadonlySignal<SetupStatusView | undefined>,
    reauthorizationNeeded: reauthorizationNeeded as ReadonlySignal<boolean>,
    /** Takes a fresh answer of the backend (or the page's own amendment of one). */
    setSetupStatus(status: SetupStatusView | undefined) {
      setupStatus.value = status;
    },
    setReauthorizationNeeded(needed: boolean) {
      reauthorizationNeeded.value = needed;
    },
  };
}
