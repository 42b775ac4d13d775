import { defineConfig } from 'vitest/config';

import { scaled } from './tests/timeScale';

// Each file starts one headless chromium; two files at a time keep a two-core machine busy
// without starving the browsers. A scenario takes a few seconds alone, but several times that
// while the rest of the suite shares the machine: the limits are for a scenario that hangs, and
// stretch with the time scale.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: scaled(90000),
    hookTimeout: scaled(90000),
    maxWorkers: 2,
    fileParallelism: true,
  },
});
