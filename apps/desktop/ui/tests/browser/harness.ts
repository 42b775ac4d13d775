// Browser harness: the built bundle served from loopback, Debian's chromium driven by
// playwright-core, and a scripted stand-in for the window shell's command bridge that the
// page sees as window.webkit.messageHandlers.kestravonIpc.

import { createReadStream, existsSync, statSync } from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const distDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

// The shell's policy, less the sources that only the shell's own schemes need.
export const contentSecurityPolicy = [
  "default-src 'self'",
  "connect-src 'self'",
  "img-src 'self' data:",
  'frame-src data:',
  "style-src 'self'",
  "script-src 'self'",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join('; ');

const contentTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** Serves the built files the way the shell does: a path that names no file gets the page.
 *  `extraPages` adds test-only pages by path. */
export async function startStaticServer(
  root = distDir,
  extraPages: Record<string, string> = {},
): Promise<StaticServer> {
  if (!existsSync(path.join(root, 'index.html'))) {
    throw new Error(`no built page in ${root}: run the build first`);
  }
  const server = http.createServer((request, response) => {
    const requestPath = decodeURIComponent(new URL(request.url ?? '/', 'http://x').pathname);
    const extra = extraPages[requestPath];
    if (extra !== undefined) {
      response.writeHead(200, {
        'content-type': 'text/html',
        'content-security-policy': contentSecurityPolicy,
      });
      response.end(extra);
      return;
    }
    const relative = requestPath.replace(/^\/+/, '') || 'index.html';
    const candidates = [relative, `${relative}.html`, `${relative}/index.html`, 'index.html'];
    for (const candidate of candidates) {
      const file = path.resolve(root, candidate);
      if (!file.startsWith(`${root}${path.sep}`)) continue;
      if (!existsSync(file) || !statSync(file).isFile()) continue;
      const type = contentTypes[path.extname(requestPath)] ?? 'text/html';
      const headers: Record<string, string> = { 'content-type': type };
      if (file.endsWith('.html')) headers['content-security-policy'] = contentSecurityPolicy;
      response.writeHead(200, headers);
      createReadStream(file).pipe(response);
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

/** One scripted answer: a value, a failure text (rejected as an Error, as the shell does),
 *  or held until the test releases it under a name. */
export type Answer = { value?: unknown } | { error: string } | { hold: string };

/** Per command, the answers in order; the last one repeats. */
export type Script = Record<string, Answer[]>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

export const startTime = Date.UTC(2026, 0, 5, 9, 0, 0);

export const defaultScript: Script = {
  'plugin:app|version': [{ value: '0.3.30' }],
  setup_status: [{ value: { configured: false, syncMode: 'remote_only', mappings: [], linkedSources: [], projects: [] } }],
  update_status: [{ value: { currentVersion: '0.3.30', availableVersion: null } }],
  cancel_github_connection: [{ value: null }],
  set_tray_status: [{ value: null }],
  'plugin:opener|open_url': [{ value: null }],
  // A configured project that was never synchronised: no documents in its worktree yet.
  project_documents: [
    {
      value: {
        projectName: 'plans',
        readme: { name: 'README.md', content: '', exists: false },
        agents: { name: 'AGENTS.md', content: '', exists: false },
        project: { name: 'PROJECT.yaml', content: '', exists: false },
        contextIndex: { name: 'CONTEXT_INDEX.md', content: '', exists: false },
      },
    },
  ],
};

// Runs in the page before its own script: the shell's settings and the bridge stand-in.
function installStandIn(input: { script: Script; settings: unknown }) {
  type Pending = { settle: (answer: Answer) => void };
  const queues = new Map<string, Answer[]>(Object.entries(input.script));
  const held = new Map<string, Pending[]>();
  const calls: { cmd: string; args: unknown; at: number }[] = [];
  (window as unknown as { kestravonSettings: unknown }).kestravonSettings = input.settings;
  (window as unknown as { __ipc: unknown }).__ipc = {
    calls,
    set(cmd: string, answers: Answer[]) {
      queues.set(cmd, answers);
    },
    release(name: string, answer: Answer) {
      const waiting = held.get(name) ?? [];
      const first = waiting.shift();
      if (!first) throw new Error(`nothing held as ${name}`);
      first.settle(answer);
    },
    heldCount(name: string) {
      return (held.get(name) ?? []).length;
    },
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      kestravonIpc: {
        postMessage(message: { cmd: string; args: Record<string, unknown> }) {
          calls.push({ cmd: message.cmd, args: JSON.parse(JSON.stringify(message.args)), at: Date.now() });
          const queue = queues.get(message.cmd);
          const answer: Answer =
            queue && queue.length > 0
              ? queue.length > 1
                ? (queue.shift() as Answer)
                : queue[0]
              : { error: `unscripted command ${message.cmd}` };
          return new Promise((resolve, reject) => {
            const settle = (given: Answer) => {
              if ('error' in given) reject(new Error(given.error));
              else if ('value' in given) resolve(given.value === undefined ? null : JSON.parse(JSON.stringify(given.value)));
              else resolve(null);
            };
            if ('hold' in answer) {
              const waiting = held.get(answer.hold) ?? [];
              waiting.push({ settle });
              held.set(answer.hold, waiting);
            } else {
              settle(answer);
            }
          });
        },
      },
    },
  };
}

export interface Opened {
  context: BrowserContext;
  page: Page;
  /** Uncaught errors and console errors (a policy refusal shows as one). */
  errors: string[];
  /** Every bridge call so far, optionally of one command. */
  calls(cmd?: string): Promise<Call[]>;
  /** Replaces the answers of one command. */
  script(cmd: string, answers: Answer[]): Promise<void>;
  release(name: string, answer: Answer): Promise<void>;
  heldCount(name: string): Promise<number>;
  /** Moves the page's clock on, firing due timers. */
  advance(milliseconds: number): Promise<void>;
  now(): Promise<number>;
  close(): Promise<void>;
}

export interface OpenOptions {
  script?: Script;
  width?: number;
  height?: number;
  githubWebBase?: string;
  /** The shell's download-page setting; production's unless given. */
  downloadPage?: string;
  path?: string;
  /** Leaves the page's clock real (for timing); `advance` then does nothing useful. */
  realClock?: boolean;
}

/** A context sized as the window opens, in the window's locale and time zone. */
export function windowContext(browser: Browser, width = 1024, height = 768): Promise<BrowserContext> {
  return browser.newContext({ viewport: { width, height }, locale: 'zh-CN', timezoneId: 'UTC' });
}

/** A new page of `context` that collects its uncaught errors and console errors (a policy
 *  refusal shows as one). */
export async function watchedPage(context: BrowserContext): Promise<{ page: Page; errors: string[] }> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  return { page, errors };
}

export async function openPage(browser: Browser, baseUrl: string, options: OpenOptions = {}): Promise<Opened> {
  const context = await windowContext(browser, options.width, options.height);
  const { page, errors } = await watchedPage(context);
  if (!options.realClock) {
    // Installed well before the start so that pausing at it is always a step forward, however
    // long a loaded machine takes between the two calls; no page runs yet to see the jump.
    await page.clock.install({ time: startTime - 600_000 });
    await page.clock.pauseAt(startTime);
  }
  await page.addInitScript(installStandIn, {
    script: { ...defaultScript, ...(options.script ?? {}) },
    settings: {
      githubWebBase: options.githubWebBase ?? 'https://github.com/',
      downloadPage: options.downloadPage ?? 'https://kestravon.app',
    },
  });
  await page.goto(`${baseUrl}${options.path ?? '/index.html'}`);
  type Ipc = {
    calls: Call[];
    set(cmd: string, answers: Answer[]): void;
    release(name: string, answer: Answer): void;
    heldCount(name: string): number;
  };
  return {
    context,
    page,
    errors,
    calls: async (cmd?: string) => {
      const all = await page.evaluate(() => (window as unknown as { __ipc: Ipc }).__ipc.calls);
      return cmd === undefined ? all : all.filter((call) => call.cmd === cmd);
    },
    script: (cmd, answers) =>
      page.evaluate(([c, a]) => (window as unknown as { __ipc: Ipc }).__ipc.set(c, a), [cmd, answers] as const),
    release: (name, answer) =>
      page.evaluate(([n, a]) => (window as unknown as { __ipc: Ipc }).__ipc.release(n, a), [name, answer] as const),
    heldCount: (name) => page.evaluate((n) => (window as unknown as { __ipc: Ipc }).__ipc.heldCount(n), name),
    advance: async (milliseconds) => {
      await page.clock.runFor(milliseconds);
    },
    now: () => page.evaluate(() => Date.now()),
    close: () => context.close(),
  };
}

/** Waits (in real time) until `check` holds; the page's clock is not moved. */
export async function until<T>(check: () => Promise<T> | T, what = 'condition', timeout = 5000): Promise<T> {
  const deadline = Date.now() + timeout;
  let last: unknown;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** Lets answered promises and renders settle without moving the page's clock. */
export async function settle(page: Page): Promise<void> {
  await page.evaluate(() => new Promise<void>((resolve) => queueMicrotask(() => queueMicrotask(resolve))));
  await page.evaluate(() => undefined);
}

// Views the scripts answer with.

export function project(id: string, displayName: string, repositoryFullName: string) {
  return { workspaceId: id, displayName, repositoryFullName };
}

export function configuredStatus(
  selected: { workspaceId: string; repositoryFullName: string; repositoryId?: number; installationId?: number },
  projects: ReturnType<typeof project>[],
  extra: Record<string, unknown> = {},
) {
  return {
    configured: true,
    workspaceId: selected.workspaceId,
    githubLogin: 'octo',
    repositoryId: selected.repositoryId ?? 11,
    installationId: selected.installationId ?? 7,
    repositoryFullName: selected.repositoryFullName,
    syncMode: 'local_directories',
    localRoot: '/home/u/files',
    mappings: [
      { id: 'm1', kind: 'shared_files', localRoot: '/home/u/files', remotePrefix: 'project-files' },
      { id: 'm2', kind: 'knowledge_base', localRoot: '/home/u/notes', remotePrefix: 'project-knowledge' },
    ],
    linkedSources: [],
    projects,
    ...extra,
  };
}

export function statusView(
  workspaces: { id: string; state: string; errorCode?: string | null; refusal?: string | null }[],
  progress: unknown = null,
) {
  return {
    workspaces: workspaces.map((w) => ({ errorCode: null, issue: null, refusal: null, ...w })),
    errorCode: null,
    progress,
  };
}

/** Starts the server and one chromium for a test file, opens pages on demand and closes
 *  each page's context after its test, failing the test on any page or policy error. */
export function browserSuite(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
  afterEach: (fn: () => Promise<void>) => void;
}, extraPages: Record<string, string> = {}) {
  let server: StaticServer | undefined;
  let browser: Browser | undefined;
  let opened: Opened[] = [];
  const expectedErrors = new Set<Opened>();
  hooks.beforeAll(async () => {
    server = await startStaticServer(distDir, extraPages);
    browser = await launchChromium();
  });
  hooks.afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  hooks.afterEach(async () => {
    const pages = opened;
    opened = [];
    const failures = pages.filter((p) => !expectedErrors.has(p)).flatMap((p) => p.errors);
    expectedErrors.clear();
    await Promise.all(pages.map((p) => p.close()));
    if (failures.length > 0) throw new Error(`page errors: ${failures.join(' | ')}`);
  });
  return {
    async open(options: OpenOptions = {}): Promise<Opened> {
      if (!browser || !server) throw new Error('browser suite not started');
      const page = await openPage(browser, server.url, options);
      opened.push(page);
      return page;
    },
    /** The page is expected to report errors (they are checked by the test itself). */
    allowErrors(page: Opened) {
      expectedErrors.add(page);
    },
  };
}

export async function focusWindow(page: Page): Promise<void> {
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
}

export async function trayLabels(opened: Opened): Promise<string[]> {
  return (await opened.calls('set_tray_status')).map((call) => String(call.args.label));
}
