import { afterAll, beforeAll, expect, test } from 'vitest';
import { journeySuite } from './world';
const withWorld = journeySuite({ beforeAll, afterAll });
test('page through fake', async () => {
  await withWorld([{ id: 1, full_name: 'octo/plans', private: true }], async (world) => {
    const d = await world.device('a');
    await d.page.getByRole('heading', { name: '连接第一个项目' }).waitFor();
    expect(d.errors.filter(e => !e.includes('unscripted'))).toEqual([]);
    d.errors.length = 0;
    console.log(d.driver.output.slice(0, 5));
  });
}, 60000);
