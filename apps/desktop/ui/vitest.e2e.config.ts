import { defineConfig } from 'vitest/config';

import { scaled } from './tests/timeScale';

// The journeys on the real backend: each test starts fakehub, keyrings, drivers and pages of
// its own, and the drivers sync through real git. One file at a time keeps a two-core
// machine from starving the backends' timers. A journey's limit is what it takes at most on a
// machine at ordinary load; the time scale stretches it.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    environment: 'node',
    testTimeout: scaled(240000),
    hookTimeout: scaled(60000),
    maxWorkers: 1,
    fileParallelism: false,
  },
});
