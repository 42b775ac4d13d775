import { describe, expect, test } from 'vitest';
import {
  cloudBreadcrumbs,
  cloudEntryLabel,
  cloudFailureText,
  cloudTreeSubtitle,
  entriesByParent,
  parentCloudPath,
  resolveMarkdownImage,
  safeImageSource,
  safePdfSource,
} from '../../src/lib/cloud';
import type { CloudEntryView } from '../../src/repositoryTypes';

const mappings = [
  { kind: 'shared_files' as const, remotePrefix: 'project-files' },
  { kind: 'knowledge_base' as const, remotePrefix: 'project-knowledge' },
];

function file(path: string): CloudEntryView {
  return { path, name: path.slice(path.lastIndexOf('/') + 1), kind: 'file', size: 10, sha: `sha-${path}` };
}
function folder(path: string): CloudEntryView {
  return { path, name: path.slice(path.lastIndexOf('/') + 1), kind: 'folder', size: null, sha: `sha-${path}` };
}

test('the subtitle names the branch and short commit, the branch alone without a commit', () => {
  expect(cloudTreeSubtitle({ branch: 'main', revision: 'a1b2c3d4e5f6' })).toBe('main · a1b2c3d');
  expect(cloudTreeSubtitle({ branch: 'main', revision: null })).toBe('main');
  expect(cloudTreeSubtitle(undefined)).toBe('GitHub main 分支');
});

test('parentCloudPath', () => {
  expect(parentCloudPath('README.md')).toBe('');
  expect(parentCloudPath('a/b/c.md')).toBe('a/b');
});

test('entriesByParent keeps the listing order within each folder', () => {
  const entries = [folder('B'), folder('a'), folder('a/x'), file('Z.md'), file('a.md'), file('a/x/1.md'), file('a/b.md')];
  const folders = entriesByParent(entries);
  expect(folders.get('')?.map((e) => e.path)).toEqual(['B', 'a', 'Z.md', 'a.md']);
  expect(folders.get('a')?.map((e) => e.path)).toEqual(['a/x', 'a/b.md']);
  expect(folders.get('a/x')?.map((e) => e.path)).toEqual(['a/x/1.md']);
  expect(folders.get('B')).toBeUndefined();
});

test('mapped top folders show their mapping label in entries and breadcrumbs; deeper ones their names', () => {
  expect(cloudEntryLabel(folder('project-files'), mappings)).toBe('项目资料');
  expect(cloudEntryLabel(folder('project-knowledge'), mappings)).toBe('项目知识');
  expect(cloudEntryLabel(folder('other'), mappings)).toBe('other');
  // A file named like a mapped folder keeps its name.
  expect(cloudEntryLabel(file('project-files'), mappings)).toBe('project-files');
  expect(cloudBreadcrumbs('project-files/plans/2026', mappings)).toEqual([
    { path: '', label: '云端' },
    { path: 'project-files', label: '项目资料' },
    { path: 'project-files/plans', label: 'plans' },
    { path: 'project-files/plans/2026', label: '2026' },
  ]);
  expect(cloudBreadcrumbs('')).toEqual([{ path: '', label: '云端' }]);
  expect(cloudBreadcrumbs('project-files')).toEqual([
    { path: '', label: '云端' },
    { path: 'project-files', label: 'project-files' },
  ]);
});

describe('resolveMarkdownImage', () => {
  const entries = [
    folder('project-files'),
    file('project-files/notes/plan.md'),
    file('project-files/notes/beside.png'),
    file('project-files/notes/img/deep.png'),
    file('project-files/assets/logo.png'),
    file('project-files/other/unique.png'),
    file('project-files/a/twice.png'),
    file('project-files/b/twice.png'),
    file('project-knowledge/unique.png'),
    file('project-knowledge/only-there.png'),
    file('root.md'),
    file('root.png'),
    file('lonely/far.png'),
  ];
  const fromPlan = { entries, selectedPath: 'project-files/notes/plan.md', mappings };
  test.each<[string, string, string | undefined]>([
    ['beside the file', 'beside.png', 'project-files/notes/beside.png'],
    ['beside, with a leading "./"', './beside.png', 'project-files/notes/beside.png'],
    ['a relative folder beside the file', 'img/deep.png', 'project-files/notes/img/deep.png'],
    ['the mapping\'s assets folder', 'logo.png', 'project-files/assets/logo.png'],
    ['assets by the last segment of a longer reference', 'somewhere/else/logo.png', 'project-files/assets/logo.png'],
    ['a unique name within the mapping', 'unique.png', 'project-files/other/unique.png'],
    ['a name found twice within the mapping', 'twice.png', undefined],
    ['a name only outside the mapping', 'only-there.png', undefined],
    ['no such file', 'missing.png', undefined],
    ['"../" is not followed', '../assets/logo.png', 'project-files/assets/logo.png'],
  ])('%s', (_name, reference, path) => {
    expect(resolveMarkdownImage(reference, fromPlan)?.path).toBe(path);
  });

  test('a file outside every mapping searches the whole listing for a unique name', () => {
    const fromRoot = { entries, selectedPath: 'root.md', mappings };
    expect(resolveMarkdownImage('root.png', fromRoot)?.path).toBe('root.png');
    expect(resolveMarkdownImage('far.png', fromRoot)?.path).toBe('lonely/far.png');
    expect(resolveMarkdownImage('unique.png', fromRoot)).toBeUndefined();
  });

  test('only file entries are answers', () => {
    expect(resolveMarkdownImage('img', fromPlan)).toBeUndefined();
  });
});

describe('image and frame sources', () => {
  test.each([
    ['data:image/png;base64,iVBORw0KGgo=', true],
    ['data:image/jpeg;base64,/9j/4A==', true],
    ['data:image/gif;base64,R0lGODlh', true],
    ['data:image/webp;base64,UklGRg==', true],
    ['data:image/svg+xml;base64,PHN2Zz4=', false],
    ['data:image/png,raw', false],
    ['DATA:image/png;base64,iVBO', false],
    ['https://example.com/x.png', false],
    ['javascript:alert(1)', false],
    ['', false],
  ])('image %j', (content, allowed) => {
    expect(safeImageSource(content)).toBe(allowed ? content : undefined);
  });
  test.each([
    ['data:application/pdf;base64,JVBERi0=', true],
    ['data:text/html;base64,PHNjcmlwdD4=', false],
    ['data:application/pdf,%PDF-', false],
    ['https://example.com/a.pdf', false],
  ])('frame %j', (content, allowed) => {
    expect(safePdfSource(content)).toBe(allowed ? content : undefined);
  });
  test('absent content gives nothing', () => {
    expect(safeImageSource(null)).toBeUndefined();
    expect(safePdfSource(undefined)).toBeUndefined();
  });
});

describe('cloudFailureText', () => {
  const network = '暂时无法读取 GitHub 云端文件，请检查网络后重试。';
  test.each([
    ['cloud_reauthorization_required', 'GitHub 授权已失效。重新连接后即可继续浏览，已有文件不会改变。', true],
    ['credential_missing', 'GitHub 授权已失效。重新连接后即可继续浏览，已有文件不会改变。', true],
    ['cloud_file_not_found', '这个云端文件已被移动或删除，请刷新目录。', false],
    ['cloud_tree_too_large', '这个仓库的文件数量超出当前云端浏览范围，可暂时在 GitHub 查看。', false],
    ['cloud_preview_too_large', '文件可以在云端看到，但内容超过应用内预览上限。', false],
    ['cloud_path_invalid', 'GitHub 返回了无法安全显示的文件信息，本次已停止读取。', false],
    ['cloud_invalid_response', 'GitHub 返回了无法安全显示的文件信息，本次已停止读取。', false],
    ['cloud_unavailable', network, false],
    ['github_connection_failed', 'GitHub 授权已失效。重新连接后即可继续浏览，已有文件不会改变。', true],
    [
      'cloud_network_too_slow',
      '网络太慢，文件未能在时限内从 GitHub 下载完，本次未显示。文件本身没有问题；请在网络更稳定时重试，或在 GitHub 查看。',
      false,
    ],
    ['github_provider_unavailable', network, false],
    ['workspace_not_configured', network, false],
    ['Error: cloud_tree_missing', network, false],
  ])('%s', (failure, text, reauthorization) => {
    expect(cloudFailureText(failure)).toEqual({ text, reauthorizationNeeded: reauthorization });
  });
});
