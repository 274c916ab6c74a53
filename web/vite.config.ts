import { readFileSync } from 'node:fs'
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string }

// Build settings handed over by CMake (cache variables of the same names);
// empty means no project link and no release check.
const buildSetting = (name: string) => JSON.stringify((process.env[name] ?? '').trim())

// The desktop host embeds exactly what lands in dist/, so the build must stay
// at eight files: page, main script, style sheet, icon, two lazy chunks,
// manifest and offline worker. Nothing gets inlined or split beyond that.
export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  define: {
    __BRUSHLOOM_VERSION__: JSON.stringify(version),
    __BRUSHLOOM_PROJECT_URL__: buildSetting('BRUSHLOOM_PROJECT_URL'),
    __BRUSHLOOM_RELEASE_URL__: buildSetting('BRUSHLOOM_RELEASE_URL'),
  },
  server: { host: '127.0.0.1', port: 5173, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        // The clipboard chunk keeps the "index-" prefix of its folder module; the image helpers are "image-".
        chunkFileNames: (chunk) => (chunk.name === 'image' ? 'assets/image-[hash].js' : 'assets/index-[hash].js'),
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
})
