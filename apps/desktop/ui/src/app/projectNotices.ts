// The two lines of the project's screen that several actions write: the failure of opening or
// switching to a place (a repository, a folder, another project) and the success notice of the
// project documents panel. Each has the one setter here.

import { ownedSignal } from './ownedSignal';

export function createProjectNoticeState() {
  const [destinationErrorText, setDestinationErrorText] = ownedSignal('');
  const [projectNoticeText, setProjectNoticeText] = ownedSignal('');
  return { destinationErrorText, projectNoticeText, setDestinationErrorText, setProjectNoticeText };
}
