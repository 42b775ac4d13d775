import { describe, expect, test } from 'vitest';
import { ruleArticles, wholeBinarySize } from '../../src/lib/automationRules';

describe('automatic rules', () => {
  test.each([
    [10 * 1024 ** 2, '10 MiB'],
    [5 * 1024 ** 3, '5 GiB'],
    [1024 ** 3, '1 GiB'],
    [1536 * 1024 ** 2, '1536 MiB'],
    [3 * 1024, '3 KiB'],
    [1000, '1000 B'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(wholeBinarySize(bytes)).toBe(text);
  });

  test('the sentences that name limits state the backend\'s', () => {
    const sentences = new Map(ruleArticles.flatMap((article) => article.items));
    expect(sentences.get('大文件')).toBe(
      '10 MiB 及以上的文件自动走 Git LFS；超过 GitHub 5 GiB 上限时停止同步并提示。',
    );
    expect(sentences.get('上限')).toBe('每次最多解析 12 个文件、展示 24 处证据，其余部分保留覆盖范围说明。');
  });
});
