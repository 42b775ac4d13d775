// The dashboard's automatic rules: what the sync, the review and the records do, in the
// article order the panel shows. The sizes and counts are the backend's own limits.

import { backendLimits } from '../../generated/backendLimits';

/** A size that is a whole number of GiB or MiB, in the larger such unit ("5 GiB", "10 MiB"). */
export function wholeBinarySize(bytes: number): string {
  for (const [unit, size] of [
    ['GiB', 1024 ** 3],
    ['MiB', 1024 ** 2],
    ['KiB', 1024],
  ] as const) {
    if (bytes >= size && bytes % size === 0) return `${bytes / size} ${unit}`;
  }
  return `${bytes} B`;
}

export interface RuleArticle {
  number: string;
  title: string;
  /** Each rule's label and its sentence. */
  items: readonly [string, string][];
}

export const ruleArticles: readonly RuleArticle[] = [
  {
    number: '01',
    title: '同步保护',
    items: [
      ['冲突', '两端同时修改时立即暂停，不会自动合并或覆盖任何一端。'],
      ['删除', '本地删除不会自动上传，GitHub 上的文件继续保留，并提醒你确认。'],
      ['非文本', 'Office、PDF、图片等非文本项目文件以带分钟时间戳的新版本上传，本地文件名不变，旧版本默认保留。'],
      [
        '大文件',
        `${wholeBinarySize(backendLimits.lfsThresholdBytes)} 及以上的文件自动走 Git LFS；超过 GitHub ${wholeBinarySize(backendLimits.largestFileBytes)} 上限时停止同步并提示。`,
      ],
      ['关联源', '代码、飞书和设计稿留在各自系统中，只同步导航，不复制也不回写内容。'],
    ],
  },
  {
    number: '02',
    title: '内容审阅',
    items: [
      ['内容级', 'Markdown、文本、CSV 和 TSV 按内容审阅；项目知识中可解析的文档同样生成结构化证据。'],
      ['元数据', '项目资料中的 Office、PDF、图片等非文本文件只记录路径、类型、大小和版本。'],
      [
        '上限',
        `每次最多解析 ${backendLimits.reviewedFilesPerSync} 个文件、展示 ${backendLimits.evidencePerSync} 处证据，其余部分保留覆盖范围说明。`,
      ],
      ['降级', '解析器缺失或失败时改用元数据审阅，不会阻塞同步。'],
    ],
  },
  {
    number: '03',
    title: '商业与知识',
    items: [
      ['分类', '合同法务、定价财务、客户交付、产品规划、公司治理、知识产权、人事薪酬、市场品牌、安全合规。'],
      ['候选', '定价、合同、案例、决策、路线图、制度、标准和白皮书等长期材料会被建议沉淀为项目知识。'],
      ['排除', '工作日志、任务、目标、README、AGENTS、收件箱、临时文件、运行日志、技能和未完成的文稿不会成为候选。'],
      ['边界', '只提出建议，从不自动改写项目知识。'],
    ],
  },
  {
    number: '04',
    title: '隐私与记录',
    items: [
      ['本地', '证据审阅器不联网，只接受本机进程的输入，也不调用任何 AI 服务。'],
      ['敏感', '身份、账号、凭据、薪酬等严格敏感内容隐藏修改前后的值，并提醒核对可见范围。'],
      ['版本', '每次有效同步都生成一个带业务含义变更说明的 Git 版本。'],
      ['可追溯', '记录文件位置、修改前后、业务分类、风险和审阅覆盖范围。'],
    ],
  },
];
