// One journey's world: a chromium for the test file, and per test a fakehub with its bare
// repositories and as many devices as the journey needs, each a HOME, a keyring session, a
// driver and a page. Everything is ended and removed after the test.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { launchChromium, until } from '../browser/harness';
import {
  accountFile,
  checkedDriver,
  Driver,
  FakeHub,
  openDevicePage,
  scratchFolder,
  startKeyringSession,
  writeSettings,
  type Device,
  type RepositoryEntry,
} from './backend';
import { ProcessSet } from './processes';
import { scaled } from '../timeScale';

export interface World {
  hub: FakeHub;
  scratch: string;
  devices: Device[];
  /** A new device: its own HOME, keyring, driver and page (on the setup card or dashboard). */
  device(name: string): Promise<Device>;
  /** A folder under the test's scratch folder, created empty. */
  folder(...parts: string[]): string;
}

export function journeySuite(hooks: {
  beforeAll: (fn: () => Promise<void>) => void;
  afterAll: (fn: () => Promise<void>) => void;
}) {
  let browser: Browser | undefined;
  hooks.beforeAll(async () => {
    browser = await launchChromium();
  });
  hooks.afterAll(async () => {
    await browser?.close();
  });

  /** Runs `journey` in a fresh world and takes the world down after it, failing on any page
   *  error the journey did not expect and on any failure a driver answered that the command
   *  table does not list for its command. */
  return async function withWorld(
    repositories: RepositoryEntry[],
    journey: (world: World) => Promise<void>,
  ): Promise<void> {
    if (!browser) throw new Error('the browser did not start');
    const processes = new ProcessSet();
    const scratch = scratchFolder('kestravon-e2e-');
    const devices: Device[] = [];
    try {
      const hub = await FakeHub.start(processes, path.join(scratch.path, 'hub'), {});
      hub.writeAccount(accountFile(hub.base, repositories));
      for (const repository of repositories) await hub.createRepository(repository.full_name);
      const settingsFile = path.join(scratch.path, 'settings.json');
      writeSettings(settingsFile, hub);
      const program = checkedDriver();
      const world: World = {
        hub,
        scratch: scratch.path,
        devices,
        async device(name) {
          const home = path.join(scratch.path, name, 'home');
          const bus = await startKeyringSession(processes);
          const driver = await Driver.start(processes, { program, home, settingsFile, bus, serve: true });
          const opened = await openDevicePage(browser!, driver, hub, undefined);
          const device = { name, home, driver, ...opened };
          devices.push(device);
          return device;
        },
        folder(...parts) {
          const folder = path.join(scratch.path, ...parts);
          mkdirSync(folder, { recursive: true });
          return folder;
        },
      };
      try {
        await journey(world);
      } catch (error) {
        // What each device's driver last answered, to tell a page fault from a backend one.
        const tails = devices.map(
          (d) => `${d.name}: ${d.driver.output.slice(-12).join('\n  ')}\n  stderr: ${d.driver.stderr().slice(-2000)}`,
        );
        if (error instanceof Error) error.message += `\n--- drivers ---\n${tails.join('\n')}`;
        throw error;
      }
      const errors = devices.flatMap((d) => d.errors.map((e) => `${d.name}: ${e}`));
      if (errors.length > 0) throw new Error(`page errors: ${errors.join(' | ')}`);
      const unlisted = devices.flatMap((d) => d.driver.unlistedFailures.map((f) => `${d.name}: ${f}`));
      if (unlisted.length > 0) throw new Error(`failures the command table does not list: ${unlisted.join(' | ')}`);
    } finally {
      for (const device of devices) await device.context.close().catch(() => undefined);
      await processes.stopAll();
      scratch.remove();
    }
  };
}

/**
 * Waits in real time until `check` holds, with the journeys' longer default limit: `timeoutMs`
 * is what the wait takes at most on a machine at ordinary load; the time scale stretches it.
 */
export function eventually<T>(check: () => Promise<T> | T, what: string, timeoutMs = 20_000): Promise<T> {
  return until(check, what, scaled(timeoutMs));
}

/** Accepts the next confirmation the page asks, giving its text. */
export function acceptNextDialog(page: Page): Promise<string> {
  return new Promise((resolve) => {
    page.once('dialog', (dialog) => {
      const text = dialog.message();
      void dialog.accept().then(() => resolve(text));
    });
  });
}
