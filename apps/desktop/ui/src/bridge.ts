// The page's one road to the backend: the window shell's reply-capable script message
// handler "kestravonIpc". A message is { cmd, args }; the shell answers the promise with the
// command's JSON value (null for a command without one) or rejects it with an Error whose
// message is the failure text: the bare snake_case code of an application command, or the
// shell's own text when the bridge refuses the call.
//
// The application commands' names and arguments come from the backend's command table
// (generated/commandSurface.ts, written by every build), so a call the dispatcher would not
// take fails the type check; the shell's own few commands are listed here.

import type { CommandArguments } from '../generated/commandSurface';
import type { CloudFileView, CloudTreeView, ProjectDocumentsView } from './repositoryTypes';
import type {
  ActivityView,
  DeviceFlowPoll,
  DeviceFlowPrompt,
  FolderCandidate,
  GitHubRepository,
  SetupStatusView,
  StatusView,
  UpdateStatus,
} from './types';

export interface CommandMessage {
  cmd: string;
  args: Record<string, unknown>;
}

interface ReplyHandler {
  postMessage(message: CommandMessage): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kestravonIpc?: ReplyHandler } };
    kestravonSettings?: unknown;
  }
}

/** The shell's own commands that the page calls, beside the backend's table. */
export interface ShellCommandArguments {
  'plugin:app|version': Record<string, never>;
  'plugin:clipboard-manager|write_text': { text: string };
  'plugin:opener|open_url': { url: string };
}

type CallArguments = CommandArguments & ShellCommandArguments;
export type CallName = keyof CallArguments;

/** What the page reads from each answer; a command left out answers a value the page ignores. */
interface CallResults {
  setup_status: SetupStatusView;
  begin_github_connection: DeviceFlowPrompt;
  poll_github_connection: DeviceFlowPoll;
  resume_github_connection: DeviceFlowPoll;
  retry_github_credential_storage: DeviceFlowPoll;
  inspect_public_github_repository: GitHubRepository;
  choose_sync_folder: FolderCandidate | null;
  complete_workspace_setup: SetupStatusView;
  select_project: SetupStatusView;
  remove_project: SetupStatusView;
  rename_project: SetupStatusView;
  save_linked_source: SetupStatusView;
  remove_linked_source: SetupStatusView;
  reconnect_configured_mapping: SetupStatusView;
  upgrade_repository_layout: SetupStatusView;
  choose_linked_source_folder: FolderCandidate | null;
  daemon_status: StatusView;
  daemon_activity: ActivityView[];
  enable_automatic_sync: StatusView;
  disable_automatic_sync: StatusView;
  cloud_tree: CloudTreeView;
  cloud_file: CloudFileView;
  save_project_readme: ProjectDocumentsView;
  project_documents: ProjectDocumentsView;
  open_local_cloud_file: boolean;
  update_status: UpdateStatus;
  automatic_sync_preference: boolean;
  'plugin:app|version': string;
}
export type CallResult<Name extends CallName> = Name extends keyof CallResults ? CallResults[Name] : unknown;

/** A command whose arguments are all optional may be called without an argument object. */
type ArgumentList<Name extends CallName> = {} extends CallArguments[Name]
  ? [args?: CallArguments[Name]]
  : [args: CallArguments[Name]];

export type Invoke = <Name extends CallName>(name: Name, ...args: ArgumentList<Name>) => Promise<CallResult<Name>>;

/** Argument keys whose value is absent are left out, so the backend sees the optional
 *  argument as missing; an explicit null is sent as null. */
export function commandMessage(name: string, args: Record<string, unknown> = {}): CommandMessage {
  const present: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) present[key] = value;
  }
  return { cmd: name, args: present };
}

export function bridgeFailureText(rejection: unknown): string {
  if (rejection instanceof Error) return rejection.message;
  if (typeof rejection === 'string') return rejection;
  return String(rejection);
}

/** Calls one command; a failure rejects with its text (a string, never an Error). */
export const invokeCommand: Invoke = async <Name extends CallName>(name: Name, ...[args]: ArgumentList<Name>) => {
  const handler = window.webkit?.messageHandlers?.kestravonIpc;
  if (!handler) throw 'Kestravon command bridge is unavailable';
  try {
    return (await handler.postMessage(commandMessage(name, args))) as CallResult<Name>;
  } catch (rejection) {
    throw bridgeFailureText(rejection);
  }
};
