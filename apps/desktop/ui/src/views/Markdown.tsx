// Markdown blocks as elements. Every text goes in as a text node; links are already plain
// text, and an image shows only from a data address the repository listing produced.

import { Component } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { markdownReader, markdownReadLines, type MarkdownBlock } from '../lib/markdown';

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

/** One part of a long document: drawn once, and not again when a later part is added. */
class Part extends Component<{ blocks: readonly MarkdownBlock[]; imageSources?: ReadonlyMap<string, string> }> {
  shouldComponentUpdate(next: { blocks: readonly MarkdownBlock[]; imageSources?: ReadonlyMap<string, string> }) {
    return next.blocks !== this.props.blocks || next.imageSources !== this.props.imageSources;
  }

  render() {
    return <MarkdownBlocks blocks={this.props.blocks} imageSources={this.props.imageSources} />;
  }
}

/**
 * A document read and drawn a part at a time: the first part at once, each next one when the
 * end of what is drawn comes near the view (the preview scrolls), so that no part of the work
 * keeps the page from answering and a long document never draws what nobody scrolls to. While
 * more is to come, a line at the end says so.
 */
export function StreamedMarkdown({ text, imageSources }: { text: string; imageSources?: ReadonlyMap<string, string> }) {
  const [reading, setReading] = useState(() => {
    const reader = markdownReader(text);
    return { text, reader, parts: [reader.read(markdownReadLines)] };
  });
  const [, setDrawn] = useState(0);
  const end = useRef<HTMLParagraphElement>(null);
  let current = reading;
  if (current.text !== text) {
    const reader = markdownReader(text);
    current = { text, reader, parts: [reader.read(markdownReadLines)] };
    setReading(current);
  }
  const { reader, parts } = current;
  const done = reader.done;
  useEffect(() => {
    const marker = end.current;
    if (done || !marker) return undefined;
    let stopped = false;
    const observer = new IntersectionObserver(
      (seen) => {
        if (stopped || !seen.some((entry) => entry.isIntersecting)) return;
        // One part per notice; the observer tells again while the end is still near.
        parts.push(reader.read(markdownReadLines));
        observer.disconnect();
        setDrawn((count) => count + 1);
      },
      { root: scrollingParent(marker), rootMargin: '1200px 0px' },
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
        <Part key={index} blocks={blocks} imageSources={imageSources} />
      ))}
      {!done && (
        <p class="markdown-preparing" ref={end} role="status">
          正在准备预览… {percent}%
        </p>
      )}
    </>
  );
}
