import type { Kestravon, PageSlice } from '../app/app';
import type { Environment } from '../app/environment';
import { exampleRepositoryAddress } from '../lib/github';
import { linkedSourceKindLabel } from '../lib/labels';
import type { LinkedSourceView } from '../types';
import { BranchIcon, LinkIcon, OpenIcon, PencilIcon, TrashIcon } from './Icons';
import { PathText } from './PathText';

const kindOptions: readonly [string, string][] = [
  ['git_repository', 'Git 仓库'],
  ['feishu_document', '飞书文档'],
  ['website', '网站'],
  ['local_directory', '本地目录'],
  ['other', '其他'],
];

// Of the environment the editor needs only the GitHub web base, for its example address.
type SourceEditorProps = Pick<Kestravon, 'linkedSources' | 'linkedSourceActions'> & { env: Pick<Environment, 'web'> };

function SourceRow({
  source,
  linkedSourceActions,
}: { source: LinkedSourceView } & Pick<Kestravon, 'linkedSourceActions'>) {
  const line = source.role || source.url || '本机参考目录';
  const lineTitle = source.url ? source.url : source.localRoot ? '仅本机可用' : undefined;
  return (
    <li class="linked-source-row">
      <span class="linked-source-icon" aria-hidden="true">
        {source.kind === 'git_repository' ? <BranchIcon /> : <LinkIcon />}
      </span>
      <span class="linked-source-copy">
        <span>
          <strong>{source.name}</strong>
          <small>{linkedSourceKindLabel(source.kind)}</small>
          {source.localRoot && <small class="local-binding">本机已绑定</small>}
        </span>
        <span class="linked-source-line" title={lineTitle}>
          {line}
        </span>
      </span>
      <span class="linked-source-actions">
        <button
          type="button"
          class="icon-button"
          aria-label={`打开关联源 ${source.name}`}
          title={source.localRoot ? '打开本机绑定' : '打开链接'}
          onClick={() => void linkedSourceActions.openLinkedSource(source)}
        >
          <OpenIcon />
        </button>
        <button
          type="button"
          class="icon-button"
          aria-label={`编辑关联源 ${source.name}`}
          title="编辑"
          onClick={() => linkedSourceActions.editLinkedSource(source)}
        >
          <PencilIcon />
        </button>
        <button
          type="button"
          class="icon-button destructive-icon"
          aria-label={`移除关联源 ${source.name}`}
          title="移除关联，不删除原内容"
          onClick={() => void linkedSourceActions.removeLinkedSource(source)}
        >
          <TrashIcon />
        </button>
      </span>
    </li>
  );
}

function SourceEditor({ env, linkedSources: editor, linkedSourceActions }: SourceEditorProps) {
  const saving = editor.saving.value;
  const folder = editor.folder.value;
  return (
    <form
      class="linked-source-editor"
      aria-label={editor.editingSourceId.value !== undefined ? '编辑关联源' : '添加关联源'}
      onSubmit={(event) => {
        event.preventDefault();
        void linkedSourceActions.saveLinkedSource();
      }}
    >
      <label class="field">
        <span>类型</span>
        <select
          value={editor.kind.value}
          onChange={(event) => {
            linkedSourceActions.editField('kind', event.currentTarget.value);
          }}
        >
          {kindOptions.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </label>
      <label class="field">
        <span>名称</span>
        <input
          type="text"
          maxLength={120}
          placeholder="例如：order-service"
          value={editor.name.value}
          onInput={(event) => {
            linkedSourceActions.editField('name', event.currentTarget.value);
          }}
        />
      </label>
      <label class="field linked-source-url-field">
        <span>
          网页地址 <small>云端 Agent 使用</small>
        </span>
        <input
          type="url"
          spellcheck={false}
          placeholder={exampleRepositoryAddress(env.web)}
          value={editor.url.value}
          onInput={(event) => {
            linkedSourceActions.editField('url', event.currentTarget.value);
          }}
        />
      </label>
      <label class="field linked-source-role-field">
        <span>
          用途 <small>可选</small>
        </span>
        <input
          type="text"
          maxLength={240}
          placeholder="例如：后端服务与架构文档"
          value={editor.role.value}
          onInput={(event) => {
            linkedSourceActions.editField('role', event.currentTarget.value);
          }}
        />
      </label>
      <div class="linked-folder-binding">
        <span>
          <strong>本机绑定</strong>
          <small>只保存在这台设备，不写入 GitHub</small>
        </span>
        <button type="button" class="secondary small-button" onClick={() => void linkedSourceActions.chooseSourceFolder()}>
          {folder ? '更换目录' : '选择目录'}
        </button>
        {folder && (
          <PathText class="linked-folder-path" path={folder.path} />
        )}
      </div>
      <div class="linked-source-editor-actions">
        <p class="fine-print">至少填写网页地址或选择一个本机目录。建议 Git 仓库同时提供两者，让本地和云端 Agent 都能定位。</p>
        <button type="button" class="secondary" disabled={saving} onClick={() => linkedSourceActions.cancelEditor()}>
          取消
        </button>
        <button type="submit" class="primary" disabled={linkedSourceActions.saveDisabled.value}>
          {saving ? '保存中…' : '保存关联源'}
        </button>
      </div>
    </form>
  );
}

export function LinkedSources({
  page,
  env,
  linkedSources: editor,
  linkedSourceActions,
}: PageSlice<'setupStatus'> & SourceEditorProps) {
  const sources = page.setupStatus.value?.linkedSources ?? [];
  const open = editor.editorOpen.value;
  return (
    <section class="linked-sources" aria-labelledby="linked-sources-heading">
      <div class="linked-sources-heading">
        <div>
          <h2 id="linked-sources-heading">关联源</h2>
          <p>代码仓库、飞书、设计稿和其他系统保留在原位置；这里只维护可供人和 Agent 使用的导航。</p>
        </div>
        <button
          type="button"
          class="secondary small-button"
          disabled={open}
          onClick={() => linkedSourceActions.openNewSourceEditor()}
        >
          ＋ 添加
        </button>
      </div>
      {sources.length > 0 && (
        <ul class="linked-source-list">
          {sources.map((source) => (
            <SourceRow key={source.id} source={source} linkedSourceActions={linkedSourceActions} />
          ))}
        </ul>
      )}
      {sources.length === 0 && !open && (
        <button type="button" class="linked-source-empty" onClick={() => linkedSourceActions.openNewSourceEditor()}>
          <strong>添加第一个关联源</strong>
          <small>例如 Git 仓库、飞书群公告、Figma 或本地参考目录</small>
        </button>
      )}
      {open && <SourceEditor env={env} linkedSources={editor} linkedSourceActions={linkedSourceActions} />}
      {editor.linkedSourceErrorText.value && (
        <p class="error linked-source-error" role="alert">
          {editor.linkedSourceErrorText.value}
        </p>
      )}
    </section>
  );
}
