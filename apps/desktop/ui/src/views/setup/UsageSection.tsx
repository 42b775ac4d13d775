// The setup card's usage step: cloud only or synced local folders, joining or importing, the
// two folders with their confirmations, and the save button.

import type { Kestravon } from '../../app/app';
import { moveWithinGroup } from '../keys';
import type { FolderCandidate } from '../../types';
import { PathText } from '../PathText';

function FolderField({
  kind,
  title,
  note,
  chooseText,
  joinWarning,
  confirmText,
  emptyText,
  setup,
  usageActions,
}: {
  kind: 'shared_files' | 'knowledge_base';
  title: string;
  note: string;
  chooseText: string;
  joinWarning: string;
  confirmText: string;
  emptyText: string;
} & Pick<Kestravon, 'setup' | 'usageActions'>) {
  const folder: FolderCandidate | undefined =
    kind === 'shared_files' ? setup.sharedFolder.value : setup.knowledgeFolder.value;
  const allowed =
    kind === 'shared_files' ? setup.allowExistingSharedFiles.value : setup.allowExistingKnowledgeFiles.value;
  const picking = setup.folderPickerKind.value;
  const label = picking === kind ? '正在打开选择器…' : (folder?.path ?? chooseText);
  return (
    <div class="field folder-field">
      <span class="folder-field-title">{title}</span>
      <small>{note}</small>
      <button
        type="button"
        class="folder-picker"
        disabled={picking !== undefined}
        // The path's parts are boxes of their own, which would part it in the read name.
        aria-label={folder && picking !== kind ? `${folder.path} 选择` : undefined}
        onClick={() => void usageActions.chooseFolder(kind)}
      >
        <span aria-hidden="true">⌁</span>
        {folder && picking !== kind ? (
          <PathText class="path" path={folder.path} focusable={false} />
        ) : (
          <span class="path">{label}</span>
        )}
        <span class="folder-picker-action">选择</span>
      </button>
      {folder &&
        (folder.empty ? (
          <p class="safe-note">{emptyText}</p>
        ) : setup.joinMode.value === 'join' ? (
          <p class="directory-warning" role="alert">
            {joinWarning}
          </p>
        ) : (
          <label class="existing-confirmation">
            <input
              type="checkbox"
              checked={allowed}
              onChange={(event) => {
                usageActions.allowExistingFiles(kind, event.currentTarget.checked);
              }}
            />
            <span>{confirmText}</span>
          </label>
        ))}
    </div>
  );
}

export function UsageSection({
  setup,
  repositoryActions,
  usageActions,
}: Pick<Kestravon, 'setup' | 'repositoryActions' | 'usageActions'>) {
  const selected = repositoryActions.selectedRepository.value;
  const local = setup.localDirectorySync.value;
  const publicRepository = selected?.installationId === 0;
  const small = local
    ? '选择两个本地目录后，Kestravon 才会进行上传、下载和版本记录。'
    : publicRepository
      ? '这个公开仓库未经安装授权，只读取云端目录、文件内容和版本；不会启用本地同步。'
      : '只读取已授权仓库的目录、文件内容和版本，不选择、下载或修改本地目录。';
  const completing = setup.completingSetup.value;
  const saveText = completing
    ? local
      ? '正在检查两端内容…'
      : '正在读取云端信息…'
    : local
      ? '保存同步盘设置'
      : '添加并查看云端';
  const joinMode = setup.joinMode.value;
  return (
    <section class="setup-section setup-intent">
      <div class="section-title">
        <h2>如何使用这个项目？</h2>
        <p>{small}</p>
      </div>
      <div class="setup-intent-options" role="radiogroup" onKeyDown={(event) => moveWithinGroup(event, '[role="radio"]')} aria-label="文件使用方式">
        <button
          type="button"
          role="radio"
          aria-checked={!local}
          tabIndex={!local ? 0 : -1}
          class={!local ? 'active' : undefined}
          onClick={() => usageActions.chooseUsage(false)}
        >
          仅查看云端
        </button>
        <button
          type="button"
          role="radio"
          aria-checked={local}
          tabIndex={local ? 0 : -1}
          class={local ? 'active' : undefined}
          disabled={publicRepository}
          onClick={() => usageActions.chooseUsage(true)}
        >
          关联本地目录
        </button>
      </div>
      {!local ? (
        <div class="remote-only-note" role="note">
          <span aria-hidden="true">☁</span>
          <div>
            <strong>不会关联或创建本地同步目录</strong>
            <p>
              添加后直接进入“云端文件”。预览内容来自 GitHub；Kestravon
              不会自动上传、下载、生成提交或改写仓库文件。
            </p>
          </div>
        </div>
      ) : (
        <>
          <div class="code-repository-mapping-note" role="note">
            <span aria-hidden="true">↳</span>
            <div>
              <strong>纯代码仓库的现有代码保持原样</strong>
              <p>
                Kestravon 不会移动或改写仓库根目录中的代码。下面选择的两个本地目录会分别同步到{' '}
                <code>project-files/</code> 和 <code>project-knowledge/</code>
                ；加入已有项目时，远端已有内容只会下载到你选择的空目录。
              </p>
            </div>
          </div>
          <div class="join-mode">
            <strong>这台 Mac 如何接入？</strong>
            <p>新成员默认从 GitHub 下载，避免把旧目录误判为项目变更。</p>
            <div class="setup-intent-options" role="radiogroup" onKeyDown={(event) => moveWithinGroup(event, '[role="radio"]')} aria-label="项目接入方式">
              <button
                type="button"
                role="radio"
                aria-checked={joinMode === 'join'}
          tabIndex={(joinMode === 'join') ? 0 : -1}
                class={joinMode === 'join' ? 'active' : undefined}
                onClick={() => usageActions.chooseJoinMode('join')}
              >
                加入已有项目
              </button>
              <button
                type="button"
                role="radio"
                aria-checked={joinMode === 'import'}
          tabIndex={(joinMode === 'import') ? 0 : -1}
                class={joinMode === 'import' ? 'active' : undefined}
                onClick={() => usageActions.chooseJoinMode('import')}
              >
                创建或导入
              </button>
            </div>
          </div>
          <FolderField
            kind="shared_files"
            title="项目资料"
            note="原始材料与交付成果 · 双向同步"
            chooseText="选择项目资料目录"
            joinWarning="加入已有项目必须使用空目录。这个目录不会被修改，请重新选择。"
            confirmText="确认导入此目录。保存前仍会检查 GitHub；两端都有内容时不会保存。"
            emptyText="✓ 空文件夹，可以安全开始"
            setup={setup}
            usageActions={usageActions}
          />
          <FolderField
            kind="knowledge_base"
            title="项目知识"
            note="Wiki、Markdown 或 Obsidian 项目目录 · 双向同步"
            chooseText="选择项目知识目录"
            joinWarning="加入已有项目必须使用空目录。原有 Vault 不会被修改，请重新选择。"
            confirmText="确认导入此项目知识。保存前仍会检查 GitHub；两端都有内容时不会保存。"
            emptyText="✓ 空目录，可以安全开始"
            setup={setup}
            usageActions={usageActions}
          />
          <p class="fine-print">
            同步可见文档与附件；<code>.obsidian</code>、浏览器 Profile 等隐藏配置和运行数据不会上传。
          </p>
        </>
      )}
      <button
        type="button"
        class="primary wide"
        disabled={usageActions.saveDisabled.value}
        onClick={() => void usageActions.completeSetup()}
      >
        {saveText}
      </button>
    </section>
  );
}
