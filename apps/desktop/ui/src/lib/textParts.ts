// A long plain text cut into parts for its preview: whole lines, about as many characters per
// part, so that each part lays out in one short task.

/** The characters of one part (the first part has fewer: it only needs to fill the screen). */
export const firstTextPartCharacters = 8_000;
export const textPartCharacters = 16_000;

export interface TextParts {
  /** The next part, as the text of its lines with their line breaks but the last one's. */
  next(characters: number): string;
  readonly done: boolean;
  /** The share read so far, from 0 to 1. */
  readonly share: number;
}

/**
 * Reads `text` a part at a time. A part is whole lines, ending after the line that brings it to
 * `characters`; a single line longer than that is cut at `characters` (such a line wraps in the
 * preview anyway). Each part is a block of its own, so the line break between two parts is left
 * out of both, and a part never ends on an empty line unless the text does: the empty last line
 * of a block would not show.
 */
export function textParts(text: string): TextParts {
  let at = 0;
  const lineAfter = (from: number) => {
    const lineBreak = text.indexOf('\n', from);
    return lineBreak === -1 ? text.length : lineBreak + 1;
  };
  return {
    next(characters: number) {
      const start = at;
      let end = start;
      while (end < text.length && end - start < characters) {
        const next = lineAfter(end);
        if (next - start > characters) {
          if (end === start) end = start + characters;
          break;
        }
        end = next;
      }
      // An empty last line takes the next line with it.
      while (end < text.length && text[end - 1] === '\n' && (end - 1 === start || text[end - 2] === '\n')) {
        end = lineAfter(end);
      }
      at = end;
      return end < text.length && text[end - 1] === '\n' ? text.slice(start, end - 1) : text.slice(start, end);
    },
    get done() {
      return at >= text.length;
    },
    get share() {
      return text.length === 0 ? 1 : at / text.length;
    },
  };
}
