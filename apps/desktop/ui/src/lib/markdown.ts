// The page's own markdown reader: a line-based reading of the common block forms into plain
// texts. It never produces markup; the views insert every text as text.

export type MarkdownBlock =
  | { type: 'heading'; level: 1 | 2 | 3 | 4; text: string }
  | { type: 'paragraph'; text: string }
  | { type: 'quote'; text: string }
  | { type: 'list'; ordered: boolean; items: string[] }
  | { type: 'code'; language: string; text: string }
  | { type: 'table'; rows: string[][] }
  | { type: 'image'; reference: string; alt: string };

const headingPattern = /^(#{1,4})\s+(.+)$/;
const headingStart = /^#{1,4}\s/;
const listPattern = /^([-*]|\d+\.)\s+(.+)$/;
const tableDelimiter = /^\s*\|?\s*:?-{3,}/;
const embedPattern = /^!\[\[([^\]|#]+)(?:\|[^\]]*)?\]\]$/;
const imagePattern = /^!\[([^\]]*)\]\(([^)]+)\)$/;
const fence = '```';

/** One line as plain text: comments, quote markers, link targets and emphasis marks go;
 *  heading marks, "!" and HTML tags stay. */
export function plainMarkdownText(line: string): string {
  return line
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/^\s*(?:>\s*)+/, '')
    .replace(/\[([^\]]+)\]\(([^)]+)\)/g, '$1')
    .replace(/[*_~`]/g, '')
    .trim();
}

/** A table row's cells: one outer "|" on each side is dropped, the rest split at "|". */
export function splitTableRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|')) row = row.slice(0, -1);
  return row.split('|').map(plainMarkdownText);
}

function lastSegment(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

function imageBlock(trimmed: string): MarkdownBlock | undefined {
  const embed = embedPattern.exec(trimmed);
  const image = embed ? undefined : imagePattern.exec(trimmed);
  if (!embed && !image) return undefined;
  const reference = (embed ? embed[1] : (image as RegExpExecArray)[2]).trim();
  const alt = embed ? '' : (image as RegExpExecArray)[1].trim();
  return { type: 'image', reference, alt: alt || lastSegment(reference).trim() || '附件' };
}

function listKind(trimmed: string): 'ordered' | 'bullet' | undefined {
  const match = listPattern.exec(trimmed);
  if (!match) return undefined;
  return /^\d/.test(match[1]) ? 'ordered' : 'bullet';
}

function joinedPlain(lines: readonly string[]): string {
  return lines
    .map(plainMarkdownText)
    .filter((text) => text !== '')
    .join(' ');
}

export function parseMarkdownBlocks(text: string): MarkdownBlock[] {
  return markdownReader(text).read(Infinity);
}

/** Reads the blocks of `text` a part at a time, as parseMarkdownBlocks would read them all. */
export interface MarkdownReader {
  /** The next blocks, ending with the block that reaches past `lineBudget` more lines. */
  read(lineBudget: number): MarkdownBlock[];
  /** Every line has been read. */
  readonly done: boolean;
  /** How many of the lines have been read. */
  readonly linesRead: number;
  readonly lineCount: number;
}

export function markdownReader(text: string): MarkdownReader {
  const lines = text.split('\n').map((line) => (line.endsWith('\r') ? line.slice(0, -1) : line));
  let at = 0;
  return {
    read(lineBudget: number) {
      const { blocks, next } = readBlocks(lines, at, lineBudget);
      at = next;
      return blocks;
    },
    get done() {
      return at >= lines.length;
    },
    get linesRead() {
      return Math.min(at, lines.length);
    },
    lineCount: lines.length,
  };
}

function readBlocks(lines: readonly string[], start: number, lineBudget: number): { blocks: MarkdownBlock[]; next: number } {
  const blocks: MarkdownBlock[] = [];
  let index = start;
  while (index < lines.length && index - start < lineBudget) {
    const trimmed = lines[index].trim();

    if (trimmed === '' || trimmed.startsWith('<!--')) {
      index += 1;
      continue;
    }

    if (trimmed.startsWith(fence)) {
      const language = trimmed.slice(fence.length).trim();
      const body: string[] = [];
      index += 1;
      while (index < lines.length && !lines[index].trim().startsWith(fence)) {
        body.push(lines[index]);
        index += 1;
      }
      index += 1;
      blocks.push({ type: 'code', language, text: body.join('\n') });
      continue;
    }

    const heading = headingPattern.exec(trimmed);
    if (heading) {
      const level = heading[1].length as 1 | 2 | 3 | 4;
      blocks.push({ type: 'heading', level, text: plainMarkdownText(heading[2]) });
      index += 1;
      continue;
    }

    if (trimmed.startsWith('>')) {
      const quoted: string[] = [];
      while (index < lines.length && lines[index].trim().startsWith('>')) {
        quoted.push(lines[index]);
        index += 1;
      }
      blocks.push({ type: 'quote', text: joinedPlain(quoted) });
      continue;
    }

    if (trimmed.includes('|') && index + 1 < lines.length && tableDelimiter.test(lines[index + 1])) {
      const rows = [splitTableRow(lines[index])];
      index += 2;
      while (index < lines.length && lines[index].includes('|') && lines[index].trim() !== '') {
        rows.push(splitTableRow(lines[index]));
        index += 1;
      }
      blocks.push({ type: 'table', rows });
      continue;
    }

    const kind = listKind(trimmed);
    if (kind) {
      const items: string[] = [];
      while (index < lines.length) {
        const item = lines[index].trim();
        if (listKind(item) !== kind) break;
        items.push(plainMarkdownText((listPattern.exec(item) as RegExpExecArray)[2]));
        index += 1;
      }
      blocks.push({ type: 'list', ordered: kind === 'ordered', items });
      continue;
    }

    const image = imageBlock(trimmed);
    if (image) {
      blocks.push(image);
      index += 1;
      continue;
    }

    const paragraph = [lines[index]];
    index += 1;
    while (index < lines.length) {
      const next = lines[index].trim();
      if (
        next === '' ||
        headingStart.test(next) ||
        listKind(next) !== undefined ||
        next.startsWith(fence) ||
        next.includes('|')
      ) {
        break;
      }
      paragraph.push(lines[index]);
      index += 1;
    }
    blocks.push({ type: 'paragraph', text: joinedPlain(paragraph) });
  }
  return { blocks, next: index };
}

/** How much of a long document one slice takes: it ends once it holds `blocks` blocks or once
 *  `milliseconds` of reading have passed, after the few lines under way. */
export interface SliceSize {
  blocks: number;
  milliseconds: number;
}

// Lines read between two looks at the clock: a few blocks, so that a slice overruns its time by
// little however long the lines are.
const sliceStepLines = 24;

/** The next slice of `reader`'s blocks. Sized by time as well as by count, so that a slice of
 *  long lines or of a slow machine still gives the page back soon. */
export function readSlice(
  reader: MarkdownReader,
  size: SliceSize,
  now: () => number = () => performance.now(),
): MarkdownBlock[] {
  const started = now();
  const blocks: MarkdownBlock[] = [];
  while (!reader.done && blocks.length < size.blocks) {
    blocks.push(...reader.read(sliceStepLines));
    if (now() - started >= size.milliseconds) break;
  }
  return blocks;
}

/** The first slice drawn: enough blocks to fill the first screen of the preview. */
export const firstMarkdownSlice: SliceSize = { blocks: 48, milliseconds: 8 };

/** Each later slice, and the part a slice makes: drawn (or drawn again, scrolled back to) in one
 *  task, which its count keeps well under the 50 ms of a long task on an ordinary machine. */
export const markdownSlice: SliceSize = { blocks: 40, milliseconds: 8 };
