import { defineConfig } from 'vitest/config';

// The journeys on the real backend: each test starts fakehub, keyrings, drivers and pages of
// its own, and the drivers sync through real git. One file at a time keeps a two-core
// machine from starving the backends' timers.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.e2e.test.ts'],
    environment: 'node',
    testTimeout: 240000,
    hookTimeout: 60000,
    maxWorkers: 1,
    fileParallelism: false,
  },
});
