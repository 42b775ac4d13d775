// The running program's version, which the shell names at start and each update check
// confirms, through the one setter here.

import { ownedSignal } from './ownedSignal';

export function createVersionState() {
  const [currentVersion, setCurrentVersion] = ownedSignal('');
  return { currentVersion, setCurrentVersion };
}
