// Inline line drawings that take the text colour; the page loads no image files.

import type { ComponentChildren } from 'preact';

function Icon({ children, size = 16, className }: { children: ComponentChildren; size?: number; className?: string }) {
  return (
    <svg
      class={className}
      viewBox="0 0 16 16"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export function CloudIcon({ size }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M4.5 12.5h7a3 3 0 0 0 .4-5.97A4 4 0 0 0 4.2 6.1 3.2 3.2 0 0 0 4.5 12.5Z" />
    </Icon>
  );
}

export function FolderIcon() {
  return (
    <Icon>
      <path d="M2 4.5A1.5 1.5 0 0 1 3.5 3h2.8l1.5 1.6h4.7A1.5 1.5 0 0 1 14 6.1v5.4a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5Z" />
    </Icon>
  );
}

export function FileIcon() {
  return (
    <Icon>
      <path d="M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5v-11A.5.5 0 0 1 4 2Z" />
      <path d="M9 2v3h3" />
    </Icon>
  );
}

export function RefreshIcon({ rotating }: { rotating?: boolean }) {
  return (
    <Icon className={rotating ? 'rotating' : undefined}>
      <path d="M13 8a5 5 0 1 1-1.5-3.6" />
      <path d="M13 2.5v2.8h-2.8" />
    </Icon>
  );
}

export function CloseIcon() {
  return (
    <Icon>
      <path d="M4 4l8 8M12 4l-8 8" />
    </Icon>
  );
}

export function ExternalIcon() {
  return (
    <Icon>
      <path d="M9 3h4v4M13 3 7.5 8.5" />
      <path d="M11.5 9.5v3a.5.5 0 0 1-.5.5H3.5a.5.5 0 0 1-.5-.5V5a.5.5 0 0 1 .5-.5h3" />
    </Icon>
  );
}

export function DocumentIcon({ size }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M4 2h5l3 3v8.5a.5.5 0 0 1-.5.5h-7a.5.5 0 0 1-.5-.5v-11A.5.5 0 0 1 4 2Z" />
      <path d="M6 8h4M6 10.5h4M6 5.5h1.5" />
    </Icon>
  );
}

export function EyeIcon() {
  return (
    <Icon>
      <path d="M1.5 8s2.4-4.5 6.5-4.5S14.5 8 14.5 8 12.1 12.5 8 12.5 1.5 8 1.5 8Z" />
      <circle cx="8" cy="8" r="2" />
    </Icon>
  );
}

export function ChevronUpIcon() {
  return (
    <Icon>
      <path d="M4 10l4-4 4 4" />
    </Icon>
  );
}

export function EditIcon() {
  return (
    <Icon>
      <path d="M10.5 2.5l3 3L6 13H3v-3Z" />
      <path d="M9 4l3 3" />
    </Icon>
  );
}
