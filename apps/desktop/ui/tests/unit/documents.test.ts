import { describe, expect, test } from 'vitest';
import {
  fixedReadmeSummary,
  readmeMentionsOldLayout,
  readmeStartingText,
  readmeSummary,
  saveReadmeFailureText,
} from '../../src/lib/documents';
import { gitHubWebFromBase, type GitHubWeb } from '../../src/lib/github';
import { normalizeOfficePreview, officeBounds } from '../../src/lib/office';
import { buildReadmeUpdatePrompt, quotePromptValue } from '../../src/lib/prompts';
import type { ProjectDocumentsView } from '../../src/repositoryTypes';

function documents(readme: string): ProjectDocumentsView {
  const absent = (name: string) => ({ name, content: '', exists: false });
  return {
    projectName: 'plans',
    readme: { name: 'README.md', content: readme, exists: readme !== '' },
    agents: absent('AGENTS.md'),
    project: absent('PROJECT.yaml'),
    contextIndex: absent('CONTEXT_INDEX.md'),
  };
}

describe('readmeMentionsOldLayout', () => {
  test.each([
    ['uses Code-Context folders', true],
    ['项目的代码上下文', true],
    ['三类目录说明', true],
    ['project-files and project-knowledge', false],
    ['', false],
  ])('%j', (text, old) => {
    expect(readmeMentionsOldLayout(text)).toBe(old);
  });
});

describe('readmeSummary', () => {
  test.each([
    ['the first text line after a heading and a comment', '# Plans\n<!-- kestravon-project-readme:v1 -->\n\nThe **annual** plan.\nMore.', 'The annual plan.'],
    ['a line of marks only is passed over', '# T\n**\n> quoted line', 'quoted line'],
    ['CR LF lines', '# T\r\n\r\nFirst line\r\n', 'First line'],
    ['a line of 150 characters is cut to 117 and "…"', `# T\n${'长'.repeat(150)}`, `${'长'.repeat(117)}…`],
    ['a line of exactly 120 characters stays', 'x'.repeat(120), 'x'.repeat(120)],
    ['121 characters are cut', 'x'.repeat(121), `${'x'.repeat(117)}…`],
    ['only headings and comments give the fixed sentence', '# T\n## U\n<!-- c -->', fixedReadmeSummary],
    ['an old-layout readme gives the fixed sentence', '# T\nOur 三类目录 are described here.', fixedReadmeSummary],
    ['an empty readme gives the fixed sentence', '', fixedReadmeSummary],
  ])('%s', (_name, readme, summary) => {
    expect(readmeSummary(documents(readme))).toBe(summary);
  });
  test('no documents give the fixed sentence', () => {
    expect(readmeSummary(undefined)).toBe(fixedReadmeSummary);
  });
});

test('the editor of an empty readme starts with the project name and a prompt line', () => {
  expect(readmeStartingText('plans')).toBe('# plans\n\n请在这里说明项目背景、目标和使用方式。\n');
});

test.each([
  ['sync_in_progress', '正在同步文件，请完成后再保存项目说明。'],
  ['project_document_empty', '项目说明不能为空。'],
  ['project_document_invalid', '无法保存项目说明，请稍后重试。'],
  ['project_document_unsafe', '无法保存项目说明，请稍后重试。'],
  ['workspace_not_configured', '无法保存项目说明，请稍后重试。'],
])('saveReadmeFailureText %s', (code, text) => {
  expect(saveReadmeFailureText(code)).toBe(text);
});

describe('normalizeOfficePreview', () => {
  test.each([
    ['no content', undefined],
    ['', undefined],
    ['not json', undefined],
    ['null', undefined],
    ['{"format":"keynote","sections":[]}', undefined],
    ['{"format":"word","sections":{}}', undefined],
  ])('%j gives nothing', (content, preview) => {
    expect(normalizeOfficePreview(content === 'no content' ? undefined : content)).toBe(preview);
  });

  test('fields are read as text with their defaults; truncated only when exactly true', () => {
    const content = JSON.stringify({
      format: 'excel',
      sections: [{ title: 7, rows: [['a', null, 3, true], 'not a row'] }, { rows: 'x' }, null],
      truncated: 'true',
    });
    expect(normalizeOfficePreview(content)).toEqual({
      format: 'excel',
      sections: [
        { title: '7', rows: [['a', '', '3', 'true'], []] },
        { title: '内容', rows: [] },
        { title: '内容', rows: [] },
      ],
      truncated: false,
    });
    expect(normalizeOfficePreview('{"format":"word","sections":[],"truncated":true}')?.truncated).toBe(true);
  });

  test('every bound cuts its input', () => {
    const longRow = Array.from({ length: 70 }, (_, i) => `c${i}`);
    const rows = Array.from({ length: 520 }, () => longRow);
    const sections = Array.from({ length: 105 }, (_, i) => ({ title: i === 0 ? 't'.repeat(250) : `s${i}`, rows: i === 0 ? rows : [['x'.repeat(25_000)]] }));
    const preview = normalizeOfficePreview(JSON.stringify({ format: 'powerpoint', sections }));
    expect(preview?.sections).toHaveLength(officeBounds.sections);
    expect(preview?.sections[0].title).toHaveLength(officeBounds.titleLength);
    expect(preview?.sections[0].rows).toHaveLength(officeBounds.rows);
    expect(preview?.sections[0].rows[0]).toHaveLength(officeBounds.cells);
    expect(preview?.sections[1].rows[0][0]).toHaveLength(officeBounds.cellLength);
    expect(preview?.truncated).toBe(false);
  });
});

describe('buildReadmeUpdatePrompt', () => {
  const web = gitHubWebFromBase('https://github.com/') as GitHubWeb;
  test('names the repository and the local readme of the workspace', () => {
    const prompt = buildReadmeUpdatePrompt(web, ' team/plans ', ' 0b4c-11 ');
    const lines = prompt.split('\n');
    expect(lines).toHaveLength(17);
    expect(lines[0]).toBe(
      '请在当前 Mac 上直接更新 Kestravon 项目 team/plans 的本地 README.md 项目说明。不要只给修改建议，也不要另行克隆仓库或直接编辑 GitHub 网页。',
    );
    expect(lines[2]).toBe('本地目标文件："~/Library/Application Support/Kestravon/workspaces/0b4c-11/repo/README.md"');
    expect(lines[3]).toBe('本地项目上下文目录："~/Library/Application Support/Kestravon/workspaces/0b4c-11/repo"');
    expect(lines[4]).toBe('对应仓库（仅用于核对身份）：team/plans');
    expect(lines[16]).toBe('10. 如果四份文档之间存在冲突、信息不足或目标文件正被其他进程修改，先列出问题，不要自行猜测。');
  });
  test.each(['', '../other', 'a/b', 'x'.repeat(129), 'id with space'])('workspace id %j is refused', (id) => {
    expect(() => buildReadmeUpdatePrompt(web, 'team/plans', id)).toThrow('workspace_reference_invalid');
  });
  test('a full name that is not a repository reference gives no prompt', () => {
    expect(buildReadmeUpdatePrompt(web, 'team/plans/extra', 'abc')).toBe('');
    expect(buildReadmeUpdatePrompt(web, 'team/pl"ans', 'abc')).toBe('');
  });
  test('quotePromptValue trims and writes a JSON string literal', () => {
    expect(quotePromptValue('  a "b" \\ c  ')).toBe('"a \\"b\\" \\\\ c"');
  });
});
