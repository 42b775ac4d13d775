#!/usr/bin/env node
// Writes what the page takes from the backend's sources into generated/:
// - commandSurface.ts from the command table (apps/desktop/commands/src/command_table.cpp) and
//   its groups of failure codes (failure_codes.h and the modules' command_codes.h it includes),
//   so that the page's calls and its texts for failures are checked against the rows the
//   dispatcher runs: each command's name, its arguments in the row's order, the codes it can
//   answer and the one it answers for an internal failure;
// - backendLimits.ts, the few limits of the backend that the page states or enforces itself;
// - mappingKindLabels.ts, the words of a mapping's kind by place, from the backend's one table.
// A row or a limit this reader cannot take apart stops the build instead of being left out.
//
//   generate-from-backend.mjs [output folder]

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repository = path.resolve(here, '../../../..');
const tablePath = path.join(repository, 'apps/desktop/commands/src/command_table.cpp');
const groupsPath = path.join(repository, 'apps/desktop/commands/src/failure_codes.h');
const outputFolder = path.resolve(process.argv[2] ?? path.join(here, '../generated'));

function fail(message, file = tablePath) {
  console.error(`${file}: ${message}`);
  process.exit(1);
}

/** Writes the file only when its text changed, so that a build with nothing new redoes nothing. */
function writeGenerated(name, lines) {
  const file = path.join(outputFolder, name);
  const text = lines.join('\n');
  let previous = '';
  try {
    previous = readFileSync(file, 'utf8');
  } catch {
    // first build
  }
  if (previous !== text) writeFileSync(file, text);
}

const specKinds = {
  Text: { type: 'string', optional: false },
  OptionalText: { type: 'string', optional: true },
  Flag: { type: 'boolean', optional: false },
  Integer: { type: 'number', optional: false },
};
const specPattern = /^(Text|OptionalText|Flag|Integer)<"([A-Za-z][A-Za-z0-9]*)">$/;

function spec(text, aliases) {
  const alias = aliases.get(text);
  if (alias) return alias;
  const match = specPattern.exec(text);
  if (!match) fail(`"${text}" is not an argument this reader knows`);
  return { key: match[2], ...specKinds[match[1]] };
}

/** The comma-separated items of a template argument list, split at its own level only. */
function topLevelItems(text) {
  const items = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '<') depth += 1;
    else if (c === '>') depth -= 1;
    else if (c === ',' && depth === 0) {
      items.push(text.slice(start, i).trim());
      start = i + 1;
    }
    if (depth < 0) fail(`unbalanced "<" and ">" in "${text}"`);
  }
  if (depth !== 0) fail(`unbalanced "<" and ">" in "${text}"`);
  items.push(text.slice(start).trim());
  return items;
}

const withoutComments = (file) => readFileSync(file, 'utf8').replace(/\/\/[^\n]*/g, '');
const source = withoutComments(tablePath);

// The groups of codes: `inline constexpr auto kName = std::to_array<std::string_view>({...});`
// whose items are plain string literals, in failure_codes.h and in the modules' command_codes.h
// that it includes.
const groups = new Map();
function readGroups(file) {
  const groupsSource = withoutComments(file);
  let read = 0;
  for (const match of groupsSource.matchAll(
    /inline\s+constexpr\s+auto\s+(k\w+)\s*=\s*std::to_array<std::string_view>\(\{([^}]*)\}\);/g,
  )) {
    const items = match[2].split(',').map((item) => item.trim()).filter((item) => item !== '');
    const codes = items.map((item) => {
      const code = /^"([a-z][a-z_]*)"$/.exec(item);
      if (!code) fail(`"${item}" in ${match[1]} is not a code`, file);
      return code[1];
    });
    if (groups.has(match[1])) fail(`${match[1]} stands twice`, file);
    groups.set(match[1], codes);
    read += 1;
  }
  const declared = [...groupsSource.matchAll(/inline\s+constexpr\s+auto\s+(k\w+)/g)].length;
  if (declared !== read) fail(`${declared} groups declared, ${read} in the form this reader takes`, file);
  return groupsSource;
}
const groupsSource = readGroups(groupsPath);
for (const match of groupsSource.matchAll(/#include\s+"kestravon\/(\w+)\/command_codes\.h"/g)) {
  readGroups(path.join(repository, 'apps/desktop', match[1], 'include/kestravon', match[1], 'command_codes.h'));
}

/** A row's codes: the groups its codes_of<...> names, each code once, in the groups' order. */
function codesOf(list) {
  const codes = [];
  for (const name of list.split(',').map((item) => item.trim())) {
    const group = groups.get(name);
    if (!group) fail(`codes_of names "${name}", which is not a group of ${groupsPath}`);
    for (const code of group) if (!codes.includes(code)) codes.push(code);
  }
  return codes;
}

const aliases = new Map();
for (const match of source.matchAll(/using\s+(\w+)\s*=\s*([^;]+);/g)) {
  if (specPattern.test(match[2].trim())) aliases.set(match[1], spec(match[2].trim(), new Map()));
}

const table = /std::array<Command,\s*(\d+)>\s*kCommands\s*=\s*\{\{([\s\S]*?)\}\};/.exec(source);
if (!table) fail('no "std::array<Command, N> kCommands = {{ ... }};"');
const declared = Number(table[1]);

const rowPattern =
  /\{\s*"([a-z_]+)"\s*,\s*"([a-z_]+)"\s*,\s*codes_of<([\w\s,]+)>\s*,\s*(?:on_main|as_task)<([\s\S]*?)>\s*\}\s*(,|$)/g;
const rows = [];
let consumed = 0;
for (const match of table[2].matchAll(rowPattern)) {
  if (table[2].slice(consumed, match.index).trim() !== '') {
    fail(`text between rows: "${table[2].slice(consumed, match.index).trim()}"`);
  }
  consumed = match.index + match[0].length;
  const [, name, failure, codeGroups, inner] = match;
  const [, ...specs] = topLevelItems(inner.replace(/\s+/g, ' '));
  const codes = codesOf(codeGroups);
  if (!codes.includes(failure)) fail(`${name}'s codes do not hold its internal failure "${failure}"`);
  rows.push({ name, failure, codes, args: specs.map((s) => spec(s, aliases)) });
}
if (table[2].slice(consumed).trim() !== '') fail(`text after the rows: "${table[2].slice(consumed).trim()}"`);
if (rows.length !== declared) fail(`${rows.length} rows read, the array holds ${declared}`);
if (new Set(rows.map((row) => row.name)).size !== rows.length) fail('a name stands twice');

const lines = [
  '// Generated by scripts/generate-from-backend.mjs from the backend\'s command table',
  '// (apps/desktop/commands/src/command_table.cpp, failure_codes.h) at every build: do not edit.',
  '',
  '/** Each command\'s arguments as the dispatcher reads them; an optional text may be absent or null. */',
  'export interface CommandArguments {',
];
for (const row of rows) {
  const fields = row.args.map((arg) =>
    arg.optional ? `${arg.key}?: ${arg.type} | null` : `${arg.key}: ${arg.type}`,
  );
  lines.push(`  ${row.name}: ${fields.length ? `{ ${fields.join('; ')} }` : 'Record<string, never>'};`);
}
lines.push('}', '');
lines.push('/** The code each command answers when its body fails without a code of its own. */');
lines.push('export interface CommandInternalFailure {');
for (const row of rows) lines.push(`  ${row.name}: '${row.failure}';`);
lines.push('}', '');
lines.push('/** Every code each command can answer as its failure (beside a refused argument). */');
lines.push('export const commandFailures = {');
for (const row of rows) {
  lines.push(`  ${row.name}: [`, ...row.codes.map((code) => `    '${code}',`), '  ],');
}
lines.push('} as const;', '');
lines.push('export type CommandFailure = {');
lines.push('  [Name in keyof typeof commandFailures]: (typeof commandFailures)[Name][number];');
lines.push('};', '');
lines.push('export type CommandName = keyof CommandArguments;', '');
lines.push('/** A code some command answers. */');
lines.push('export type FailureCode = CommandFailure[CommandName];', '');
mkdirSync(outputFolder, { recursive: true });
writeGenerated('commandSurface.ts', lines);

// Each limit: its name here, the source that defines it and the constant's name there. The
// constant must be an integer literal or a product of them ("5ULL * 1024 * 1024 * 1024").
const limits = [
  ['projectNameCharacters', 'kestravond/store/src/workspace_rules.cpp', 'kMaxDisplayNameCharacters'],
  ['lfsThresholdBytes', 'apps/desktop/dev_sync/include/kestravon/dev_sync/worktree_inspection.h', 'lfs_threshold'],
  ['largestFileBytes', 'apps/desktop/dev_sync/include/kestravon/dev_sync/worktree_inspection.h', 'largest_file'],
  ['mostFiles', 'apps/desktop/dev_sync/include/kestravon/dev_sync/worktree_inspection.h', 'most_files'],
  ['reviewedFilesPerSync', 'apps/desktop/change_review/include/kestravon/change_review/build_review.h', 'max_review_worker_calls'],
  ['evidencePerSync', 'apps/desktop/change_review/include/kestravon/change_review/change_review.h', 'max_review_evidence'],
];
const limitLines = [
  "// Generated by scripts/generate-from-backend.mjs from the backend's constants at every build:",
  '// do not edit.',
  '',
  'export const backendLimits = {',
];
for (const [name, relative, constant] of limits) {
  const file = path.join(repository, relative);
  const text = readFileSync(file, 'utf8');
  const match = new RegExp(`constexpr\\s+[\\w:]+\\s+${constant}\\s*=\\s*([^;]+);`).exec(text);
  if (!match) fail(`no constant ${constant}`, file);
  const factors = match[1].split('*').map((factor) => factor.trim());
  if (!factors.every((factor) => /^[0-9]+(ULL|UL|U)?$/.test(factor))) {
    fail(`${constant} = ${match[1]} is not a product of integers`, file);
  }
  const value = factors.reduce((product, factor) => product * BigInt(factor.replace(/U?L*$/, '')), 1n);
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) fail(`${constant} is beyond the page's integers`, file);
  limitLines.push(`  /** ${constant} of ${relative}. */`, `  ${name}: ${value},`);
}
limitLines.push('} as const;', '');
writeGenerated('backendLimits.ts', limitLines);

// The words of a mapping's kind by place: the rows of kMappingKindLabels, each a line of string
// literals beginning with the kind's stored word, its other columns in the row type's order.
const labelsRelative = 'kestravond/store/include/kestravon/store/mapping_kind_labels.h';
const labelsPath = path.join(repository, labelsRelative);
const labelsSource = withoutComments(labelsPath);
const columnsMatch = /struct MappingKindLabelRow\s*\{([^}]*)\}/.exec(labelsSource);
if (!columnsMatch) fail('no struct MappingKindLabelRow', labelsPath);
const columns = [...columnsMatch[1].matchAll(/std::string_view\s+(\w+)\s*;/g)].map((m) => m[1]);
if (columns[0] !== 'word' || columns.length < 2) fail('the rows do not begin with the kind\'s word', labelsPath);
const tableMatch = /kMappingKindLabels\s*=\s*\{\{([\s\S]*?)\}\};/.exec(labelsSource);
if (!tableMatch) fail('no table kMappingKindLabels', labelsPath);
const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
const labelLines = [
  "// Generated by scripts/generate-from-backend.mjs from the backend's table at every build:",
  `// do not edit. The words of a mapping's kind by place (${labelsRelative}).`,
  '',
  'export const mappingKindLabels = {',
];
const labelRows = [...tableMatch[1].matchAll(/\{([^{}]*)\}/g)];
if (labelRows.length === 0) fail('kMappingKindLabels has no rows', labelsPath);
for (const row of labelRows) {
  const cells = topLevelItems(row[1].trim().replace(/,$/, ''));
  if (cells.length !== columns.length) fail(`row {${row[1]}} does not have ${columns.length} cells`, labelsPath);
  const texts = cells.map((cell) => {
    const literal = /^"([^"\\]*)"$/.exec(cell);
    if (!literal) fail(`${cell} is not a plain string literal`, labelsPath);
    return literal[1];
  });
  const [word, ...labels] = texts;
  if (!/^[a-z_]+$/.test(word)) fail(`"${word}" is not a kind's word`, labelsPath);
  const fields = labels.map((label, i) => `${camel(columns[i + 1])}: ${JSON.stringify(label)}`);
  labelLines.push(`  ${word}: { ${fields.join(', ')} },`);
}
labelLines.push('} as const;', '');
writeGenerated('mappingKindLabels.ts', labelLines);
