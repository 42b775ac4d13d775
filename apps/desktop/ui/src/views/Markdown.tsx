// Markdown blocks as elements. Every text goes in as a text node; links are already plain
// text, and an image shows only from a data address the repository listing produced.

import {
  firstMarkdownSlice,
  markdownReader,
  markdownSlice,
  readSlice,
  type MarkdownBlock,
} from '../lib/markdown';
import { type ElementRef, type PartReader, StreamedParts } from './StreamedParts';

function Block({ block, imageSources }: { block: MarkdownBlock; imageSources?: ReadonlyMap<string, string> }) {
  switch (block.type) {
    case 'heading':
      return block.level === 1 ? <h3>{block.text}</h3> : <h4>{block.text}</h4>;
    case 'paragraph':
      return <p>{block.text}</p>;
    case 'quote':
      return <blockquote>{block.text}</blockquote>;
    case 'list': {
      const items = block.items.map((item, index) => <li key={index}>{item}</li>);
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case 'code':
      return (
        <pre data-language={block.language}>
          <code>{block.text}</code>
        </pre>
      );
    case 'table':
      return (
        <div class="markdown-table-wrap">
          <table>
            <tbody>
              {block.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, cellIndex) =>
                    rowIndex === 0 ? <th key={cellIndex}>{cell}</th> : <td key={cellIndex}>{cell}</td>,
                  )}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case 'image': {
      if (!imageSources) return null;
      const source = imageSources.get(block.reference);
      if (!source) return <p class="cloud-missing-asset">无法读取附件：{block.reference}</p>;
      const text = block.alt || block.reference;
      return (
        <figure class="cloud-markdown-image">
          <img src={source} alt={text} />
          <figcaption>{text}</figcaption>
        </figure>
      );
    }
  }
}

/** The blocks in order. Without `imageSources` image blocks produce nothing. */
export function MarkdownBlocks({
  blocks,
  imageSources,
}: {
  blocks: readonly MarkdownBlock[];
  imageSources?: ReadonlyMap<string, string>;
}) {
  return (
    <>
      {blocks.map((block, index) => (
        <Block key={index} block={block} imageSources={imageSources} />
      ))}
    </>
  );
}

/**
 * The height of a spacer that, between a drawn part's first and last elements, keeps them where
 * they are: the distance between the two less the margins the spacer does not collapse. None
 * when the part has too few elements to be worth leaving out, or when one of its blocks drew
 * nothing (the elements then do not match the blocks).
 */
function spacerHeight(part: Element, blocks: readonly MarkdownBlock[]): number | undefined {
  const first = part.firstElementChild;
  const last = part.lastElementChild;
  if (!first || !last || part.childElementCount < 3 || part.childElementCount !== blocks.length) return undefined;
  const between = last.getBoundingClientRect().top - first.getBoundingClientRect().bottom;
  const margins = parseFloat(getComputedStyle(first).marginBottom) + parseFloat(getComputedStyle(last).marginTop);
  const height = between - margins;
  return height > 0 ? height : undefined;
}

/** A part of a long document; far from the view it keeps its first and last blocks around a
 *  spacer as tall as the blocks between them. */
function drawPart(
  blocks: readonly MarkdownBlock[],
  spacer: number | undefined,
  element: ElementRef,
  imageSources: ReadonlyMap<string, string> | undefined,
) {
  if (spacer === undefined) {
    return (
      <div class="markdown-part" ref={element}>
        <MarkdownBlocks blocks={blocks} imageSources={imageSources} />
      </div>
    );
  }
  return (
    <div class="markdown-part" ref={element}>
      <Block key="first" block={blocks[0]} imageSources={imageSources} />
      <div key="spacer" class="markdown-part-spacer" aria-hidden="true" style={{ height: `${spacer}px` }} />
      <Block key="last" block={blocks[blocks.length - 1]} imageSources={imageSources} />
    </div>
  );
}

function markdownParts(text: string): PartReader<MarkdownBlock> {
  const reader = markdownReader(text);
  let first = true;
  return {
    next() {
      const blocks = readSlice(reader, first ? firstMarkdownSlice : markdownSlice);
      first = false;
      return blocks;
    },
    get done() {
      return reader.done;
    },
    get share() {
      return reader.linesRead / Math.max(1, reader.lineCount);
    },
  };
}

/** The line at the end of a long preview while more of it is to come. */
export function PreparingLine({ share, element, className }: { share: number; element: ElementRef; className: string }) {
  return (
    <p class={className} ref={element} role="status">
      正在准备预览… {Math.floor(share * 100)}%
    </p>
  );
}

/**
 * A document read and drawn a part at a time: a first part that fills the screen at once, each
 * next one when the end of what is drawn comes near the view (the preview scrolls), each read
 * in a slice short enough that the page keeps answering. A part far from the view keeps its
 * height but not its blocks, so that the page never lays out the whole document. While more is
 * to come, a line at the end says so.
 */
export function StreamedMarkdown({ text, imageSources }: { text: string; imageSources?: ReadonlyMap<string, string> }) {
  return (
    <StreamedParts<MarkdownBlock>
      source={text}
      start={() => markdownParts(text)}
      draw={(blocks, spacer, element) => drawPart(blocks, spacer, element, imageSources)}
      inputs={[imageSources]}
      spacerFor={spacerHeight}
      drawEnd={(share, element) => <PreparingLine share={share} element={element} className="markdown-preparing" />}
    />
  );
}
