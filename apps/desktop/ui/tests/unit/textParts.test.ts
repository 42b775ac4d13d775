import { describe, expect, test } from 'vitest';
import { textParts } from '../../src/lib/textParts';

function allParts(text: string, characters: number): string[] {
  const reader = textParts(text);
  const parts: string[] = [];
  while (!reader.done) parts.push(reader.next(characters));
  return parts;
}

/** The lines a block of preformatted text shows: a last empty line does not. */
function shownLines(block: string): string[] {
  const lines = block.split('\n');
  if (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

describe('textParts', () => {
  test.each([
    ['short lines', Array.from({ length: 50 }, (_, i) => `line ${i}`).join('\n'), 20],
    ['a final line break', 'a\nb\nc\n', 2],
    ['empty lines at the cuts', 'aaaa\n\n\nbbbb\n\ncccc\n\n', 5],
    ['text starting with empty lines', '\n\nabc\ndef', 3],
    ['only line breaks', '\n\n\n', 1],
    ['one part', 'a\nb', 100],
  ])('%s: the parts show the lines of the whole, each part no longer than it must be', (_, text, characters) => {
    const parts = allParts(text, characters);
    expect(parts.join('\n')).toBe(text);
    expect(parts.flatMap(shownLines)).toEqual(shownLines(text));
    // A part before the last never ends on an empty line, which its block would not show.
    for (const part of parts.slice(0, -1)) expect(part === '' || part.endsWith('\n')).toBe(false);
  });

  test('a line longer than a part is cut where the part is full', () => {
    const text = `${'x'.repeat(25)}\nshort\n${'y'.repeat(7)}`;
    expect(allParts(text, 10)).toEqual(['x'.repeat(10), 'x'.repeat(10), 'x'.repeat(5), 'short', 'y'.repeat(7)]);
  });

  test('the share read grows to 1', () => {
    const reader = textParts('a\nb\nc\nd');
    expect(reader.share).toBe(0);
    reader.next(2);
    expect(reader.share).toBeGreaterThan(0);
    while (!reader.done) reader.next(2);
    expect(reader.share).toBe(1);
  });
});
