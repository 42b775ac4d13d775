// Markdown blocks as elements. Every text goes in as a text node; links are already plain
// text, and an image shows only from a data address the repository listing produced.

import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import {
  firstMarkdownSlice,
  markdownReader,
  markdownSlice,
  readSlice,
  type MarkdownBlock,
  type MarkdownReader,
} from '../lib/markdown';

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

/** The box that scrolls `element` into view: what the end of a document comes near. */
function scrollingParent(element: Element): Element | null {
  for (let parent = element.parentElement; parent; parent = parent.parentElement) {
    const overflow = getComputedStyle(parent).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return parent;
  }
  return null;
}

/** How far from the view a part stays drawn, and how near the end must come for the next part;
 *  the first is the larger, so that a part drawn for the end to come near stays drawn. */
const drawnMargin = '1600px 0px';
const nextPartMargin = '1200px 0px';

/**
 * The height of a spacer that, between a drawn part's first and last elements, keeps them where
 * they are: the distance between the two less the margins the spacer does not collapse. None
 * when the part has too few elements to be worth leaving out, or when one of its blocks drew
 * nothing (the elements then do not match the blocks).
 */
function spacerHeight(part: Element, blockCount: number): number | undefined {
  const first = part.firstElementChild;
  const last = part.lastElementChild;
  if (!first || !last || part.childElementCount < 3 || part.childElementCount !== blockCount) return undefined;
  const between = last.getBoundingClientRect().top - first.getBoundingClientRect().bottom;
  const margins = parseFloat(getComputedStyle(first).marginBottom) + parseFloat(getComputedStyle(last).marginTop);
  const height = between - margins;
  return height > 0 ? height : undefined;
}

interface PartProps {
  blocks: readonly MarkdownBlock[];
  imageSources?: ReadonlyMap<string, string>;
  /** Set while the part is far from the view: it then draws its first and last blocks around a
   *  spacer this tall instead of every block. */
  spacer?: number;
  element: (element: HTMLDivElement | null) => void;
}

/** One part of a long document: drawn once, and again only when it leaves or comes back near
 *  the view, not when a later part is added. */
class Part extends Component<PartProps> {
  shouldComponentUpdate(next: PartProps) {
    return (
      next.blocks !== this.props.blocks ||
      next.imageSources !== this.props.imageSources ||
      next.spacer !== this.props.spacer
    );
  }

  render() {
    const { blocks, imageSources, spacer, element } = this.props;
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
}

/** One document's reading: its parts so far, which of them are left out, and their elements. */
interface Reading {
  text: string;
  reader: MarkdownReader;
  parts: MarkdownBlock[][];
  spacers: Map<number, number>;
  elements: Map<Element, number>;
  /** Each part's ref, made once so that a part is not drawn again for a new callback. */
  refs: ((element: HTMLDivElement | null) => void)[];
  observer?: IntersectionObserver;
}

function startReading(text: string): Reading {
  const reader = markdownReader(text);
  return { text, reader, parts: [readSlice(reader, firstMarkdownSlice)], spacers: new Map(), elements: new Map(), refs: [] };
}

function partRef(reading: Reading, index: number): (element: HTMLDivElement | null) => void {
  let held: HTMLDivElement | null = null;
  reading.refs[index] ??= (element) => {
    if (held) {
      reading.elements.delete(held);
      reading.observer?.unobserve(held);
    }
    held = element;
    if (element) {
      reading.elements.set(element, index);
      reading.observer?.observe(element);
    }
  };
  return reading.refs[index];
}

/**
 * A document read and drawn a part at a time: a first part that fills the screen at once, each
 * next one when the end of what is drawn comes near the view (the preview scrolls), each read
 * in a slice short enough that the page keeps answering. A part far from the view keeps its
 * height but not its elements, so that the page never lays out the whole document. While more is
 * to come, a line at the end says so.
 */
export function StreamedMarkdown({ text, imageSources }: { text: string; imageSources?: ReadonlyMap<string, string> }) {
  const [reading, setReading] = useState(() => startReading(text));
  const [, setDrawn] = useState(0);
  const end = useRef<HTMLParagraphElement>(null);
  let current = reading;
  if (current.text !== text) {
    current = startReading(text);
    setReading(current);
  }
  const { reader, parts, spacers } = current;
  const done = reader.done;

  // Parts that leave the view's neighbourhood give up their elements; parts that come back
  // draw them again.
  useEffect(() => {
    const [first] = current.elements.keys();
    if (!first) return undefined;
    const observer = new IntersectionObserver(
      (seen) => {
        let changed = false;
        for (const entry of seen) {
          const index = current.elements.get(entry.target);
          if (index === undefined) continue;
          if (entry.isIntersecting) {
            changed = current.spacers.delete(index) || changed;
          } else if (!current.spacers.has(index)) {
            const height = spacerHeight(entry.target, current.parts[index].length);
            if (height !== undefined) {
              current.spacers.set(index, height);
              changed = true;
            }
          }
        }
        if (changed) setDrawn((count) => count + 1);
      },
      { root: scrollingParent(first), rootMargin: drawnMargin },
    );
    current.observer = observer;
    for (const element of current.elements.keys()) observer.observe(element);
    return () => {
      observer.disconnect();
      if (current.observer === observer) current.observer = undefined;
    };
  }, [current]);

  useEffect(() => {
    const marker = end.current;
    if (done || !marker) return undefined;
    let stopped = false;
    const observer = new IntersectionObserver(
      (seen) => {
        if (stopped || !seen.some((entry) => entry.isIntersecting)) return;
        // One part per notice; the observer tells again while the end is still near.
        parts.push(readSlice(reader, markdownSlice));
        observer.disconnect();
        setDrawn((count) => count + 1);
      },
      { root: scrollingParent(marker), rootMargin: nextPartMargin },
    );
    observer.observe(marker);
    return () => {
      stopped = true;
      observer.disconnect();
    };
  });
  const percent = Math.floor((reader.linesRead / Math.max(1, reader.lineCount)) * 100);
  return (
    <>
      {parts.map((blocks, index) => (
        <Part
          key={index}
          blocks={blocks}
          imageSources={imageSources}
          spacer={spacers.get(index)}
          element={partRef(current, index)}
        />
      ))}
      {!done && (
        <p class="markdown-preparing" ref={end} role="status">
          正在准备预览… {percent}%
        </p>
      )}
    </>
  );
}
