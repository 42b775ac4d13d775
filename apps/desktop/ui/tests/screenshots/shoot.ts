import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Opened } from '../browser/harness';

const folder = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../screenshots');

/** Saves the window, and when the content column scrolls, a second picture tall enough to
 *  show all of it. */
export async function shoot(opened: Opened, name: string, width: number) {
  mkdirSync(folder, { recursive: true });
  await opened.page.screenshot({ path: path.join(folder, `${name}-${width}.png`) });
  const tall = await opened.page.locator('section.content').evaluate((content) => content.scrollHeight);
  if (tall > 768) {
    await opened.page.setViewportSize({ width, height: tall + 80 });
    await opened.page.screenshot({ path: path.join(folder, `${name}-${width}-full.png`) });
    await opened.page.setViewportSize({ width, height: 768 });
  }
}
