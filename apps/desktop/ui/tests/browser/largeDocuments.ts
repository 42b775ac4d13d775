// Documents near the preview's cap that the long-preview scenarios and the bench share.

/** About 1,000,000 bytes of markdown: sections of a heading, paragraphs, a list and a table. */
export function largeMarkdown(): string {
  const parts: string[] = [];
  let section = 0;
  let length = 0;
  while (length < 1_000_000 - 2_000) {
    section += 1;
    const added = [
      `## 第 ${section} 节 项目进度`,
      '',
      `这是第 ${section} 节的说明，记录了本阶段的目标、负责人和交付物，供团队成员核对。`,
      '',
      '- 目标：完成需求整理',
      '- 负责人：Mia',
      '',
      '| 项目 | 状态 |',
      '|---|---|',
      `| 条目 ${section} | 进行中 |`,
      '',
    ];
    parts.push(...added);
    length += added.reduce((sum, line) => sum + Buffer.byteLength(line) + 1, 0);
  }
  parts.push('## 文档结尾', '', '最后一段。');
  return parts.join('\n');
}

/** About 1,000,000 bytes of plain text: numbered lines of a log. */
export function largeText(): string {
  const lines: string[] = [];
  let length = 0;
  for (let line = 1; length < 1_000_000 - 200; line += 1) {
    const text = `2026-01-05 09:${String(line % 60).padStart(2, '0')} 第 ${line} 行：同步了 项目资料/报告/第${line}节.md，共 ${line * 7} 字节`;
    lines.push(text);
    length += Buffer.byteLength(text) + 1;
  }
  return lines.join('\n');
}
