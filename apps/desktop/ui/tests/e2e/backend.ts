// The real backend for browser journeys: fakehub playing GitHub over loopback, one private
// D-Bus session with an unlocked gnome-keyring per device, one command driver per device
// under its own HOME, and a chromium page per device whose command bridge forwards every
// call to that device's driver.

import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { commandFailures } from '../../generated/commandSurface';
import { watchedPage, windowContext } from '../browser/harness';
import { onLines, ProcessSet, run, type Started } from './processes';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repositoryRoot = path.resolve(here, '../../../../..');
const supportDir = path.join(repositoryRoot, 'test-support');

/** The driver program: named by the environment (CTest passes the built target), else the
 *  default build folder's. */
export function driverProgram(): string {
  const named = process.env.KESTRAVON_COMMAND_DRIVER;
  if (named) return named;
  return path.join(repositoryRoot, 'build/apps/desktop/command_driver/kestravon-command-driver');
}

export const clientId = 'Iv1.kestravon-e2e';

/** Git with nothing of the user's configuration, as the product's tests use it. */
export function plainGitEnvironment(home: string): NodeJS.ProcessEnv {
  return {
    PATH: '/usr/bin:/bin',
    HOME: home,
    LC_ALL: 'C.UTF-8',
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_TERMINAL_PROMPT: '0',
    GIT_AUTHOR_NAME: 'Mia',
    GIT_AUTHOR_EMAIL: 'mia@example.invalid',
    GIT_COMMITTER_NAME: 'Mia',
    GIT_COMMITTER_EMAIL: 'mia@example.invalid',
  };
}

export interface RepositoryEntry {
  id: number;
  full_name: string;
  private: boolean;
}

export class FakeHub {
  private constructor(
    readonly root: string,
    readonly port: number,
    /** Accepted for Git besides the account's tokens; handed over in a file only. */
    readonly sentinelToken: string,
  ) {}

  static async start(processes: ProcessSet, root: string, account: Record<string, unknown>): Promise<FakeHub> {
    mkdirSync(root, { recursive: true });
    const sentinelToken = `kestravon-sentinel-${Math.random().toString(36).slice(2)}${Date.now().toString(36)}`;
    const tokenFile = path.join(path.dirname(root), `${path.basename(root)}-token`);
    writeFileSync(tokenFile, sentinelToken, { mode: 0o600 });
    writeFileSync(path.join(root, 'account.json'), JSON.stringify(account));
    const started = processes.spawn(
      '/usr/bin/python3',
      [path.join(supportDir, 'fakehub/fakehub.py'), '--root', root, '--token-file', tokenFile],
      { env: { PATH: '/usr/bin:/bin', LC_ALL: 'C.UTF-8' } },
    );
    const port = await firstLine(started, 10_000).then(Number);
    if (!Number.isInteger(port) || port <= 0) throw new Error(`fakehub printed no port: ${started.stderr()}`);
    return new FakeHub(root, port, sentinelToken);
  }

  get base(): string {
    return `http://127.0.0.1:${this.port}/`;
  }

  bare(fullName: string): string {
    return path.join(this.root, `${fullName}.git`);
  }

  async createRepository(fullName: string): Promise<void> {
    mkdirSync(this.bare(fullName), { recursive: true });
    await run('/usr/bin/git', ['init', '-q', '--bare', '-b', 'main', this.bare(fullName)], {
      env: plainGitEnvironment(os.tmpdir()),
    });
  }

  account(): Record<string, unknown> {
    return JSON.parse(readFileSync(path.join(this.root, 'account.json'), 'utf8')) as Record<string, unknown>;
  }

  writeAccount(account: Record<string, unknown>): void {
    const file = path.join(this.root, 'account.json');
    // Renamed into place: the server reads the file at every request.
    writeFileSync(`${file}.next`, JSON.stringify(account));
    renameSync(`${file}.next`, file);
  }

  /** The next device code's token answers, in order. */
  scriptDevice(answers: string[]): void {
    this.writeAccount({ ...this.account(), device_answers: answers });
  }

  /** Every access token the account holds (those issued by the device flow included). */
  issuedTokens(): string[] {
    const account = this.account();
    return [...((account.access_tokens as string[]) ?? []), ...((account.refresh_tokens as string[]) ?? [])];
  }

  /** The repository's address with the sentinel token in it, for a plain git client. */
  gitUrl(fullName: string): string {
    return `http://x-access-token:${this.sentinelToken}@127.0.0.1:${this.port}/${fullName}`;
  }

  /** Commits `files` (path to content) on top of the repository's main branch with plain git. */
  async push(fullName: string, files: Record<string, string | Buffer | null>, message: string, scratch: string): Promise<void> {
    const env = plainGitEnvironment(scratch);
    const work = mkdtempSync(path.join(scratch, 'push-'));
    await run('/usr/bin/git', ['clone', '-q', this.gitUrl(fullName), work], { env });
    await run('/usr/bin/git', ['checkout', '-q', '-B', 'main'], { cwd: work, env });
    for (const [file, content] of Object.entries(files)) {
      const target = path.join(work, file);
      if (content === null) {
        rmSync(target, { force: true });
        continue;
      }
      mkdirSync(path.dirname(target), { recursive: true });
      writeFileSync(target, content);
    }
    await run('/usr/bin/git', ['add', '-A'], { cwd: work, env });
    await run('/usr/bin/git', ['commit', '-q', '-m', message], { cwd: work, env });
    await run('/usr/bin/git', ['push', '-q', 'origin', 'main'], { cwd: work, env });
    rmSync(work, { recursive: true, force: true });
  }

  /** The commit the repository's main branch names. */
  async head(fullName: string): Promise<string> {
    return (
      await run('/usr/bin/git', ['--git-dir', this.bare(fullName), 'rev-parse', 'main'], {
        env: plainGitEnvironment(os.tmpdir()),
      })
    ).trim();
  }

  /** A file's content on the repository's main branch, or null when it has none. */
  async show(fullName: string, file: string): Promise<string | null> {
    try {
      return await run('/usr/bin/git', ['--git-dir', this.bare(fullName), 'show', `main:${file}`], {
        env: plainGitEnvironment(os.tmpdir()),
      });
    } catch {
      return null;
    }
  }
}

/** The account file of a fresh host: user "octo", one installation holding `repositories`,
 *  a device flow that polls every second. */
export function accountFile(base: string, repositories: RepositoryEntry[], login = 'octo'): Record<string, unknown> {
  return {
    client_id: clientId,
    user: { login, avatar_url: `${base}avatars/${login}` },
    access_tokens: [],
    refresh_tokens: [],
    access_token_lifetime: null,
    refresh_token_lifetime: null,
    installations: [{ id: 7, repositories }],
    // The backend takes only an https confirmation address on the web host, so the host's
    // default one stands; the page opens the login page of its own web base.
    device: { interval: 1 },
    device_answers: ['authorization_pending', 'token'],
  };
}

/** A private session bus with an unlocked gnome-keyring, alive until its process set ends. */
export async function startKeyringSession(processes: ProcessSet): Promise<string> {
  const started = processes.spawn(
    path.join(supportDir, 'keyring/run-with-keyring'),
    ['/bin/sh', '-c', 'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
    { env: { PATH: '/usr/bin:/bin', LC_ALL: 'C.UTF-8' } },
    true,
  );
  const address = await firstLine(started, 15_000);
  if (!address.startsWith('unix:')) throw new Error(`no session bus: ${started.stderr()}`);
  return address;
}

function firstLine(started: Started, timeoutMs: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no first line in ${timeoutMs} ms: ${started.stderr()}`)), timeoutMs);
    let taken = false;
    onLines(started.child.stdout!, (line) => {
      if (taken) return;
      taken = true;
      clearTimeout(timer);
      resolve(line.trim());
    });
    void started.exited.then((code) => {
      if (taken) return;
      clearTimeout(timer);
      reject(new Error(`ended (${code}) before its first line: ${started.stderr()}`));
    });
  });
}

/** The driver, checked to have its helpers beside it: the sync looks for the review worker
 *  and git-lfs in the folder of its own executable, and the driver's build places the test
 *  stand-ins there. */
export function checkedDriver(): string {
  const program = driverProgram();
  for (const name of ['kestravon-review-worker', 'git-lfs']) {
    if (!existsSync(path.join(path.dirname(program), name))) {
      throw new Error(`${name} is missing beside ${program}: rebuild the driver`);
    }
  }
  return program;
}

export type DriverAnswer = { value: unknown } | { error: string };

/** Whether the backend's table lists `error` among the failures of `cmd`: every code the real
 *  backend answers in a journey must be one the page's type check knows. A refused argument
 *  and a call outside the table (the shell's own commands) are not the table's. */
export function listedFailure(cmd: string, error: string): boolean {
  if (!Object.hasOwn(commandFailures, cmd) || error.startsWith('invalid args ')) return true;
  const codes: readonly string[] = commandFailures[cmd as keyof typeof commandFailures];
  return codes.includes(error);
}

/** One device's command driver: JSON lines in, answers matched by id as they arrive. */
export class Driver {
  private nextId = 1;
  private readonly waiting = new Map<string, (answer: DriverAnswer) => void>();
  private readonly answers = new Map<string, number>();
  private readonly lastAnswers = new Map<string, DriverAnswer>();
  /** Every line the driver wrote, for the secrets check. */
  readonly output: string[] = [];
  /** "<command>: <code>" for each failure the command table does not list for its command. */
  readonly unlistedFailures: string[] = [];
  serveUrl: string | undefined;

  /** The driver's process id, for reading what it and its children were started with. */
  get pid(): number | undefined {
    return this.started.child.pid;
  }

  private constructor(
    private readonly started: Started,
    readonly home: string,
  ) {
    onLines(started.child.stdout!, (line) => this.take(line));
  }

  static async start(
    processes: ProcessSet,
    options: { program: string; home: string; settingsFile: string; bus: string; serve: boolean },
  ): Promise<Driver> {
    mkdirSync(options.home, { recursive: true, mode: 0o700 });
    const args = ['--settings', options.settingsFile];
    if (options.serve) args.push('--serve');
    const started = processes.spawn(options.program, args, {
      env: {
        PATH: '/usr/bin:/bin',
        HOME: options.home,
        LC_ALL: 'C.UTF-8',
        DBUS_SESSION_BUS_ADDRESS: options.bus,
        XDG_RUNTIME_DIR: options.home,
      },
    }, true);
    const driver = new Driver(started, options.home);
    if (options.serve) {
      const deadline = Date.now() + 15_000;
      while (driver.serveUrl === undefined) {
        if (Date.now() > deadline) throw new Error(`the driver named no served address: ${started.stderr()}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    }
    return driver;
  }

  stderr(): string {
    return this.started.stderr();
  }

  running(): boolean {
    return this.started.child.exitCode === null && this.started.child.signalCode === null;
  }

  private take(line: string): void {
    this.output.push(line);
    let message: Record<string, unknown>;
    try {
      message = JSON.parse(line) as Record<string, unknown>;
    } catch {
      return;
    }
    // With --serve the first line names the page's port.
    if (typeof message.port === 'number' && this.serveUrl === undefined) {
      this.serveUrl = `http://127.0.0.1:${message.port}`;
      return;
    }
    const id = message.id;
    if (typeof id === 'string' && this.waiting.has(id)) {
      const settle = this.waiting.get(id)!;
      this.waiting.delete(id);
      settle('error' in message ? { error: String(message.error) } : { value: message.value ?? null });
    }
  }

  private send(line: Record<string, unknown>): Promise<DriverAnswer> {
    const id = `c${this.nextId++}`;
    const input = this.started.child.stdin!;
    if (!input.writable) return Promise.resolve({ error: 'driver: ended' });
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      input.write(`${JSON.stringify({ id, ...line })}\n`);
    });
  }

  call(cmd: string, args: Record<string, unknown> = {}): Promise<DriverAnswer> {
    return this.send({ cmd, args }).then((answer) => {
      if ('error' in answer && !listedFailure(cmd, answer.error)) this.unlistedFailures.push(`${cmd}: ${answer.error}`);
      this.answers.set(cmd, (this.answers.get(cmd) ?? 0) + 1);
      this.lastAnswers.set(cmd, answer);
      return answer;
    });
  }

  /** How many calls of `cmd` have been answered so far. */
  answered(cmd: string): number {
    return this.answers.get(cmd) ?? 0;
  }

  /** The last answer to `cmd`, if it was called. */
  lastAnswer(cmd: string): DriverAnswer | undefined {
    return this.lastAnswers.get(cmd);
  }

  /** The next folder the picker answers with (null: the user cancels). */
  async queueFolder(folder: string | null): Promise<void> {
    const answer = await this.send({ control: 'queue_folder', path: folder });
    if ('error' in answer) throw new Error(`queue_folder: ${answer.error}`);
  }

  /** What the fake facilities were asked so far. */
  async recorded(): Promise<Recorded> {
    const answer = await this.send({ control: 'recorded' });
    if ('error' in answer) throw new Error(`recorded: ${answer.error}`);
    return answer.value as Recorded;
  }
}

export interface Recorded {
  openedUrls: string[];
  openedPaths: string[];
  revealedPaths: string[];
  clipboardTexts: string[];
  pickerTitles: (string | null)[];
  queuedFolders: number;
  trayTexts: Record<string, string>;
}

export interface Device {
  name: string;
  home: string;
  driver: Driver;
  context: BrowserContext;
  page: Page;
  /** Uncaught errors and console errors of the page. */
  errors: string[];
}

/** Writes the driver's GitHub settings for `hub`. */
export function writeSettings(file: string, hub: FakeHub): void {
  writeFileSync(
    file,
    JSON.stringify({
      github: {
        web_base: hub.base,
        api_base: hub.base,
        git_remote_base: hub.base,
        oauth_client_id: clientId,
      },
    }),
  );
}

// Runs in the page before its own script: the shell's settings and a bridge that hands every
// message to the driver through the exposed binding, rejecting with the failure text as the
// shell does.
function installForwardingBridge(settings: { githubWebBase: string }) {
  const w = window as unknown as {
    kestravonSettings?: unknown;
    kestravonDriverInvoke: (message: unknown) => Promise<{ value?: unknown; error?: string }>;
    webkit: unknown;
  };
  if (w.kestravonSettings === undefined) w.kestravonSettings = Object.freeze(settings);
  w.webkit = {
    messageHandlers: {
      kestravonIpc: {
        async postMessage(message: { cmd: string; args: Record<string, unknown> }) {
          const answer = await w.kestravonDriverInvoke(message);
          if (answer.error !== undefined) throw new Error(answer.error);
          return answer.value ?? null;
        },
      },
    },
  };
}

export async function openDevicePage(
  browser: Browser,
  driver: Driver,
  hub: FakeHub,
  fallbackUrl: string | undefined,
): Promise<{ context: BrowserContext; page: Page; errors: string[] }> {
  const context = await windowContext(browser);
  await context.exposeBinding('kestravonDriverInvoke', async (_source, message: { cmd: string; args: Record<string, unknown> }) =>
    driver.call(message.cmd, message.args ?? {}),
  );
  await context.addInitScript(installForwardingBridge, { githubWebBase: hub.base });
  const { page, errors } = await watchedPage(context);
  const base = driver.serveUrl ?? fallbackUrl;
  if (!base) throw new Error('no address serves the page');
  await page.goto(`${base}/index.html`);
  return { context, page, errors };
}

/** A scratch folder for one test, removed by `remove`. */
export function scratchFolder(prefix: string): { path: string; remove(): void } {
  const folder = mkdtempSync(path.join(process.env.TMPDIR ?? os.tmpdir(), prefix));
  return { path: folder, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

/** The command lines and environments of the processes below `roots` (the roots included),
 *  read from /proc every 100 ms until `stop`, for the secrets check. A process that lives
 *  less than that can pass unseen; Git's transport processes, which hold a connection for the
 *  whole of a fetch or push, are seen. */
export function sampleProcesses(roots: () => number[]): { stop(): string[] } {
  const seen = new Set<string>();
  const read = (file: string) => {
    try {
      return readFileSync(file, 'latin1');
    } catch {
      return undefined; // the process ended
    }
  };
  const sample = () => {
    const parents = new Map<number, number>();
    for (const name of readdirSync('/proc')) {
      if (!/^[0-9]+$/.test(name)) continue;
      const stat = read(`/proc/${name}/stat`);
      const fields = stat?.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields) parents.set(Number(name), Number(fields[1]));
    }
    const wanted = new Set(roots());
    for (const pid of parents.keys()) {
      let current: number | undefined = pid;
      for (let depth = 0; current !== undefined && current > 1 && depth < 64; depth += 1) {
        if (wanted.has(current)) {
          for (const file of ['cmdline', 'environ']) {
            const text = read(`/proc/${pid}/${file}`);
            if (text) seen.add(text);
          }
          break;
        }
        current = parents.get(current);
      }
    }
  };
  const timer = setInterval(sample, 100);
  timer.unref(); // a journey that fails before `stop` must not keep the test process alive
  sample();
  return {
    stop() {
      clearInterval(timer);
      sample();
      return [...seen];
    },
  };
}
