// The running program's version, which the shell names at start and each update check
// confirms, through the one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';

export function createVersionState() {
  const currentVersion = signal('');
  return {
    currentVersion: currentVersion as ReadonlySignal<string>,
    setCurrentVersion(version: string) {
      currentVersion.value = version;
    },
  };
}
