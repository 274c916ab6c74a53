// Turns the page build (web/dist) into a C++ source holding the Brotli-compressed asset map.
// Usage: node embed-assets.mjs <dist dir> <output .cpp>
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { brotliCompressSync, constants } from 'node:zlib'

const [distDir, outFile] = process.argv.slice(2)
if (!distDir || !outFile) {
  console.error('usage: embed-assets.mjs <dist dir> <output .cpp>')
  process.exit(2)
}

const assetNames = readdirSync(join(distDir, 'assets'))
const html = readFileSync(join(distDir, 'index.html'), 'utf8')
const mainScript = /<script[^>]*src="\.\/assets\/(index-[^"]+\.js)"/.exec(html)?.[1]
const pick = (filter, what) => {
  const found = assetNames.filter(filter)
  if (found.length !== 1) {
    console.error(`embed-assets: expected exactly one ${what} in ${distDir}/assets, found: ${found.join(', ') || 'none'}`)
    process.exit(1)
  }
  return `/assets/${found[0]}`
}

const paths = [
  '/index.html',
  pick((n) => n === mainScript, 'main script'),
  pick((n) => /^index-.*\.css$/.test(n), 'style sheet'),
  '/pwa-icon.svg',
  pick((n) => /^image-.*\.js$/.test(n), 'image chunk'),
  pick((n) => /^index-.*\.js$/.test(n) && n !== mainScript, 'clipboard chunk'),
  '/manifest.webmanifest',
  '/sw.js',
]
if (assetNames.length !== 4) {
  console.error(`embed-assets: unexpected files in ${distDir}/assets: ${assetNames.join(', ')}`)
  process.exit(1)
}

const out = [
  '// Generated from the page build; do not edit.',
  '#include "assets.hpp"',
  '',
  'namespace brushloom::assets {',
  'namespace {',
]
const entries = []
paths.forEach((path, i) => {
  const raw = readFileSync(join(distDir, path.slice(1)))
  const packed = brotliCompressSync(raw, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length },
  })
  const bytes = []
  for (let j = 0; j < packed.length; j += 24) {
    bytes.push('  ' + Array.from(packed.subarray(j, j + 24), (b) => `${b},`).join(''))
  }
  out.push(`const unsigned char kAsset${i}[] = {`, ...bytes, '};')
  entries.push(`  {${JSON.stringify(path)}, kAsset${i}, sizeof(kAsset${i}), ${raw.length}},`)
})
out.push('}  // namespace', '', 'const std::array<Asset, kAssetCount> kAssets = {{', ...entries, '}};', '', '}  // namespace brushloom::assets', '')
mkdirSync(dirname(outFile), { recursive: true })
writeFileSync(outFile, out.join('\n'))
