// Copies the npm packages the built service loads at run time, and only their run-time files, from
// the development install into the packaged service's node_modules.
//
// Loaded at run time: the packages the bundle still imports (the ones it cannot inline, such as one
// with a compiled addon) and, recursively, their dependencies, less the tools that only run while a
// package installs. Run-time files: scripts, JSON, compiled addons, each package's manifest and
// licence; no documentation, tests, type declarations, dotfiles or addon build inputs.
//
// Usage: node copy-runtime-modules.mjs <bundle> <source node_modules> <destination node_modules>
import { builtinModules } from 'node:module'
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { dirname, join, relative, sep } from 'node:path'

const [bundle, from, to] = process.argv.slice(2)
if (!bundle || !from || !to) {
  console.error('usage: copy-runtime-modules.mjs <bundle> <source node_modules> <destination node_modules>')
  process.exit(2)
}
const fail = (message) => {
  console.error(`copy-runtime-modules: ${message}`)
  process.exit(1)
}

// Dependencies that only an install script runs. prebuild-install downloads a prebuilt addon for
// better-sqlite3; ours was compiled by `npm ci`, and the tool (with rc, minimist, semver and the
// rest it pulls in) would ship command-line scripts nothing starts.
const installTimeOnly = new Set(['prebuild-install'])

const builtins = new Set(builtinModules)
const packageName = (specifier) => specifier.split('/').slice(0, specifier.startsWith('@') ? 2 : 1).join('/')
const roots = new Set()
const source = readFileSync(bundle, 'utf8')
for (const [, specifier] of source.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*|require\s*\(\s*)["']([^"'\s]+)["']/g)) {
  if (specifier.startsWith('.') || specifier.startsWith('/') || specifier.startsWith('node:')) continue
  const name = packageName(specifier)
  if (!builtins.has(name)) roots.add(name)
}

// Package folders (relative to `from`) in the run-time closure, resolved as Node does: the
// requiring package's own node_modules first, then each folder above it.
const folders = new Set()
function resolvePackage(name, requiredFrom) {
  for (let dir = requiredFrom; ; dir = dirname(dirname(dir))) {
    const candidate = dir === '.' ? name : join(dir, 'node_modules', name)
    if (existsSync(join(from, candidate, 'package.json'))) return candidate
    if (dir === '.') return null
  }
}
function visit(name, requiredFrom, optional) {
  if (installTimeOnly.has(name)) return
  const folder = resolvePackage(name, requiredFrom)
  if (!folder) {
    if (optional) return
    fail(`${name} (needed by ${requiredFrom === '.' ? 'the service' : requiredFrom}) is not installed in ${from}`)
  }
  if (folders.has(folder)) return
  folders.add(folder)
  const manifest = JSON.parse(readFileSync(join(from, folder, 'package.json'), 'utf8'))
  for (const dep of Object.keys(manifest.dependencies ?? {})) visit(dep, folder, false)
  for (const dep of Object.keys(manifest.optionalDependencies ?? {})) visit(dep, folder, true)
}
for (const name of roots) visit(name, '.', false)

const runTimeFile = /\.(c?js|mjs|json|node|wasm)$/
const licenceFile = /^(licen[cs]e|copying|notice)([.-].*)?$/i
const notRunTime = new Set(['test', 'tests', '__tests__', 'bench', 'benchmark', 'benchmarks', 'example', 'examples'])

// Paths (relative to the package, '/'-separated) to leave out of a package with a compiled addon:
// its sources and build tree, all but the addon itself (not the test fixtures built beside it).
function addonBuildInput(path) {
  if (/^(src|deps)\//.test(path)) return true
  if (!path.startsWith('build/')) return false
  return !/^build\/Release\/[^/]+\.node$/.test(path) || /^build\/Release\/test_[^/]*\.node$/.test(path)
}

let copied = 0
function copyPackage(folder) {
  const root = join(from, folder)
  const addon = existsSync(join(root, 'binding.gyp'))
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      const inside = relative(root, path).split(sep).join('/')
      if (entry.name.startsWith('.') || entry.name === 'node_modules') continue
      if (entry.isDirectory()) {
        if (!notRunTime.has(entry.name)) walk(path)
        continue
      }
      if (!entry.isFile()) continue
      const keep = inside === 'package.json' || (dir === root && licenceFile.test(entry.name)) ||
        (runTimeFile.test(entry.name) && !(addon && addonBuildInput(inside)))
      if (!keep) continue
      const target = join(to, folder, inside)
      mkdirSync(dirname(target), { recursive: true, mode: 0o755 })
      copyFileSync(path, target)
      // Nothing here is started directly: Node reads the scripts and maps the addons.
      chmodSync(target, 0o644)
      copied++
    }
  }
  walk(root)
}

rmSync(to, { recursive: true, force: true })
mkdirSync(to, { recursive: true, mode: 0o755 })
for (const folder of [...folders].sort()) copyPackage(folder)
console.log(`copy-runtime-modules: ${[...folders].sort().join(', ')} (${copied} files)`)
