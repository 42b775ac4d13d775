// Rules of the repository browser that need no page: folders and their labels, breadcrumbs,
// where a markdown image lives, which content may become an image or a frame source, and
// the text of a failed read.

import type { CloudEntryView, CloudTreeView } from '../repositoryTypes';
import type { SetupMappingView } from '../types';
import { containsAny, fragmentsOf, fragmentsOfAnyCode } from './errorText';
import { mappingKindLabel } from './labels';

type Mapping = Pick<SetupMappingView, 'kind' | 'remotePrefix'>;

/** The part of a repository path before its last "/"; empty at the root. */
export function parentCloudPath(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

/** The entries of a listing by parent folder, each folder's entries in listing order. */
export function entriesByParent(entries: readonly CloudEntryView[]): Map<string, CloudEntryView[]> {
  const folders = new Map<string, CloudEntryView[]>();
  for (const entry of entries) {
    const parent = parentCloudPath(entry.path);
    const listed = folders.get(parent);
    if (listed) listed.push(entry);
    else folders.set(parent, [entry]);
  }
  return folders;
}

/** A mapped top folder shows its mapping's label; every other folder its name. */
export function cloudFolderLabel(path: string, name: string, mappings: readonly Mapping[] = []): string {
  const mapping = mappings.find((candidate) => candidate.remotePrefix === path);
  return mapping ? mappingKindLabel(mapping.kind) || name : name;
}

export function cloudEntryLabel(entry: CloudEntryView, mappings: readonly Mapping[] = []): string {
  return entry.kind === 'folder' ? cloudFolderLabel(entry.path, entry.name, mappings) : entry.name;
}

/** The line under the browser's heading: the listing's branch and short commit, only the
 *  branch for a repository without a commit, and the default branch while nothing is held. */
export function cloudTreeSubtitle(tree: Pick<CloudTreeView, 'branch' | 'revision'> | undefined): string {
  if (!tree) return 'GitHub main 分支';
  return tree.revision ? `${tree.branch} · ${tree.revision.slice(0, 7)}` : tree.branch;
}

export interface Breadcrumb {
  path: string;
  label: string;
}

export function cloudBreadcrumbs(folderPath: string, mappings: readonly Mapping[] = []): Breadcrumb[] {
  const crumbs: Breadcrumb[] = [{ path: '', label: '云端' }];
  const segments = folderPath.split('/').filter((segment) => segment !== '');
  segments.forEach((segment, index) => {
    const path = segments.slice(0, index + 1).join('/');
    crumbs.push({ path, label: cloudFolderLabel(path, segment, mappings) });
  });
  return crumbs;
}

export interface ImageResolution {
  /** The listing's entries. */
  entries: readonly CloudEntryView[];
  /** Repository path of the markdown file the reference was read from. */
  selectedPath: string;
  mappings?: readonly Mapping[];
}

/** The file entry a markdown image reference names: beside the file, else in the mapping's
 *  "assets" folder, else the one file of that name (within the mapping's folder when the
 *  file lies in one). "../" is not followed. */
export function resolveMarkdownImage(reference: string, where: ImageResolution): CloudEntryView | undefined {
  const files = where.entries.filter((entry) => entry.kind === 'file');
  const relative = reference.startsWith('./') ? reference.slice(2) : reference;
  const parent = parentCloudPath(where.selectedPath);
  const beside = parent ? `${parent}/${relative}` : relative;
  const besideFile = files.find((entry) => entry.path === beside);
  if (besideFile) return besideFile;

  const name = relative.slice(relative.lastIndexOf('/') + 1);
  const mapping = (where.mappings ?? []).find(
    (candidate) =>
      candidate.remotePrefix === where.selectedPath ||
      where.selectedPath.startsWith(`${candidate.remotePrefix}/`),
  );
  if (mapping) {
    const asset = files.find((entry) => entry.path === `${mapping.remotePrefix}/assets/${name}`);
    if (asset) return asset;
  }
  const named = files.filter(
    (entry) => entry.name === name && (!mapping || entry.path.startsWith(`${mapping.remotePrefix}/`)),
  );
  return named.length === 1 ? named[0] : undefined;
}

const imageDataPrefixes = [
  'data:image/png;base64,',
  'data:image/jpeg;base64,',
  'data:image/gif;base64,',
  'data:image/webp;base64,',
] as const;

const pdfDataPrefix = 'data:application/pdf;base64,';

/** Content that may be an image's source: a data address of one of the four image types;
 *  anything else gives nothing, so no other address is ever loaded. */
export function safeImageSource(content: string | null | undefined): string | undefined {
  if (typeof content !== 'string') return undefined;
  return imageDataPrefixes.some((prefix) => content.startsWith(prefix)) ? content : undefined;
}

/** Content that may be a frame's source: a PDF data address only. */
export function safePdfSource(content: string | null | undefined): string | undefined {
  if (typeof content !== 'string') return undefined;
  return content.startsWith(pdfDataPrefix) ? content : undefined;
}

export interface CloudFailure {
  text: string;
  reauthorizationNeeded: boolean;
}

/** The commands of the cloud browser, whose failures the cloud texts read. */
const cloudCommands = ['cloud_tree', 'cloud_file', 'open_cloud_file'] as const;

export function cloudFailureText(failureText: string): CloudFailure {
  // "github_connection_failed" is also a stored sign-in GitHub no longer takes (a spent refresh
  // token): only signing in again mends it, as on the sync status page.
  if (
    containsAny(
      failureText,
      fragmentsOfAnyCode('reauthorization_required', 'credential_missing', 'github_connection_failed'),
    )
  ) {
    return {
      text: 'GitHub 授权已失效。重新连接后即可继续浏览，已有文件不会改变。',
      reauthorizationNeeded: true,
    };
  }
  const rows: readonly [readonly string[], string][] = [
    [fragmentsOf(cloudCommands, 'cloud_file_not_found'), '这个云端文件已被移动或删除，请刷新目录。'],
    [fragmentsOf(cloudCommands, 'cloud_tree_too_large'), '这个仓库的文件数量超出当前云端浏览范围，可暂时在 GitHub 查看。'],
    [fragmentsOf(cloudCommands, 'cloud_preview_too_large'), '文件可以在云端看到，但内容超过应用内预览上限。'],
    [
      fragmentsOf(cloudCommands, 'cloud_network_too_slow'),
      '网络太慢，文件未能在时限内从 GitHub 下载完，本次未显示。文件本身没有问题；请在网络更稳定时重试，或在 GitHub 查看。',
    ],
    [fragmentsOf(cloudCommands, 'cloud_path_invalid', 'cloud_invalid_response'), 'GitHub 返回了无法安全显示的文件信息，本次已停止读取。'],
  ];
  const row = rows.find(([fragments]) => containsAny(failureText, fragments));
  return { text: row ? row[1] : '暂时无法读取 GitHub 云端文件，请检查网络后重试。', reauthorizationNeeded: false };
}
