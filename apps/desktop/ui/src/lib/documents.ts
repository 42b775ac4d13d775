// Rules of the project documents panel that need no page: the readme's summary line, the
// old-layout check, the editor's starting text and the save failure text.

import type { ProjectDocumentsView } from '../repositoryTypes';
import { containsAny, fragmentsOf } from './errorText';
import { plainMarkdownText } from './markdown';

const oldLayoutMarks = ['code-context', '代码上下文', '三类目录'];

export const fixedReadmeSummary = '集中管理项目资料、项目知识、工作规则与关联源导航。';

/** The readme still describes the former three-folder layout. */
export function readmeMentionsOldLayout(readme: string | null | undefined): boolean {
  const text = (readme ?? '').toLowerCase();
  return oldLayoutMarks.some((mark) => text.includes(mark));
}

/** The first text line of the readme as plain text, cut to 118 characters; the fixed
 *  sentence for an old-layout readme or one without such a line. */
export function readmeSummary(documents: ProjectDocumentsView | undefined): string {
  const readme = documents?.readme?.content ?? '';
  if (!documents || readmeMentionsOldLayout(readme)) return fixedReadmeSummary;
  for (const raw of readme.split('\n')) {
    const line = (raw.endsWith('\r') ? raw.slice(0, -1) : raw).trim();
    if (line === '' || line.startsWith('#') || line.startsWith('<!--')) continue;
    const text = plainMarkdownText(line);
    if (text === '') continue;
    return text.length > 120 ? `${text.slice(0, 117)}…` : text;
  }
  return fixedReadmeSummary;
}

/** What the editor holds for a project whose readme is empty. */
export function readmeStartingText(projectName: string): string {
  return `# ${projectName}\n\n请在这里说明项目背景、目标和使用方式。\n`;
}

export function saveReadmeFailureText(failureText: string): string {
  if (containsAny(failureText, fragmentsOf(['save_project_readme'], 'sync_in_progress'))) {
    return '正在同步文件，请完成后再保存项目说明。';
  }
  if (containsAny(failureText, fragmentsOf(['save_project_readme'], 'project_document_empty'))) {
    return '项目说明不能为空。';
  }
  return '无法保存项目说明，请稍后重试。';
}
