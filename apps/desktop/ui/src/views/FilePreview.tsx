// The chosen repository file: its heading, its content by preview kind, and its history.

import { useMemo } from 'preact/hooks';
import type { Kestravon } from '../app/app';
import { safeImageSource, safePdfSource } from '../lib/cloud';
import { normalizeOfficePreview, type OfficePreviewView } from '../lib/office';
import { firstTextPartCharacters, textPartCharacters, textParts } from '../lib/textParts';
import { formatFileSize, formatShortDateTime } from '../lib/text';
import type { CloudCommitView, CloudFileView } from '../repositoryTypes';
import { ExternalIcon } from './Icons';
import { StreamedMarkdown } from './Markdown';
import { type PartReader, StreamedParts } from './StreamedParts';

function OpenOnGitHubButton({ children, cloudActions }: { children: string } & Pick<Kestravon, 'cloudActions'>) {
  return (
    <button type="button" class="secondary small-button" onClick={() => void cloudActions.openCloudFileOnGitHub()}>
      {children}
    </button>
  );
}

function MarkdownPreview({ content, cloud }: { content: string } & Pick<Kestravon, 'cloud'>) {
  return (
    <div class="markdown-preview cloud-markdown-preview">
      <StreamedMarkdown text={content} imageSources={cloud.markdownImageSources.value} />
    </div>
  );
}

function textPartReader(text: string): PartReader<string> {
  const parts = textParts(text);
  let first = true;
  return {
    next() {
      const part = parts.next(first ? firstTextPartCharacters : textPartCharacters);
      first = false;
      return [part];
    },
    get done() {
      return parts.done;
    },
    get share() {
      return parts.share;
    },
  };
}

/** A long text a part at a time, each part a block of the preformatted text; far from the view
 *  a part keeps only its height. */
function TextPreview({ content }: { content: string }) {
  return (
    <pre class="cloud-text-preview">
      <StreamedParts<string>
        source={content}
        start={() => textPartReader(content)}
        draw={([part], spacer, element) =>
          spacer === undefined ? (
            <span class="cloud-text-part" ref={element}>
              {part}
            </span>
          ) : (
            <span class="cloud-text-part" ref={element} style={{ height: `${spacer}px` }} />
          )
        }
        spacerFor={(element) => element.getBoundingClientRect().height || undefined}
        drawEnd={(share, element) => (
          <span class="cloud-text-preparing" ref={element} role="status">
            正在准备预览… {Math.floor(share * 100)}%
          </span>
        )}
      />
    </pre>
  );
}

function OfficeView({ name, preview }: { name: string; preview: OfficePreviewView }) {
  return (
    <section class={`cloud-office-preview ${preview.format}`} aria-label={`${name} 只读预览`}>
      <p class="cloud-office-notice">
        <span aria-hidden="true">✓</span>
        <strong>只读预览</strong>
        <span>仅显示文档内容，不会修改原文件。</span>
      </p>
      {preview.sections.map((section, index) => (
        <section key={index} aria-labelledby={`office-section-${index}`}>
          <h4 id={`office-section-${index}`}>{section.title}</h4>
          {preview.format === 'excel' ? (
            <div class="cloud-office-table-wrap">
              <table>
                <tbody>
                  {section.rows.map((row, rowIndex) => (
                    <tr key={rowIndex}>
                      {row.map((cell, cellIndex) => (
                        <td key={cellIndex}>{cell}</td>
                      ))}
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          ) : (
            <div class="cloud-office-pages">
              {section.rows.map((row, rowIndex) => (
                <p key={rowIndex}>{row.join(' ')}</p>
              ))}
            </div>
          )}
        </section>
      ))}
      {preview.truncated && <p class="cloud-office-truncated">内容较多，当前仅显示前一部分；完整文件仍保存在 GitHub。</p>}
    </section>
  );
}

function UnavailablePanel({ file, cloudActions }: { file: CloudFileView } & Pick<Kestravon, 'cloudActions'>) {
  const title = file.previewLimited
    ? '文件过大，未加载内容'
    : file.previewKind === 'image'
      ? '图片文件'
      : file.previewKind === 'pdf'
        ? 'PDF 文件'
        : '此格式暂不支持预览';
  return (
    <div class="cloud-preview-unavailable">
      <strong>{title}</strong>
      <p>文件仍安全保存在 GitHub，可在网页中查看或下载。</p>
      <OpenOnGitHubButton cloudActions={cloudActions}>在 GitHub 打开</OpenOnGitHubButton>
    </div>
  );
}

function Content({ file, cloud, cloudActions }: { file: CloudFileView } & Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  const content = typeof file.content === 'string' ? file.content : '';
  const office = useMemo(
    () => (file.previewKind === 'office' ? normalizeOfficePreview(content) : undefined),
    [file.previewKind, content],
  );
  if (file.previewKind === 'markdown' && content !== '') return <MarkdownPreview content={content} cloud={cloud} />;
  if (file.previewKind === 'text' && content !== '') return <TextPreview content={content} />;
  const image = file.previewKind === 'image' ? safeImageSource(content) : undefined;
  if (image) {
    return (
      <div class="cloud-image-preview">
        <img src={image} alt={file.name} />
      </div>
    );
  }
  if (file.previewKind === 'pdf' && cloud.localPdfOpened.value) {
    return (
      <div class="cloud-preview-unavailable local-opened">
        <strong>已打开本地 PDF</strong>
        <p>检测到已同步的本地文件，已使用系统默认阅读器打开。</p>
        <OpenOnGitHubButton cloudActions={cloudActions}>改在 GitHub 打开</OpenOnGitHubButton>
      </div>
    );
  }
  const pdf = file.previewKind === 'pdf' ? safePdfSource(content) : undefined;
  if (pdf) return <iframe class="cloud-pdf-preview" src={pdf} title={`PDF 预览：${file.name}`} />;
  if (office) return <OfficeView name={file.name} preview={office} />;
  return <UnavailablePanel file={file} cloudActions={cloudActions} />;
}

function text(value: string | null | undefined): string {
  return value ?? '';
}

function History({ history }: { history: readonly CloudCommitView[] }) {
  return (
    <section class="cloud-history" aria-labelledby="cloud-history-heading">
      <h4 id="cloud-history-heading">云端版本</h4>
      {history.length === 0 ? (
        <p>暂无版本记录</p>
      ) : (
        <ol>
          {history.map((commit) => (
            <li key={commit.sha}>
              <span class="cloud-history-marker" aria-hidden="true" />
              <div>
                <strong>{text(commit.message)}</strong>
                <small>
                  {text(commit.authorName)} · {formatShortDateTime(commit.authoredAt)} · {text(commit.shortSha)}
                </small>
              </div>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

export function FilePreview({
  file,
  cloud,
  cloudActions,
}: { file: CloudFileView } & Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  return (
    <article class="cloud-file">
      <div class="cloud-file-heading">
        <div>
          <h3>{file.name}</h3>
          <p>
            {formatFileSize(file.size)} · {text(file.sha).slice(0, 7)}
          </p>
        </div>
        <button
          type="button"
          class="icon-button"
          title="在 GitHub 打开"
          aria-label={`在 GitHub 打开 ${file.name}`}
          onClick={() => void cloudActions.openCloudFileOnGitHub()}
        >
          <ExternalIcon />
        </button>
      </div>
      <div class="cloud-file-content">
        <Content file={file} cloud={cloud} cloudActions={cloudActions} />
      </div>
      <History history={file.history} />
    </article>
  );
}
