// A notice of the setup card: a status line, or an alert when it tells of an error.

import type { Notice } from '../../app/setup/state';

export function NoticeLine({ notice, className }: { notice: Notice; className: string }) {
  if (!notice.text) return null;
  return (
    <p
      class={notice.error ? `${className} error` : className}
      role={notice.error ? 'alert' : 'status'}
    >
      {notice.text}
    </p>
  );
}
