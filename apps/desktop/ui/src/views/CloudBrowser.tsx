// The cloud browser section and its toggle in the dashboard header.

import { Fragment } from 'preact';
import { useMemo } from 'preact/hooks';
import type { Kestravon, PageSlice } from '../app/app';
import { cloudBreadcrumbs, cloudEntryLabel, cloudTreeSubtitle } from '../lib/cloud';
import { formatFileSize } from '../lib/text';
import type { CloudEntryView } from '../repositoryTypes';
import type { SetupMappingView } from '../types';
import { FilePreview } from './FilePreview';
import { type PartReader, StreamedParts } from './StreamedParts';
import { CloseIcon, CloudIcon, FileIcon, FolderIcon, RefreshIcon } from './Icons';

/** The header's toggle; the dashboard places it in its action area. */
export function CloudBrowserButton({ cloud, cloudActions }: Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  const open = cloud.cloudBrowserOpen.value;
  return (
    <button
      type="button"
      class={open ? 'icon-button cloud-browser-button active' : 'icon-button cloud-browser-button'}
      disabled={cloud.cloudTreeLoading.value}
      aria-controls="cloud-browser"
      aria-expanded={open}
      aria-label={open ? '收起云端文件' : '浏览云端文件'}
      title={open ? '收起云端文件' : '浏览 GitHub 云端文件'}
      onClick={() => cloudActions.toggleCloudBrowser()}
    >
      <CloudIcon />
    </button>
  );
}

function EntryButton({
  entry,
  mappings,
  selected,
  position,
  count,
  cloudActions,
}: {
  entry: CloudEntryView;
  mappings: readonly SetupMappingView[];
  selected: boolean;
  /** The entry's place in the folder, from 1, and the folder's entries: a long folder is drawn
   *  as several lists, and these tell where in the whole one entry stands. */
  position: number;
  count: number;
} & Pick<Kestravon, 'cloudActions'>) {
  const folder = entry.kind === 'folder';
  const label = cloudEntryLabel(entry, mappings);
  const detail = label !== entry.name ? entry.name : folder ? '' : formatFileSize(entry.size);
  return (
    <li aria-posinset={position} aria-setsize={count}>
      <button
        type="button"
        class={selected ? 'selected' : undefined}
        aria-label={`${folder ? '文件夹' : '文件'} ${label}`}
        title={entry.path}
        onClick={() => void cloudActions.selectCloudEntry(entry)}
      >
        <span class={folder ? 'cloud-entry-icon folder' : 'cloud-entry-icon'}>{folder ? <FolderIcon size={16} /> : <FileIcon />}</span>
        <span class="cloud-entry-copy">
          <strong>{label}</strong>
          {detail && <small>{detail}</small>}
        </span>
        {folder && (
          <span class="cloud-chevron" aria-hidden="true">
            ›
          </span>
        )}
      </button>
    </li>
  );
}

/** How many entries of a folder one list holds: a long folder is drawn a list at a time. */
const entriesPerPart = 100;

function entryParts(entries: readonly CloudEntryView[]): PartReader<CloudEntryView> {
  let at = 0;
  return {
    next() {
      const part = entries.slice(at, at + entriesPerPart);
      at += part.length;
      return part;
    },
    get done() {
      return at >= entries.length;
    },
    get share() {
      return entries.length === 0 ? 1 : at / entries.length;
    },
  };
}

const noMappings: readonly SetupMappingView[] = [];

function FileList({ page, cloud, cloudActions }: PageSlice<'setupStatus'> & Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  const mappings = page.setupStatus.value?.mappings ?? noMappings;
  const entries = cloud.listedEntries.value;
  const positions = useMemo(() => new Map(entries.map((entry, index) => [entry, index])), [entries]);
  const chosen = cloud.selectedCloudPath.value;
  let body;
  if (cloud.cloudTreeLoading.value && !cloud.cloudTree.value) {
    body = (
      <div class="cloud-loading">
        <span class="spinner" aria-hidden="true" />
        <span>正在读取云端目录…</span>
      </div>
    );
  } else if (entries.length === 0) {
    body = <p class="cloud-empty">这个目录暂无文件</p>;
  } else {
    body = (
      <StreamedParts<CloudEntryView>
        source={entries}
        start={() => entryParts(entries)}
        draw={(part, spacer, element) =>
          spacer === undefined ? (
            <ul ref={element}>
              {part.map((entry) => (
                <EntryButton
                  key={entry.path}
                  entry={entry}
                  mappings={mappings}
                  selected={entry.path === chosen}
                  position={(positions.get(entry) ?? 0) + 1}
                  count={entries.length}
                  cloudActions={cloudActions}
                />
              ))}
            </ul>
          ) : (
            <div class="cloud-list-spacer" ref={element} aria-hidden="true" style={{ height: `${spacer}px` }} />
          )
        }
        inputs={[mappings, chosen]}
        spacerFor={(element) => element.getBoundingClientRect().height || undefined}
        drawEnd={(_, element) => <div class="cloud-list-more" ref={element} aria-hidden="true" />}
      />
    );
  }
  return (
    <nav class="cloud-file-list" aria-label="云端文件列表">
      {body}
    </nav>
  );
}

function PreviewArea({ cloud, cloudActions }: Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  const file = cloud.cloudFile.value;
  let body;
  if (cloud.cloudFileLoading.value) {
    body = (
      <div class="cloud-loading">
        <span class="spinner" aria-hidden="true" />
        <span>正在读取云端版本…</span>
      </div>
    );
  } else if (file) {
    body = <FilePreview file={file} cloud={cloud} cloudActions={cloudActions} />;
  } else {
    body = (
      <div class="cloud-preview-empty">
        <span class="cloud-empty-icon" aria-hidden="true">
          ☁
        </span>
        <strong>选择一个云端文件</strong>
        <p>这里显示 GitHub 上的只读版本和最近修改记录。</p>
      </div>
    );
  }
  return (
    <div class="cloud-preview" role="region" aria-label="云端文件预览">
      {body}
    </div>
  );
}

/** The section, shown only while the browser is open. */
export function CloudBrowser({
  page,
  cloud,
  cloudActions,
}: PageSlice<'setupStatus'> & Pick<Kestravon, 'cloud' | 'cloudActions'>) {
  if (!cloud.cloudBrowserOpen.value) return null;
  const tree = cloud.cloudTree.value;
  const folder = cloud.cloudFolderPath.value;
  const crumbs = cloudBreadcrumbs(folder, page.setupStatus.value?.mappings ?? []);
  const loading = cloud.cloudTreeLoading.value;
  return (
    <section id="cloud-browser" class="cloud-browser" aria-labelledby="cloud-browser-heading">
      <div class="cloud-browser-toolbar">
        <div class="cloud-browser-title">
          <span class="cloud-title-icon">
            <CloudIcon size={18} />
          </span>
          <div>
            <h2 id="cloud-browser-heading">云端文件</h2>
            <p>{cloudTreeSubtitle(tree)}</p>
          </div>
        </div>
        <nav class="cloud-breadcrumbs" aria-label="云端路径">
          {crumbs.map((crumb, index) => (
            <Fragment key={crumb.path}>
              {index > 0 && (
                <span class="cloud-breadcrumb-separator" aria-hidden="true">
                  /
                </span>
              )}
              <button
                type="button"
                aria-current={crumb.path === folder ? 'location' : undefined}
                onClick={() => cloudActions.openCloudFolder(crumb.path)}
              >
                {crumb.label}
              </button>
            </Fragment>
          ))}
        </nav>
        <div class="cloud-toolbar-actions">
          <button
            type="button"
            class="icon-button"
            aria-label="刷新云端目录"
            title="刷新云端目录"
            disabled={loading}
            onClick={() => void cloudActions.loadCloudTree()}
          >
            <RefreshIcon rotating={loading} />
          </button>
          <button
            type="button"
            class="icon-button"
            aria-label="关闭云端文件"
            title="关闭"
            onClick={() => cloudActions.closeCloudBrowser()}
          >
            <CloseIcon size={16} />
          </button>
        </div>
      </div>
      {cloud.cloudErrorText.value && (
        <p class="cloud-error" role="alert">
          {cloud.cloudErrorText.value}
        </p>
      )}
      <div class="cloud-browser-body">
        <FileList page={page} cloud={cloud} cloudActions={cloudActions} />
        <PreviewArea cloud={cloud} cloudActions={cloudActions} />
      </div>
    </section>
  );
}
