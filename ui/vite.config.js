import { defineConfig } from 'vite';

// The program embeds dist/ and index.html names the two assets by path, so the
// names stay fixed from build to build and everything goes into one script and
// one style sheet (no chunks, no preload helper, no inlined assets).
export const SCRIPT_NAME = 'assets/index-DUG_isIC.js';
export const STYLE_NAME = 'assets/index-oaOBiihv.css';

export default defineConfig({
  base: '/',
  publicDir: false,
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    cssCodeSplit: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: SCRIPT_NAME,
        chunkFileNames: SCRIPT_NAME,
        assetFileNames: STYLE_NAME,
      },
    },
  },
});
