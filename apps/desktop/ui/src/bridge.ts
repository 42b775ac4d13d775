// The page's one road to the backend: the window shell's reply-capable script message
// handler "kestravonIpc". A message is { cmd, args }; the shell answers the promise with the
// command's JSON value (null for a command without one) or rejects it with an Error whose
// message is the failure text: the bare snake_case code of an application command, or the
// shell's own text when the bridge refuses the call.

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

export type Invoke = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;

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
export const invokeCommand: Invoke = async <T,>(name: string, args?: Record<string, unknown>) => {
  const handler = window.webkit?.messageHandlers?.kestravonIpc;
  if (!handler) throw 'Kestravon command bridge is unavailable';
  try {
    return (await handler.postMessage(commandMessage(name, args))) as T;
  } catch (rejection) {
    throw bridgeFailureText(rejection);
  }
};
