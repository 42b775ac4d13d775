// The desktop shell embeds exactly the page, one module script and one style sheet, and
// serves the page under a policy that admits no inline script or style.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, test } from 'vitest';

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

function filesUnder(folder: string, prefix = ''): string[] {
  return readdirSync(folder).flatMap((name) => {
    const full = path.join(folder, name);
    return statSync(full).isDirectory() ? filesUnder(full, `${prefix}${name}/`) : [`${prefix}${name}`];
  });
}

test('the build holds the page, one module script and one style sheet, and the page names exactly those', () => {
  const files = filesUnder(dist).sort();
  expect(files).toHaveLength(3);
  expect(files).toContain('index.html');
  const script = files.find((file) => /^assets\/index-[A-Za-z0-9_-]+\.js$/.test(file));
  const sheet = files.find((file) => /^assets\/index-[A-Za-z0-9_-]+\.css$/.test(file));
  expect(script).toBeDefined();
  expect(sheet).toBeDefined();

  const page = readFileSync(path.join(dist, 'index.html'), 'utf8');
  const referenced = [...page.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((match) => match[1]).sort();
  expect(referenced).toEqual([`/${script}`, `/${sheet}`].sort());
  expect(page).toContain(`<script type="module" crossorigin src="/${script}"></script>`);
  expect(page).toMatch(new RegExp(`<link rel="stylesheet" crossorigin href="/${sheet}">`));
});

test('the page is the bare shell: language, charset, viewport, an empty root, nothing inline', () => {
  const page = readFileSync(path.join(dist, 'index.html'), 'utf8');
  expect(page).toMatch(/^<!doctype html>/i);
  expect(page).toContain('<html lang="zh-CN">');
  expect(page).toContain('<meta charset="UTF-8" />');
  expect(page).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
  expect(page).toContain('<div id="app"></div>');
  expect(page).not.toMatch(/<title/i);
  const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  expect(scripts).toHaveLength(1);
  expect(scripts[0][1]).toMatch(/\bsrc="/);
  expect(scripts[0][2].trim()).toBe('');
  expect(page).not.toMatch(/<style\b/i);
  expect(page).not.toMatch(/\sstyle=/i);
  expect(page).not.toMatch(/\son[a-z]+=/i);
  expect(page).not.toMatch(/javascript:/i);
});

test('the style sheet defines no custom properties and loads no fonts, images or other sheets', () => {
  const sheetFile = filesUnder(dist).find((file) => file.endsWith('.css')) as string;
  const sheet = readFileSync(path.join(dist, sheetFile), 'utf8');
  expect(sheet).not.toMatch(/--[a-z]/i);
  expect(sheet).not.toMatch(/var\(/i);
  expect(sheet).not.toMatch(/url\(/i);
  expect(sheet).not.toMatch(/@import|@font-face/i);
});
