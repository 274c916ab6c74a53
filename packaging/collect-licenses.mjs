// Writes the licence notices of everything the package bundles beside the service: the Node.js
// runtime (whose LICENSE also covers the libraries built into it) and each npm package in the
// service's node_modules, with its own licence text.
//
// Usage: node collect-licenses.mjs <service folder> <node runtime it was copied from> <output file>
import { readdirSync, readFileSync, writeFileSync, existsSync, realpathSync, mkdirSync } from 'node:fs'
import { join, dirname } from 'node:path'
import { execFileSync } from 'node:child_process'

const [serviceDir, nodeRuntime, output] = process.argv.slice(2)
if (!serviceDir || !nodeRuntime || !output) {
  console.error('usage: collect-licenses.mjs <service folder> <node runtime> <output file>')
  process.exit(2)
}

// Official tarballs keep the text in <prefix>/share/doc/node, Debian-style packages in
// /usr/share/doc/nodejs.
function nodeLicense() {
  const prefix = dirname(dirname(realpathSync(nodeRuntime)))
  const candidates = [
    process.env.NODE_LICENSE_FILE,
    join(prefix, 'share', 'doc', 'node', 'LICENSE'),
    join(prefix, 'share', 'doc', 'nodejs', 'LICENSE'),
    '/usr/share/doc/nodejs/LICENSE',
  ].filter(Boolean)
  const found = candidates.find((file) => existsSync(file))
  if (!found) {
    console.error(`collect-licenses: no Node.js LICENSE found (looked at ${candidates.join(', ')}); set NODE_LICENSE_FILE`)
    process.exit(1)
  }
  return readFileSync(found, 'utf8')
}

const licenceFile = /^(licen[cs]e|copying|notice)([.-].*)?$/i

// Every package folder under node_modules, scoped and nested ones included, in a stable order.
function packages(modulesDir, found = []) {
  if (!existsSync(modulesDir)) return found
  for (const entry of readdirSync(modulesDir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
    if (!entry.isDirectory() || entry.name.startsWith('.')) continue
    const dir = join(modulesDir, entry.name)
    if (entry.name.startsWith('@')) {
      packages(dir, found)
      continue
    }
    if (existsSync(join(dir, 'package.json'))) found.push(dir)
    packages(join(dir, 'node_modules'), found)
  }
  return found
}

const rule = '='.repeat(78)
const nodeVersion = execFileSync(join(serviceDir, 'node'), ['--version'], { encoding: 'utf8' }).trim()
const sourceVersion = execFileSync(nodeRuntime, ['--version'], { encoding: 'utf8' }).trim()
if (sourceVersion !== nodeVersion) {
  console.error(`collect-licenses: the service carries Node.js ${nodeVersion} but ${nodeRuntime} is ${sourceVersion}; lay the service out again`)
  process.exit(1)
}
const sections = [
  `Third-party software bundled with Brushloom Studio in /usr/lib/brushloom-studio/backend\n`,
  `${rule}\nNode.js ${nodeVersion} runtime\n${rule}\n\n${nodeLicense()}`,
]
const missing = []
for (const dir of packages(join(serviceDir, 'node_modules'))) {
  const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'))
  if (!manifest.name || !manifest.version) continue // inner package.json files that only set "type"
  const license = typeof manifest.license === 'string' ? manifest.license : manifest.license?.type ?? 'UNKNOWN'
  const texts = readdirSync(dir)
    .filter((name) => licenceFile.test(name))
    .sort()
    .map((name) => readFileSync(join(dir, name), 'utf8').trim())
  if (texts.length === 0) missing.push(`${manifest.name}@${manifest.version}`)
  const body = texts.length ? texts.join('\n\n') : `Licensed under ${license}; the package ships no licence file.`
  sections.push(`${rule}\n${manifest.name} ${manifest.version} (${license})\n${rule}\n\n${body}\n`)
}

mkdirSync(dirname(output), { recursive: true })
writeFileSync(output, sections.join('\n'))
const note = missing.length ? `; without a licence file: ${missing.join(', ')}` : ''
console.log(`collect-licenses: ${output}: Node.js and ${sections.length - 2} npm packages${note}`)
