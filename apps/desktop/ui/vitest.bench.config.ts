import { defineConfig } from 'vitest/config';

// Not part of the test run: times the page's heavier interactions in chromium and prints
// the figures.
export default defineConfig({
  test: {
    include: ['tests/bench/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120000,
    hookTimeout: 30000,
  },
});
