import { defineConfig } from 'vitest/config';

// Not part of the test run: takes screenshots of the main screens at the layout's
// breakpoints into screenshots/ for a person to look at.
export default defineConfig({
  test: {
    include: ['tests/screenshots/**/*.test.ts'],
    environment: 'node',
    testTimeout: 120000,
    hookTimeout: 30000,
  },
});
