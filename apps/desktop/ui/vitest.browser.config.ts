import { defineConfig } from 'vitest/config';

// Each file starts one headless chromium; two files at a time keep a two-core machine busy
// without starving the browsers. A scenario takes a few seconds alone, but several times that
// while the rest of the suite shares the machine: the limits are for a scenario that hangs.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 90000,
    hookTimeout: 90000,
    maxWorkers: 2,
    fileParallelism: true,
  },
});
