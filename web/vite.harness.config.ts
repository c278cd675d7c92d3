import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { resolve } from 'node:path';

// Pages that exist only for the browser tests; built apart from the product into dist-e2e.
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist-e2e',
    emptyOutDir: true,
    rollupOptions: {
      input: {
        harness: resolve(import.meta.dirname, 'e2e/harness.html'),
        records: resolve(import.meta.dirname, 'e2e/records.html'),
        floorCursor: resolve(import.meta.dirname, 'e2e/floor-cursor.html'),
        floorContacts: resolve(import.meta.dirname, 'e2e/floor-contacts.html'),
        dialogs: resolve(import.meta.dirname, 'e2e/dialogs.html'),
        assistantStream: resolve(import.meta.dirname, 'e2e/assistant-stream.html'),
        floorStream: resolve(import.meta.dirname, 'e2e/floor-stream.html'),
        assistant: resolve(import.meta.dirname, 'e2e/assistant.html'),
      },
    },
  },
});
