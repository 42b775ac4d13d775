import { describe, expect, test } from 'vitest';
import { markdownReader, parseMarkdownBlocks, plainMarkdownText, readSlice, splitTableRow } from '../../src/lib/markdown';

describe('plainMarkdownText', () => {
  test.each([
    ['file_name', 'filename'],
    ['a **bold** word', 'a bold word'],
    ['~~gone~~ and `code`', 'gone and code'],
    ['see [the guide](https://example.com/x) now', 'see the guide now'],
    ['an empty [](https://example.com) link', 'an empty [](https://example.com) link'],
    ['![diagram](a.png) inline', '!diagram inline'],
    ['before <!-- hidden --> after', 'before  after'],
    ['<!-- a --> x <!-- b -->', 'x'],
    ['> > quoted twice', 'quoted twice'],
    ['## stays', '## stays'],
    ['<b>tag</b> <script>alert(1)</script>', '<b>tag</b> <script>alert(1)</script>'],
    ['  padded  ', 'padded'],
  ])('%j', (line, text) => {
    expect(plainMarkdownText(line)).toBe(text);
  });
});

test('splitTableRow drops one outer bar on each side and keeps inner empty cells', () => {
  expect(splitTableRow(' | a | **b** || c | ')).toEqual(['a', 'b', '', 'c']);
  expect(splitTableRow('a|b')).toEqual(['a', 'b']);
});

describe('parseMarkdownBlocks', () => {
  test.each<[string, string, unknown[]]>([
    ['headings by number of "#"', '# One\n## Two\n### Three\n#### Four', [
      { type: 'heading', level: 1, text: 'One' },
      { type: 'heading', level: 2, text: 'Two' },
      { type: 'heading', level: 3, text: 'Three' },
      { type: 'heading', level: 4, text: 'Four' },
    ]],
    ['five "#" or no space after "#" are paragraph text', '##### Five\n\n#NoSpace', [
      { type: 'paragraph', text: '##### Five' },
      { type: 'paragraph', text: '#NoSpace' },
    ]],
    ['a heading text is plain', '# The `file_name` **guide**', [{ type: 'heading', level: 1, text: 'The filename guide' }]],
    ['a quote joins its lines and drops empty ones', '> first\n>\n> second\nafter', [
      { type: 'quote', text: 'first second' },
      { type: 'paragraph', text: 'after' },
    ]],
    ['a bar line over a delimiter is a table; rows may differ in length', '| a | b |\n|:---|---|\n| 1 | 2 | 3 |\n4 | 5\n\nnext', [
      { type: 'table', rows: [['a', 'b'], ['1', '2', '3'], ['4', '5']] },
      { type: 'paragraph', text: 'next' },
    ]],
    ['a bar line over three "-" is a one-row table of header cells', 'x | y\n---', [{ type: 'table', rows: [['x', 'y']] }]],
    ['a bar line without a delimiter starts a paragraph, which a bar line ends', 'a | b\nc\nd | e', [
      { type: 'paragraph', text: 'a | b c' },
      { type: 'paragraph', text: 'd | e' },
    ]],
    ['bullets of both markers join one list; numbers are dropped', '- one\n* two\n  - nested\n\n1. first\n3. third', [
      { type: 'list', ordered: false, items: ['one', 'two', 'nested'] },
      { type: 'list', ordered: true, items: ['first', 'third'] },
    ]],
    ['an ordered item followed by a bullet gives two lists', '1. first\n- bullet', [
      { type: 'list', ordered: true, items: ['first'] },
      { type: 'list', ordered: false, items: ['bullet'] },
    ]],
    ['an item that is only marks stays as an empty item', '- **\n- b', [{ type: 'list', ordered: false, items: ['', 'b'] }]],
    ['a code fence keeps its lines untrimmed and its language', '```ts\n  const a = 1;\n<b>x</b>\n```\ntext', [
      { type: 'code', language: 'ts', text: '  const a = 1;\n<b>x</b>' },
      { type: 'paragraph', text: 'text' },
    ]],
    ['an unterminated fence takes the rest as code', 'intro\n```\n# not a heading\n- not a list', [
      { type: 'paragraph', text: 'intro' },
      { type: 'code', language: '', text: '# not a heading\n- not a list' },
    ]],
    ['an image line', '![Team photo](./assets/team.png)', [{ type: 'image', reference: './assets/team.png', alt: 'Team photo' }]],
    ['an image without alt text takes the file name', '![](images/plan.png)', [{ type: 'image', reference: 'images/plan.png', alt: 'plan.png' }]],
    ['an embed with an alias ignores the alias', '![[diagrams/flow.png|Flow chart]]', [{ type: 'image', reference: 'diagrams/flow.png', alt: 'flow.png' }]],
    ['an embed of a path ending in "/" falls back to "附件"', '![[folder/]]', [{ type: 'image', reference: 'folder/', alt: '附件' }]],
    ['an embed with "#" is not an image', '![[note#part]]', [{ type: 'paragraph', text: '![[note#part]]' }]],
    ['an image inside a paragraph line stays text', 'see ![chart](c.png) here', [{ type: 'paragraph', text: 'see !chart here' }]],
    ['comment lines are skipped; a comment inside a line is removed', '<!-- kestravon-project-readme:v1 -->\nkeep <!-- x --> this', [
      { type: 'paragraph', text: 'keep  this' },
    ]],
    ['a paragraph joins lines until a blank line, heading, list, fence or bar', 'one\n> quoted\n![i](a.png)\ntwo\n## Head\nthree\n- item\nfour\n```\ncode\n```\nfive\nsix | seven', [
      { type: 'paragraph', text: 'one quoted !i two' },
      { type: 'heading', level: 2, text: 'Head' },
      { type: 'paragraph', text: 'three' },
      { type: 'list', ordered: false, items: ['item'] },
      { type: 'paragraph', text: 'four' },
      { type: 'code', language: '', text: 'code' },
      { type: 'paragraph', text: 'five' },
      { type: 'paragraph', text: 'six | seven' },
    ]],
    ['links keep only their text', 'go to [GitHub](javascript:alert%281%29) now', [{ type: 'paragraph', text: 'go to GitHub now' }]],
    ['CR LF line ends', '# Title\r\n\r\nbody\r\n', [
      { type: 'heading', level: 1, text: 'Title' },
      { type: 'paragraph', text: 'body' },
    ]],
    ['an empty text has no blocks', '', []],
  ])('%s', (_name, text, blocks) => {
    expect(parseMarkdownBlocks(text)).toEqual(blocks);
  });
});

describe('markdownReader', () => {
  const text = ['# Title', 'a paragraph', 'that goes on', '', '```', 'code', '', 'more code', '```', '- one', '- two', '| a | b |', '|---|---|', '| 1 | 2 |', '> quoted', '> still'].join('\n');

  test.each([1, 2, 3, 5, 100])('read %d lines at a time, gives the blocks of the whole read', (budget) => {
    const reader = markdownReader(text);
    const blocks = [];
    while (!reader.done) blocks.push(...reader.read(budget));
    expect(blocks).toEqual(parseMarkdownBlocks(text));
    expect(reader.linesRead).toBe(reader.lineCount);
  });
});

describe('readSlice', () => {
  // 300 sections of a heading and a paragraph: 600 blocks over 900 lines.
  const text = Array.from({ length: 300 }, (_, index) => `## ${index}\n\ntext ${index}`).join('\n');

  test.each([
    // blocks, milliseconds, clock step per look: the slice's blocks are bounded by the count,
    // or by the time when the clock runs fast, and never empty while lines remain.
    [10, 1000, 0, 10, 24],
    [1000, 1000, 0, 600, 600],
    [1000, 5, 1, 80, 120],
    [1000, 5, 100, 1, 24],
  ])('%d blocks, %d ms, clock step %d: between %d and %d blocks, and the slices read the whole', (blocks, milliseconds, step, least, most) => {
    let clock = 0;
    const now = () => (clock += step);
    const reader = markdownReader(text);
    const first = readSlice(reader, { blocks, milliseconds }, now);
    expect(first.length).toBeGreaterThanOrEqual(least);
    expect(first.length).toBeLessThanOrEqual(most);
    const all = [...first];
    while (!reader.done) all.push(...readSlice(reader, { blocks, milliseconds }, now));
    expect(all).toEqual(parseMarkdownBlocks(text));
  });
});
