// The child processes of one real-backend test: each starts in its own process group so that
// whatever it starts in turn (git, the review worker, dbus-daemon, gnome-keyring) ends with
// it, and every group is ended, gently first, when the test is over.

import { spawn, type ChildProcess, type SpawnOptions } from 'node:child_process';
import { once } from 'node:events';

export interface Started {
  child: ChildProcess;
  /** Everything the process wrote to standard error so far. */
  stderr(): string;
  /** Resolves with the exit code (or the signal's name) once the process has ended. */
  exited: Promise<number | string>;
  endsAtEndOfInput: boolean;
}

export class ProcessSet {
  private readonly started: Started[] = [];

  /** `endsAtEndOfInput`: the program ends by itself once its standard input closes. */
  spawn(program: string, args: string[], options: SpawnOptions = {}, endsAtEndOfInput = false): Started {
    const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options, detached: true });
    // A write to a program that has ended fails on its own call; the stream's error is not
    // another failure.
    child.stdin?.on('error', () => undefined);
    let errorText = '';
    child.stderr?.setEncoding('utf8');
    child.stderr?.on('data', (chunk: string) => {
      errorText += chunk;
    });
    const exited = new Promise<number | string>((resolve) => {
      child.once('exit', (code, signal) => resolve(code ?? signal ?? 'unknown'));
      child.once('error', (error) => resolve(`spawn failed: ${error.message}`));
    });
    const entry = { child, stderr: () => errorText, exited, endsAtEndOfInput };
    this.started.push(entry);
    return entry;
  }

  /** Ends every process started here, the latest first: standard input closed (on which
   *  the driver and the keyring session end by themselves), then SIGTERM to its group, then
   *  SIGKILL for a group still there, each after `graceMs`. */
  async stopAll(graceMs = 3000): Promise<void> {
    const entries = this.started.splice(0).reverse();
    for (const entry of entries) {
      entry.child.stdin?.end();
      if (!entry.endsAtEndOfInput || !(await endsWithin(entry, graceMs))) {
        signalGroup(entry.child, 'SIGTERM');
        if (!(await endsWithin(entry, graceMs))) {
          signalGroup(entry.child, 'SIGKILL');
          await entry.exited;
        }
      }
      // Whatever the leader left behind in its group.
      signalGroup(entry.child, 'SIGKILL');
    }
  }
}

function endsWithin(entry: Started, milliseconds: number): Promise<boolean> {
  return Promise.race([
    entry.exited.then(() => true),
    new Promise<boolean>((resolve) => setTimeout(() => resolve(false), milliseconds)),
  ]);
}

function signalGroup(child: ChildProcess, signal: NodeJS.Signals): void {
  if (child.pid === undefined) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // The group is gone already.
  }
}

/** Reads lines from a stream as they arrive. */
export function onLines(stream: NodeJS.ReadableStream, handle: (line: string) => void): void {
  let buffered = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk: string) => {
    buffered += chunk;
    for (;;) {
      const end = buffered.indexOf('\n');
      if (end < 0) break;
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      handle(line);
    }
  });
}

/** Runs a program to its end and gives its standard output; a non-zero exit throws with the
 *  program's standard error. */
export async function run(
  program: string,
  args: string[],
  options: { cwd?: string; env?: NodeJS.ProcessEnv; input?: string } = {},
): Promise<string> {
  const child = spawn(program, args, {
    cwd: options.cwd,
    env: options.env ?? process.env,
    stdio: [options.input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout!.setEncoding('utf8').on('data', (c: string) => (out += c));
  child.stderr!.setEncoding('utf8').on('data', (c: string) => (err += c));
  if (child.stdin) {
    // A program that ends before reading all of it fails by its exit status.
    child.stdin.on('error', () => undefined);
    child.stdin.end(options.input);
  }
  const [code] = (await once(child, 'close')) as [number | null];
  if (code !== 0) throw new Error(`${program} ${args.join(' ')} failed (${code}): ${err}`);
  return out;
}
