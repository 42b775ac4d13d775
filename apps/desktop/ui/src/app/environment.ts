// What the page needs of its host: the command bridge, the GitHub web base, the download
// page, and the few window facilities the actions use. The entry point builds it from the
// window; nothing else reaches the window directly.

import type { Invoke } from '../bridge';
import type { GitHubWeb } from '../lib/github';

export interface Environment {
  invoke: Invoke;
  web: GitHubWeb;
  /** The product's download page, named in the invitation prompt. */
  downloadPage: string;
  /** The system's confirmation dialog. */
  confirm(text: string): boolean;
  /** The window's inner size in pixels. */
  viewport(): { width: number; height: number };
  /** Registers the window-focus handler; returns its removal. */
  onWindowFocus(handler: () => void): () => void;
  /** Scrolls the element with this id into view, smoothly, once the page is redrawn. */
  revealElement(id: string): void;
}
