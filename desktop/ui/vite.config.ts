import tailwindcss from '@tailwindcss/vite';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import { CONTENT_SECURITY_POLICY } from './build/csp';
import { emojibaseAssets } from './build/emojibase';

export default defineConfig({
  plugins: [react(), tailwindcss(), emojibaseAssets()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts and pictures stay files of their own; one script module and one stylesheet.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    chunkSizeWarningLimit: 2048,
  },
  preview: {
    headers: { 'Content-Security-Policy': CONTENT_SECURITY_POLICY },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
  },
});
