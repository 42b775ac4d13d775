// Markdown blocks as elements. Every text goes in as a text node; links are already plain
// text, and an image shows only from a data address the repository listing produced.

import type { MarkdownBlock } from '../lib/markdown';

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
