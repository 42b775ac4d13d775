// The two lines of the project's screen that several actions write: the failure of opening or
// switching to a place (a repository, a folder, another project) and the success notice of the
// project documents panel. Each has the one setter here.

import { signal, type ReadonlySignal } from '@preact/signals';

export function createProjectNoticeState() {
  const destinationErrorText = signal('');
  const projectNoticeText = signal('');
  return {
    destinationErrorText: destinationErrorText as ReadonlySignal<string>,
    projectNoticeText: projectNoticeText as ReadonlySignal<string>,
    setDestinationErrorText(text: string) {
      destinationErrorText.value = text;
    },
    setProjectNoticeText(text: string) {
      projectNoticeText.value = text;
    },
  };
}
