import { defineConfig } from 'vitest/config';

// Each file starts one headless chromium; two files at a time keep a two-core machine busy
// without starving the browsers.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30000,
    hookTimeout: 30000,
    maxWorkers: 2,
    fileParallelism: true,
  },
});
