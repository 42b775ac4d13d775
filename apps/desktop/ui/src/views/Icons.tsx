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

export function PencilIcon() {
  return (
    <Icon size={14}>
      <path d="M10.5 2.5l3 3L6 13H3v-3z" />
    </Icon>
  );
}

export function GitHubIcon() {
  return (
    <Icon>
      <path d="M6 13c-3 1-3-1.5-4-2m8 3.5v-2.6c0-.8.1-1.1-.4-1.6 2-.2 3.9-1 3.9-4.3a3.3 3.3 0 0 0-.9-2.3 3 3 0 0 0-.1-2.3s-.7-.2-2.4.9a8.3 8.3 0 0 0-4.2 0C4.2 1.2 3.5 1.4 3.5 1.4a3 3 0 0 0-.1 2.3 3.3 3.3 0 0 0-.9 2.3c0 3.3 1.9 4.1 3.9 4.3-.5.5-.5 1-.4 1.6v2.6" />
    </Icon>
  );
}

export function PeopleIcon() {
  return (
    <Icon>
      <circle cx="6" cy="5.5" r="2.5" />
      <path d="M1.5 13.5c.5-2.4 2.3-3.8 4.5-3.8s4 1.4 4.5 3.8M11 3.2a2.4 2.4 0 0 1 0 4.6M12.5 10c1.2.5 1.9 1.7 2.1 3.5" />
    </Icon>
  );
}

export function SparkIcon() {
  return (
    <Icon>
      <path d="M8 1.5v3M8 11.5v3M1.5 8h3M11.5 8h3M3.6 3.6l2 2M10.4 10.4l2 2M12.4 3.6l-2 2M5.6 10.4l-2 2" />
    </Icon>
  );
}

export function CloudIcon({ size }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M4.5 12.5h7a3 3 0 0 0 .4-6A4 4 0 0 0 4.2 6.1a3.2 3.2 0 0 0 .3 6.4z" />
    </Icon>
  );
}

export function FolderIcon({ size = 14 }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M1.5 4.5v8h13v-6.5h-6.5l-1.5-1.5z" />
    </Icon>
  );
}

export function CopyIcon() {
  return (
    <Icon size={14}>
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.5" />
      <path d="M10.5 5.5v-2a1 1 0 0 0-1-1h-6a1 1 0 0 0-1 1v6a1 1 0 0 0 1 1h2" />
    </Icon>
  );
}

export function CheckIcon() {
  return (
    <Icon size={14}>
      <path d="M3 8.5l3 3 7-7" />
    </Icon>
  );
}

export function CloseIcon({ size = 14 }: { size?: number }) {
  return (
    <Icon size={size}>
      <path d="M4 4l8 8M12 4l-8 8" />
    </Icon>
  );
}

export function ChevronIcon() {
  return (
    <Icon size={14}>
      <path d="M4 6l4 4 4-4" />
    </Icon>
  );
}

export function RulesIcon() {
  return (
    <Icon size={18}>
      <path d="M3 2.5h10v11H3zM5.5 5.5h5M5.5 8h5M5.5 10.5h3" />
    </Icon>
  );
}

export function LayersIcon() {
  return (
    <Icon size={18}>
      <path d="M8 2l6 3-6 3-6-3zM2 8l6 3 6-3M2 11l6 3 6-3" />
    </Icon>
  );
}

export function BranchIcon() {
  return (
    <Icon>
      <circle cx="4.5" cy="3.5" r="1.5" />
      <circle cx="4.5" cy="12.5" r="1.5" />
      <circle cx="11.5" cy="5.5" r="1.5" />
      <path d="M4.5 5v6M11.5 7c0 2.5-3 2.5-6.5 4.3" />
    </Icon>
  );
}

export function LinkIcon() {
  return (
    <Icon>
      <path d="M6.5 9.5l3-3M7 4.5l1-1a2.8 2.8 0 0 1 4 4l-1 1M9 11.5l-1 1a2.8 2.8 0 0 1-4-4l1-1" />
    </Icon>
  );
}

export function OpenIcon() {
  return (
    <Icon size={14}>
      <path d="M9 2.5h4.5V7M13.5 2.5L7.5 8.5M11.5 9.5v4h-9v-9h4" />
    </Icon>
  );
}

export function TrashIcon() {
  return (
    <Icon size={14}>
      <path d="M2.5 4.5h11M6 4.5V2.5h4v2M4 4.5l.7 9h6.6l.7-9" />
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
