import { defineConfig } from 'vitest/config';

import { scaled } from './tests/timeScale';

// A case of the page's pure modules takes milliseconds alone, but far longer while the rest of
// the suite shares a busy machine: like the browser suite's, the limits are for a case that
// hangs, and stretch with the time scale.
export default defineConfig({
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    env: { TZ: 'UTC' },
    testTimeout: scaled(90000),
    hookTimeout: scaled(90000),
  },
});
