// The project information section: the readme's summary, the documents panel with its four
// tabs and the readme editor.

import { useLayoutEffect, useMemo, useRef } from 'preact/hooks';
import type { Kestravon, PageSlice } from '../app/app';
import { readmeMentionsOldLayout, readmeSummary } from '../lib/documents';
import { parseMarkdownBlocks } from '../lib/markdown';
import type { DocumentTab } from '../repositoryTypes';
import { ChevronUpIcon, DocumentIcon, EditIcon, EyeIcon } from './Icons';
import { moveWithinGroup } from './keys';
import { MarkdownBlocks } from './Markdown';

export const readmeEditorLimit = 131_072;

const tabs: readonly { tab: DocumentTab; name: string; badge: string }[] = [
  { tab: 'readme', name: 'README', badge: '团队' },
  { tab: 'agents', name: 'AGENTS', badge: 'Rules' },
  { tab: 'project', name: 'PROJECT', badge: 'Rules' },
  { tab: 'contextIndex', name: 'INDEX', badge: 'Rules' },
];

function useOldLayout(documents: Kestravon['documents']): boolean {
  return readmeMentionsOldLayout(documents.projectDocuments.value?.readme?.content);
}

/** Where the focus goes back to once the editor closes: the button of the same place as the
 *  one that opened it (that one is drawn anew), else the section's edit button. */
function editorReturnTarget(opener: Element | null): HTMLElement | null {
  if (opener instanceof HTMLElement && opener.isConnected && !(opener as HTMLButtonElement).disabled) return opener;
  const place = ['.project-readme-actions', '.project-document-migration'].find((selector) => opener?.closest(selector));
  const again = place ? document.querySelector<HTMLElement>(`${place} button:last-child`) : null;
  return again ?? document.querySelector<HTMLElement>('.project-information-actions button[aria-label="维护项目说明"]');
}

type EditorOpener = { current: Element | null };

function ReadmeEditor({ documents, documentActions }: Pick<Kestravon, 'documents' | 'documentActions'>) {
  const saving = documents.readmeSaving.value;
  const draft = documents.readmeDraft.value;
  const area = useRef<HTMLTextAreaElement>(null);
  // The editor takes the focus; the panel gives it back (useEditorReturn).
  useLayoutEffect(() => {
    area.current?.focus();
  }, []);
  return (
    <div class="project-document-editor">
      <label for="project-readme-editor">README.md</label>
      <textarea
        id="project-readme-editor"
        spellcheck={false}
        maxLength={readmeEditorLimit}
        aria-describedby="project-readme-help"
        value={draft}
        ref={area}
        onKeyDown={(event) => {
          if (event.key !== 'Escape' || saving) return;
          event.preventDefault();
          documentActions.cancelReadmeEdit();
        }}
        onInput={(event) => {
          documentActions.typeReadme((event.currentTarget as HTMLTextAreaElement).value);
        }}
      />
      <div class="editor-footer">
        <p id="project-readme-help">支持 Markdown。保存到本机后，由下一次同步生成 GitHub 版本。</p>
        <div class="button-row">
          <button type="button" class="secondary" disabled={saving} onClick={() => documentActions.cancelReadmeEdit()}>
            取消
          </button>
          <button
            type="button"
            class="primary"
            disabled={draft.trim() === '' || saving}
            onClick={() => void documentActions.saveReadme()}
          >
            {saving ? '保存中…' : '保存'}
          </button>
        </div>
      </div>
    </div>
  );
}

/** Once the editor of the panel closes with the focus in it (saved, cancelled, Escape), the
 *  focus goes back to where the editor was opened from. Run by the panel, which draws the
 *  buttons it goes back to. */
function useEditorReturn(editing: boolean, opener: EditorOpener) {
  const wasEditing = useRef(editing);
  useLayoutEffect(() => {
    const closed = wasEditing.current && !editing;
    wasEditing.current = editing;
    if (!closed) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    editorReturnTarget(opener.current)?.focus();
    opener.current = null;
  }, [editing]);
}

function DocumentBody({
  page,
  documents,
  documentActions,
}: PageSlice<'readmeEditing'> & Pick<Kestravon, 'documents' | 'documentActions'>) {
  const tab = documents.selectedDocumentTab.value;
  const current = documents.projectDocuments.value?.[tab];
  const content = current?.content ?? '';
  const blocks = useMemo(() => parseMarkdownBlocks(content), [content]);
  if (page.readmeEditing.value) {
    return <ReadmeEditor documents={documents} documentActions={documentActions} />;
  }
  if (current?.exists) {
    return (
      <div class="markdown-preview" role="region" aria-label={`${current.name} 预览`}>
        {tab === 'project' ? (
          <pre class="project-yaml">
            <code>{content}</code>
          </pre>
        ) : (
          <MarkdownBlocks blocks={blocks} />
        )}
      </div>
    );
  }
  return (
    <div class="project-document-empty">
      <strong>{`${current?.name || '项目资料'} 尚未生成`}</strong>
      {tab === 'readme' ? (
        <>
          <p>可以直接创建项目说明。</p>
          <button type="button" class="primary" onClick={() => documentActions.startReadmeEdit()}>
            创建 README
          </button>
        </>
      ) : (
        <p>完成首次同步后，Kestravon 会生成项目规则与机读索引。</p>
      )}
    </div>
  );
}

/** The agent instruction copy and the manual edit, offered twice in the panel. */
function ReadmeActions({
  className,
  copyLabel,
  documents,
  documentActions,
}: { className: string; copyLabel: string } & Pick<Kestravon, 'documents' | 'documentActions'>) {
  const copied = documents.readmeAgentCopied.value;
  return (
    <div class={className}>
      <button
        type="button"
        class={copied ? 'secondary small-button copied' : 'secondary small-button'}
        onClick={() => void documentActions.copyReadmeAgentPrompt()}
      >
        {copied ? '✓ 已复制' : copyLabel}
      </button>
      <button type="button" class="secondary small-button" onClick={() => documentActions.startReadmeEdit()}>
        手动编辑
      </button>
    </div>
  );
}

function DocumentsPanel({
  opener,
  page,
  documents,
  documentActions,
}: { opener: EditorOpener } & PageSlice<'readmeEditing' | 'projectNoticeText'> &
  Pick<Kestravon, 'documents' | 'documentActions'>) {
  const oldLayout = useOldLayout(documents);
  const editing = page.readmeEditing.value;
  const tab = documents.selectedDocumentTab.value;
  useEditorReturn(editing, opener);
  return (
    <div class="project-document-panel">
      <div class="project-document-ownership" role="group" aria-label="项目文档维护方式">
        <div>
          <strong>README</strong>
          <span class="document-state">团队维护</span>
          <p>可手动编辑；本机 Agent 会修改 Kestravon 的本地 README，再由 Kestravon 同步。</p>
        </div>
        <div>
          <strong>AGENTS · PROJECT · INDEX</strong>
          <span class="document-state managed">Rules 自动维护</span>
          <p>Kestravon 根据目录映射与关联源生成，只读且不消耗 AI Token。</p>
        </div>
      </div>
      {oldLayout && (
        <div class="project-document-migration" role="status">
          <div>
            <strong>README 包含旧版目录说明</strong>
            <p>Rules 只检查是否过期，不会改写团队内容。</p>
          </div>
          <ReadmeActions
            className="button-row"
            copyLabel="复制本机 Agent 更新指令"
            documents={documents}
            documentActions={documentActions}
          />
        </div>
      )}
      <div class="project-document-toolbar">
        <div
          class="document-tabs"
          role="tablist"
          aria-label="项目资料文档"
          onKeyDown={(event) => moveWithinGroup(event, '[role="tab"]')}
        >
          {tabs.map((entry) => {
            const selected = entry.tab === tab;
            return (
              <button
                key={entry.tab}
                type="button"
                role="tab"
                aria-selected={selected}
                tabIndex={selected ? 0 : -1}
                class={selected ? 'active' : undefined}
                disabled={editing}
                onClick={() => documentActions.selectDocumentTab(entry.tab)}
              >
                {entry.name}
                <span>{entry.badge}</span>
              </button>
            );
          })}
        </div>
        {tab === 'readme' && !editing && !oldLayout && (
          <ReadmeActions
            className="project-readme-actions"
            copyLabel="交给 Agent"
            documents={documents}
            documentActions={documentActions}
          />
        )}
      </div>
      <DocumentBody page={page} documents={documents} documentActions={documentActions} />
      {page.projectNoticeText.value && (
        <p class="project-document-notice" role="status">
          {page.projectNoticeText.value}
        </p>
      )}
      {documents.documentErrorText.value && (
        <p class="error project-document-error" role="alert">
          {documents.documentErrorText.value}
        </p>
      )}
    </div>
  );
}

/** The section, shown for projects that synchronise local folders. */
export function ProjectInformation({
  page,
  documents,
  documentActions,
}: PageSlice<'remoteOnly' | 'readmeEditing' | 'projectNoticeText'> &
  Pick<Kestravon, 'documents' | 'documentActions'>) {
  const oldLayout = useOldLayout(documents);
  // The control the focus was on before the editor opened: the opening button itself is
  // disabled or drawn away by the opening.
  const opener = useRef<Element | null>(null);
  if (page.remoteOnly.value) return null;
  const open = documents.documentsPanelOpen.value;
  const loading = documents.projectDocumentsLoading.value;
  const buttonsDisabled = !documents.projectDocuments.value || loading || page.readmeEditing.value;
  return (
    <section
      class={open ? 'project-information expanded' : 'project-information'}
      aria-labelledby="project-information-heading"
      onFocusIn={(event) => {
        if (!page.readmeEditing.value) opener.current = event.target as Element;
      }}
    >
      <div class="project-information-summary">
        <span class="project-document-icon">
          <DocumentIcon size={20} />
        </span>
        <div class="project-information-copy">
          <div class="project-information-title">
            <h2 id="project-information-heading">项目信息</h2>
            <span class="document-state">README</span>
            <span class="document-state managed">AGENTS</span>
            <span class="document-state managed">PROJECT</span>
            <span class="document-state managed">INDEX</span>
            {oldLayout && <span class="document-state warning">说明待更新</span>}
          </div>
          <p>{loading ? '正在读取项目资料…' : readmeSummary(documents.projectDocuments.value)}</p>
        </div>
        <div class="project-information-actions">
          <button
            type="button"
            class="icon-button"
            aria-label={open ? '收起项目资料' : '预览项目资料'}
            title={open ? '收起' : '预览 README 与 AGENTS'}
            aria-expanded={open}
            disabled={buttonsDisabled}
            onClick={() => documentActions.togglePanel()}
          >
            {open ? <ChevronUpIcon /> : <EyeIcon />}
          </button>
          <button
            type="button"
            class="icon-button"
            aria-label="维护项目说明"
            title="编辑 README 项目说明"
            disabled={buttonsDisabled}
            onClick={() => documentActions.startReadmeEdit()}
          >
            <EditIcon />
          </button>
        </div>
      </div>
      {open ? (
        <DocumentsPanel opener={opener} page={page} documents={documents} documentActions={documentActions} />
      ) : (
        documents.documentErrorText.value && (
          <p class="error project-document-inline-error" role="alert">
            {documents.documentErrorText.value}
          </p>
        )
      )}
    </section>
  );
}
