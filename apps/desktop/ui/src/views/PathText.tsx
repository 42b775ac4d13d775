import type { JSX } from 'preact';

/** The folders and the name are laid out as boxes of their own, which a copied selection
 *  would part with a line break: what is copied is the path as written. */
function copyAsWritten(event: ClipboardEvent) {
  const selection = document.getSelection();
  const element = event.currentTarget as Element;
  if (!selection || selection.isCollapsed || !event.clipboardData) return;
  if (!element.contains(selection.getRangeAt(0).commonAncestorContainer)) return;
  event.clipboardData.setData('text/plain', selection.toString().replace(/\r?\n/g, ''));
  event.preventDefault();
}

/** The last name of a path and what leads to it; a trailing "/" stays with the name. */
export function splitPath(path: string): { head: string; name: string } {
  const end = path.endsWith('/') ? path.length - 1 : path.length;
  const cut = path.lastIndexOf('/', end - 1);
  return cut < 0 ? { head: '', name: path } : { head: path.slice(0, cut + 1), name: path.slice(cut + 1) };
}

/**
 * A user's path on one line of its box: the folders give way (ending in an ellipsis) before
 * the last name does, so that the file or folder that matters stays in view. The whole path
 * is the element's text, so a selection copies it whole, and its tooltip; focused, it wraps
 * to show all of it. Inside a control (`focusable` off) it only keeps the last name in view.
 */
export function PathText({
  path,
  class: className,
  focusable = true,
  title,
}: {
  path: string;
  class?: string;
  focusable?: boolean;
  title?: string;
}): JSX.Element {
  const { head, name } = splitPath(path);
  return (
    <code
      class={className ? `path-text ${className}` : 'path-text'}
      title={title ?? path}
      tabIndex={focusable ? 0 : undefined}
      onCopy={copyAsWritten}
    >
      {head && <span class="path-text-head">{head}</span>}
      <span class="path-text-name">{name}</span>
    </code>
  );
}
