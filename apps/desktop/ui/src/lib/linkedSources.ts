// The linked-source form's rules, apart from the page: when it may be saved, which address
// may be sent, and the name a chosen folder suggests.

export interface LinkedSourceForm {
  name: string;
  url: string;
  folderPath: string | undefined;
  saving: boolean;
}

/** The save button's state: a name, and an https address or a chosen folder. */
export function linkedSourceSaveDisabled(form: LinkedSourceForm): boolean {
  const url = form.url.trim();
  if (form.saving || form.name.trim() === '') return true;
  if (url === '' && form.folderPath === undefined) return true;
  return url !== '' && !url.startsWith('https://');
}

/** An address that may be sent: absolute https with a host and without credentials. */
export function isSendableLinkedSourceUrl(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  return parsed.protocol === 'https:' && parsed.hostname !== '' && parsed.username === '' && parsed.password === '';
}

/** Whether the form passes the check made before sending; a failing form is not sent. */
export function linkedSourceFormSendable(form: Omit<LinkedSourceForm, 'saving'>): boolean {
  const url = form.url.trim();
  if (form.name.trim() === '') return false;
  if (url === '' && form.folderPath === undefined) return false;
  return url === '' || isSendableLinkedSourceUrl(url);
}

/** The name a chosen folder gives a source without one: its last path segment. */
export function folderSourceName(path: string): string {
  const segments = path.split('/').filter((segment) => segment !== '');
  return segments.length > 0 ? segments[segments.length - 1] : '关联目录';
}
