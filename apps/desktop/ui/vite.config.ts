import { defineConfig } from 'vite';

// The desktop shell embeds exactly three files (the page, one module script, one style
// sheet), so the build must not split chunks, inline assets or add a preload helper.
export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
});
