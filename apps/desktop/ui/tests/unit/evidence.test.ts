import { describe, expect, test } from 'vitest';
import {
  activityKindLabel,
  activitySummaryText,
  activityTimeText,
  activityTitle,
  evidenceCopyText,
  evidenceOperationLabel,
  evidenceValueText,
  fileFormatLabel,
  generatorBadge,
  groupEvidenceByFile,
} from '../../src/lib/evidence';
import type { ChangeEvidence } from '../../src/types';

function item(fields: Partial<ChangeEvidence> & { path: string }): ChangeEvidence {
  return { mappingId: 'm1', area: '项目资料', operation: 'modified', origin: 'local', ...fields };
}

describe('evidenceValueText', () => {
  test.each([
    ['bytes', 'metadata', '1023 B', '1023 B'],
    ['a small size', 'metadata', '1.5 KiB', '1.5 KB'],
    ['ten kibibytes and more lose the decimal', 'metadata', '12.3 KiB', '12 KB'],
    ['the largest kibibyte form', 'metadata', '1024.0 KiB', '1.0 MB'],
    ['mebibytes', 'metadata', '2.0 MiB', '2.0 MB'],
    ['beyond a gibibyte', 'metadata', '1536.0 MiB', '1.50 GiB'],
    ['a redaction mark', 'metadata', '[敏感内容已隐藏]', '[敏感内容已隐藏]'],
    ['a document text that reads like a size', 'markdown', '1.5 KiB', '1.5 KiB'],
    ['no parser named', undefined, '1.5 KiB', '1.5 KiB'],
  ])('%s', (_, parser, value, text) => {
    expect(evidenceValueText({ parser }, value)).toBe(text);
  });

  test('an absent value is empty; the conflict review words metadata sizes the same way', () => {
    expect(evidenceValueText({ parser: 'metadata' }, null)).toBe('');
    expect(evidenceCopyText(item({ path: 'a.pdf', parser: 'metadata', before: '1.5 KiB', after: '2.0 MiB' }))).toBe('1.5 KB → 2.0 MB');
  });
});

describe('evidenceCopyText', () => {
  test.each([
    ['both values', { before: 'a  \n b', after: 'c' }, 'a b → c'],
    ['only the new value', { after: '新条款' }, '新增：新条款'],
    ['only the old value', { before: '旧条款', after: '  ' }, '删除：旧条款'],
    ['a move without values', { operation: 'renamed', previousPath: 'a/old.md' }, '由 a/old.md 移至当前路径'],
    ['a move without its old path', { operation: 'renamed' }, '文件内容或属性发生变化'],
    ['neither value', {}, '文件内容或属性发生变化'],
    ['a redacted item, whatever its values', { redacted: true, before: '[敏感内容已隐藏]', after: 'x' }, '涉及敏感内容，具体差异已隐藏'],
  ])('%s', (_, fields, text) => {
    expect(evidenceCopyText(item({ path: 'f.md', ...fields }))).toBe(text);
  });

  test('a value of 200 characters is cut to 119 and "…"', () => {
    const long = '字'.repeat(200);
    expect(evidenceCopyText(item({ path: 'f.md', before: long }))).toBe(`删除：${'字'.repeat(119)}…`);
  });
});

describe('groupEvidenceByFile', () => {
  test('no record, or a record without evidence, gives no groups', () => {
    expect(groupEvidenceByFile(undefined)).toEqual([]);
    expect(groupEvidenceByFile({ evidence: [] })).toEqual([]);
    expect(groupEvidenceByFile({})).toEqual([]);
  });

  test('a local "modified" and a GitHub "added" item of one file make one two-sided group', () => {
    const [group, ...rest] = groupEvidenceByFile({
      evidence: [
        item({ path: 'project-files/报价/单价.xlsx', location: ' Sheet1!B4 ', before: '120', after: '135' }),
        item({ path: 'project-files/报价/单价.xlsx', operation: 'added', origin: 'github', location: '' }),
      ],
    });
    expect(rest).toEqual([]);
    expect(group).toEqual({
      id: 'm1:project-files/报价/单价.xlsx',
      mappingId: 'm1',
      area: '项目资料',
      path: 'project-files/报价/单价.xlsx',
      fileName: '单价.xlsx',
      parentPath: 'project-files/报价',
      operation: 'modified',
      origin: 'both',
      operationLabel: '两端修改',
      evidenceCount: 2,
      redacted: false,
      summary: '一个位置有 2 处可核对变化，Kestravon 尚未自动选边。',
      previewSources: ['local', 'github'],
      details: [
        { id: 'm1:project-files/报价/单价.xlsx:0', location: 'Sheet1!B4', copy: '120 → 135', redacted: false },
        { id: 'm1:project-files/报价/单价.xlsx:1', location: '文件级变化', copy: '文件内容或属性发生变化', redacted: false },
      ],
    });
  });

  test('the higher-ranked operation wins and equal origins stay one-sided', () => {
    const [group] = groupEvidenceByFile({
      evidence: [item({ path: 'a.md', operation: 'deleted' }), item({ path: 'a.md', operation: 'conflicted' })],
    });
    expect([group.operation, group.origin, group.operationLabel]).toEqual(['conflicted', 'local', '本地两端修改']);
    expect(group.summary).toBe('本地与 GitHub 都修改了这个文件，需要人工选择保留内容。');
  });

  test('an item without an origin makes an "unknown" group with the base label alone', () => {
    const [group] = groupEvidenceByFile({ evidence: [item({ path: 'notes/a.md', origin: undefined })] });
    expect(group.origin).toBe('unknown');
    expect(group.operationLabel).toBe('修改');
    expect(group.summary).toBe('一个位置有 1 处可核对变化，Kestravon 尚未自动选边。');
    expect(group.previewSources).toEqual(['local', 'github']);
  });

  test('a later item without an origin makes a known origin "both"', () => {
    const [group] = groupEvidenceByFile({
      evidence: [item({ path: 'a.md', origin: 'github' }), item({ path: 'a.md', origin: null })],
    });
    expect(group.origin).toBe('both');
  });

  test.each([
    ['added', 'local', '本地新增', '本地新增了这个文件，另一端尚未包含。', ['local']],
    ['added', 'github', 'GitHub 新增', 'GitHub新增了这个文件，另一端尚未包含。', ['github']],
    ['deleted', 'local', '本地删除待确认', '本地已删除这个文件，另一端内容仍被安全保留。', ['github']],
    ['deleted', 'github', 'GitHub 删除待确认', 'GitHub已删除这个文件，另一端内容仍被安全保留。', ['local']],
    ['renamed', 'github', 'GitHub 移动', 'GitHub调整了文件路径，另一端尚未跟随移动。', ['local', 'github']],
    ['modified', 'github', 'GitHub 修改', 'GitHub有 1 处可核对变化，Kestravon 尚未自动选边。', ['local', 'github']],
    ['conflicted', 'github', 'GitHub 两端修改', '本地与 GitHub 都修改了这个文件，需要人工选择保留内容。', ['local', 'github']],
    ['added', 'unknown', '新增', '一个位置新增了这个文件，另一端尚未包含。', ['local', 'github']],
    ['deleted', 'both', '两端删除待确认', '一个位置已删除这个文件，另一端内容仍被安全保留。', ['local', 'github']],
    ['conflicted', 'both', '两端修改', '本地与 GitHub 都修改了这个文件，需要人工选择保留内容。', ['local', 'github']],
  ])('%s from %s', (operation, origin, label, summary, sources) => {
    const [group] = groupEvidenceByFile({ evidence: [item({ path: 'd/f.txt', operation, origin })] });
    expect([group.operationLabel, group.summary, group.previewSources]).toEqual([label, summary, sources]);
  });

  test('the same path in two mappings gives two groups', () => {
    const groups = groupEvidenceByFile({
      evidence: [item({ path: 'README.md' }), item({ path: 'README.md', mappingId: 'm2', area: '项目知识' })],
    });
    expect(groups.map((group) => group.id)).toEqual(['m1:README.md', 'm2:README.md']);
  });

  test('file name and parent path skip empty segments; a path of slashes is its own name', () => {
    const groups = groupEvidenceByFile({ evidence: [item({ path: '/a//b/c.md/' }), item({ path: '//' })] });
    expect(groups.map((group) => [group.fileName, group.parentPath])).toEqual([
      ['//', ''],
      ['c.md', 'a/b'],
    ]);
  });

  test('a redacted detail marks its group', () => {
    const [group] = groupEvidenceByFile({
      evidence: [item({ path: 'pay.xlsx' }), item({ path: 'pay.xlsx', redacted: true, before: 'x', after: 'y' })],
    });
    expect(group.redacted).toBe(true);
    expect(group.details.map((detail) => [detail.redacted, detail.copy])).toEqual([
      [false, '文件内容或属性发生变化'],
      [true, '涉及敏感内容，具体差异已隐藏'],
    ]);
  });

  test('groups sort by operation rank, then by path in zh-CN collation, stably', () => {
    const groups = groupEvidenceByFile({
      evidence: [
        item({ path: 'z-deleted.md', operation: 'deleted' }),
        item({ path: 'b.md', operation: 'added' }),
        item({ path: 'a.md', operation: 'added' }),
        item({ path: '报价.xlsx', operation: 'modified' }),
        item({ path: 'Zeta.md', operation: 'renamed' }),
        item({ path: 'alpha.md', operation: 'renamed' }),
        item({ path: 'same.md', operation: 'conflicted', mappingId: 'm2' }),
        item({ path: 'same.md', operation: 'conflicted', mappingId: 'm1' }),
      ],
    });
    expect(groups.map((group) => group.id)).toEqual([
      'm2:same.md',
      'm1:same.md',
      'm1:报价.xlsx',
      'm1:alpha.md',
      'm1:Zeta.md',
      'm1:a.md',
      'm1:b.md',
      'm1:z-deleted.md',
    ]);
  });
});

describe('record texts and labels', () => {
  test('title and summary fall back by kind', () => {
    expect(activityTitle({ title: '', kind: 'made_up' })).toBe('同步状态已更新');
    expect(activityTitle({ title: '', kind: 'incoming_staged' })).toBe('GitHub 有新变化，等待安全导入');
    expect(activityTitle({ title: '自己的标题', kind: 'sync_checked' })).toBe('自己的标题');
    expect(activitySummaryText({ summary: '', kind: 'sync_checked' })).toBe('本地目录与 GitHub 当前一致。');
    expect(activitySummaryText({ summary: '', kind: 'sync_completed' })).toBe('本次变化已记录在 Git 历史中。');
    expect(activitySummaryText({ summary: '改了两处', kind: 'sync_checked' })).toBe('改了两处');
  });

  test.each([
    ['sync_started', '开始检查文件变化'],
    ['sync_completed', '文件已安全同步'],
    ['sync_checked', '已检查，没有新变化'],
    ['restore_requested', '已请求恢复历史版本'],
    ['repository_renamed', 'GitHub 仓库已改名或转移'],
  ])('kind %s', (kind, label) => {
    expect(activityKindLabel(kind)).toBe(label);
  });

  test('a time of 0, none or an invalid one reads "刚刚"', () => {
    expect(activityTimeText({ occurredAt: 0 })).toBe('刚刚');
    expect(activityTimeText({ occurredAt: Number.NaN })).toBe('刚刚');
    expect(activityTimeText({} as { occurredAt: number })).toBe('刚刚');
    expect(activityTimeText({ occurredAt: 8.64e15 + 1 })).toBe('刚刚');
    expect(activityTimeText({ occurredAt: Date.UTC(2026, 2, 5, 4, 7) })).toBe('3/5 04:07');
  });

  test.each([
    ['knowledge_map', '知识图谱'],
    ['xls', '旧版 Excel'],
    ['extensionless', '无扩展名'],
    ['unknown', '未知格式'],
    [undefined, '未知格式'],
    [null, '未知格式'],
    ['stl', '文件'],
  ])('file format %s', (format, label) => {
    expect(fileFormatLabel(format)).toBe(label);
  });

  test('operation labels of the evidence list and generator badges', () => {
    expect(['added', 'modified', 'deleted', 'conflicted', 'renamed'].map(evidenceOperationLabel)).toEqual([
      '新增',
      '修改',
      '移除',
      '待核对',
      '移动',
    ]);
    expect([generatorBadge('rules_v2'), generatorBadge('rules_v1'), generatorBadge('system')]).toEqual([
      '本地证据审阅',
      '自动审阅',
      '',
    ]);
  });
});
