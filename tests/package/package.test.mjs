// The Debian package as a person gets it: built by CPack's one target, checked with the Debian tools
// (lintian among them), installed into this machine (when running as root, as CI does), started from
// the application menu's point of view (another folder, an ordinary user, root), upgraded over an
// older version and removed again.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import {
  chownSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, renameSync,
  rmSync, statSync, writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { gunzipSync } from 'node:zlib'
import { join, resolve, dirname } from 'node:path'
import { fileURLToPath } from 'node:url'

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..')
const buildDir = resolve(process.env.BRUSHLOOM_BUILD_DIR ?? join(repoRoot, 'build'))
const appId = 'com.vantorel.brushloom-studio'
const installedApp = '/usr/bin/brushloom-studio'
const serviceDir = '/usr/lib/brushloom-studio/backend'
// The harness reads the app's path when it is loaded: point it at the installed executable.
process.env.BRUSHLOOM_APP = installedApp
const { startXvfb, makeUserHome, launchApp, waitFor } = await import('../e2e/harness.mjs')

const isRoot = process.getuid() === 0
const run = (cmd, args, options = {}) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options })
const version = /project\(brushloom_studio VERSION (\S+)/.exec(readFileSync(join(repoRoot, 'CMakeLists.txt'), 'utf8'))[1]
// The package's version is the release's with the Debian revision the build folder was set up with.
const revision = /^BRUSHLOOM_PACKAGE_REVISION:STRING=(.+)$/m.exec(readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8'))[1]
const packageVersion = `${version}-${revision}`
const arch = run('dpkg', ['--print-architecture']).trim()
const debFile = join(buildDir, `brushloom-studio_${packageVersion}_${arch}.deb`)
const overridesPath = '/usr/share/lintian/overrides/brushloom-studio'

let work // temporary folder: the extracted package, the older package, the user
let contents // [{ mode, path, target }] from dpkg-deb -c
let control

function apt(args) {
  // Other jobs on the machine may hold the dpkg lock for a while; wait for it instead of failing.
  return run('apt-get', ['-y', '-q', '-o', 'DPkg::Lock::Timeout=300', '--no-install-recommends', ...args], {
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  })
}
const installedVersion = () => {
  const r = spawnSync('dpkg-query', ['-W', '-f=${Status} ${Version}', 'brushloom-studio'], { encoding: 'utf8' })
  return r.status === 0 && r.stdout.startsWith('install ok installed') ? r.stdout.split(' ').pop() : null
}

// A laid-out service in resources/backend wins over backend/dist in development runs from the
// project folder; one that this test made is taken away again so later runs use the sources.
const laidOutService = join(repoRoot, 'resources', 'backend')
const serviceWasLaidOut = existsSync(laidOutService)

before(async () => {
  // The package target alone, with no service laid out: it must lay the service out itself (a
  // developer's laid-out copy is made again from the same sources).
  rmSync(laidOutService, { recursive: true, force: true })
  rmSync(debFile, { force: true })
  run('cmake', ['--build', buildDir, '--target', 'package'], { stdio: 'inherit' })
  assert.ok(existsSync(debFile), `CPack made ${debFile}`)
  work = mkdtempSync(join(tmpdir(), 'brushloom-package-'))
  contents = run('dpkg-deb', ['-c', debFile])
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [, mode, path, target] = /^(\S+)\s+\S+\s+\d+\s+\S+\s+\S+\s+\.(\/\S*?)\/?(?: -> (\S+))?$/.exec(line)
      return { mode, path: path === '/' ? '/' : path, target }
    })
  control = Object.fromEntries(
    run('dpkg-deb', ['-f', debFile]).split(/\n(?=\S)/).filter(Boolean).map((f) => {
      const at = f.indexOf(':')
      return [f.slice(0, at), f.slice(at + 1).trim()]
    }),
  )
  run('dpkg-deb', ['-x', debFile, join(work, 'root')])
})

after(() => {
  if (work) rmSync(work, { recursive: true, force: true })
  if (!serviceWasLaidOut) rmSync(laidOutService, { recursive: true, force: true })
})

test('the package holds the executable, the bundled service, the desktop files, icons and notices', (t) => {
  const files = new Map(contents.map((e) => [e.path, e]))
  const required = [
    installedApp,
    `${serviceDir}/node`,
    `${serviceDir}/server.mjs`,
    `${serviceDir}/node_modules/better-sqlite3/package.json`,
    `/usr/share/applications/${appId}.desktop`,
    `/usr/share/metainfo/${appId}.metainfo.xml`,
    `/usr/share/icons/hicolor/scalable/apps/${appId}.svg`,
    ...[16, 22, 24, 32, 48, 64, 128, 256, 512].map((s) => `/usr/share/icons/hicolor/${s}x${s}/apps/${appId}.png`),
    '/usr/share/doc/brushloom-studio/copyright',
    '/usr/share/doc/brushloom-studio/changelog.Debian.gz',
    '/usr/share/doc/brushloom-studio/THIRD-PARTY-LICENSES',
    '/usr/share/man/man1/brushloom-studio.1.gz',
    overridesPath,
  ]
  for (const path of required) assert.ok(files.has(path), `${path} is in the package`)
  for (const path of [installedApp, `${serviceDir}/node`]) assert.equal(files.get(path).mode, '-rwxr-xr-x', path)
  // Nothing outside /usr, no build leftovers of the native module, no development service copy.
  for (const { path } of contents) {
    assert.ok(path === '/' || path === '/usr' || path.startsWith('/usr/'), `${path} stays under /usr`)
    assert.doesNotMatch(path, /\.(o|a|cc|c|h|mk|gypi)$|\/obj(\.target)?\/|\/backend\/dist\/|\/resources\//, path)
  }
  // Every PNG has the size its folder names.
  for (const size of [16, 48, 256]) {
    const png = readFileSync(join(work, 'root', `usr/share/icons/hicolor/${size}x${size}/apps/${appId}.png`))
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size])
  }
  t.diagnostic(`package size ${statSync(debFile).size} bytes; installed size ${control['Installed-Size']} KiB`)
})

test('the bundled service carries only what it loads at run time', () => {
  const modules = `${serviceDir}/node_modules/`
  const packaged = contents.filter(({ path }) => path.startsWith(modules))
  const packageNames = new Set(packaged.map(({ path }) => path.slice(modules.length).split('/')[0]).filter(Boolean))
  // better-sqlite3 and what it requires; its installer (prebuild-install, with rc, minimist and
  // node-abi's semver) only runs while npm installs it, and busboy is inlined into server.mjs.
  assert.deepEqual([...packageNames].sort(), ['better-sqlite3', 'bindings', 'file-uri-to-path'])
  for (const { path, mode } of packaged) {
    assert.doesNotMatch(path, /\/\.[^/]+$|\/(test|tests|bench|deps|src)\/|\/(?!licen[cs]e)[^/]*\.md$|\.(d\.ts|gyp|map)$/i, `${path} is not needed at run time`)
    if (!mode.startsWith('d')) assert.equal(mode, '-rw-r--r--', path)
  }
  const addon = join(work, 'root', serviceDir.slice(1), 'node_modules/better-sqlite3/build/Release/better_sqlite3.node')
  assert.match(run('file', ['-b', addon]), /ELF .*shared object.*, stripped/)
  assert.ok(!contents.some(({ path }) => /\/build\/Release\/test_/.test(path)), 'no test addon')
})

test('the package target lays the service out itself, and installing without it stops with the step to run', () => {
  // The package target made it (see before): the package and the laid-out folder agree.
  assert.ok(existsSync(join(laidOutService, 'node')) && existsSync(join(laidOutService, 'server.mjs')))
  const aside = `${laidOutService}.aside-${process.pid}`
  renameSync(laidOutService, aside)
  const prefix = mkdtempSync(join(tmpdir(), 'brushloom-install-'))
  try {
    const r = spawnSync('cmake', ['--install', buildDir, '--prefix', prefix], { encoding: 'utf8' })
    assert.notEqual(r.status, 0, 'installing without the service fails')
    // CMake wraps its message to the width of the paths in it, so a line may break anywhere between words.
    assert.match(r.stdout + r.stderr, /local\s+generation\s+service\s+is\s+not\s+laid\s+out[\s\S]*--target\s+package-backend/)
  } finally {
    renameSync(aside, laidOutService)
    rmSync(prefix, { recursive: true, force: true })
  }
})

test('the manual page and the changelog are there and say what they must', () => {
  const root = join(work, 'root')
  const man = gunzipSync(readFileSync(join(root, 'usr/share/man/man1/brushloom-studio.1.gz'))).toString('utf8')
  assert.match(man, /^\.TH BRUSHLOOM-STUDIO 1 /m)
  // Every option and environment variable the host reads (as its sources name them, plus the XDG
  // folders GLib reads for it) has an entry of its own...
  const sources = run('grep', ['-rhoE', '(getenv|\\benv)\\("[A-Za-z_]+"\\)|argv\\[i\\], "--[a-z-]+"', join(repoRoot, 'src', 'host')])
  const read = new Set([...sources.matchAll(/"([^"]+)"/g)].map(([, name]) => name))
  assert.ok(read.has('--automation') && read.has('BRUSHLOOM_DEV_URL') && read.has('BLS_NODE_PATH'), [...read].join(' '))
  const entries = new Set(man.split('\n').filter((line) => line.startsWith('.B ')).map((line) => line.slice(3).replaceAll('\\-', '-')))
  for (const name of [...read, 'XDG_DATA_HOME', 'XDG_STATE_HOME']) assert.ok(entries.has(name), `the manual page has an entry for ${name}`)
  // ...and it says where an installed app logs.
  for (const where of ['$XDG_STATE_HOME/brushloom\\-studio/', '~/.local/state/brushloom\\-studio/']) assert.ok(man.includes(where), where)
  const rendered = spawnSync('man', ['--warnings', '-l', '-Tutf8', join(root, 'usr/share/man/man1/brushloom-studio.1.gz')], { encoding: 'utf8', env: { ...process.env, MANWIDTH: '80' } })
  assert.equal(rendered.status, 0, rendered.stderr)
  assert.equal(rendered.stderr, '', 'groff has nothing to say about the page')
  const changelog = gunzipSync(readFileSync(join(root, 'usr/share/doc/brushloom-studio/changelog.Debian.gz'))).toString('utf8')
  assert.match(changelog.split('\n')[0], new RegExp(`^brushloom-studio \\(${packageVersion.replaceAll('.', '\\.')}\\) \\S+; urgency=\\w+$`))
  assert.match(changelog, new RegExp(`^ -- ${control.Maintainer.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}  \\w{3}, \\d{2} \\w{3} \\d{4} \\d{2}:\\d{2}:\\d{2} \\+0000$`, 'm'))
})

// Debian's checker, as the project's scripts install it. A tag the package means to have is in its
// overrides file with the reason on the comment line above it; any other error or warning fails.
test('lintian reports nothing the package does not explain', (t) => {
  const overrides = readFileSync(join(work, 'root', overridesPath.slice(1)), 'utf8').split('\n')
  const overridden = []
  overrides.forEach((line, i) => {
    if (line === '' || line.startsWith('#')) return
    const [, tag] = /^brushloom-studio: (\S+)/.exec(line) ?? assert.fail(`not an override of this package: ${line}`)
    assert.match(overrides[i - 1] ?? '', /^# \S.{15,}$/, `the reason for ${line} is on the line above it`)
    overridden.push(tag)
  })
  const r = spawnSync('lintian', ['--fail-on', 'error,warning', '--show-overrides', '--tag-display-limit', '0', debFile], { encoding: 'utf8', maxBuffer: 16 << 20 })
  assert.ok(!r.error, `lintian runs (scripts/install-deps.sh installs it): ${r.error}`)
  const hints = r.stdout.split('\n').filter((line) => /^[A-Z]: /.test(line))
  const unexplained = hints.filter((line) => /^[EW]: /.test(line))
  assert.deepEqual(unexplained, [], `lintian:\n${r.stdout}${r.stderr}`)
  // Exit status 1 is lintian's own failure; 2 also follows from showing the overridden tags.
  assert.ok(r.status === 0 || r.status === 2, `lintian ran to its end (status ${r.status}):\n${r.stdout}${r.stderr}`)
  for (const tag of overridden) {
    assert.ok(hints.some((line) => line === `O: brushloom-studio: ${tag}` || line.startsWith(`O: brushloom-studio: ${tag} `)), `the override of ${tag} still matches something:\n${r.stdout}`)
  }
  t.diagnostic(`lintian: ${hints.length ? hints.join('; ') : 'nothing'}`)
})

test('the control data names the package and its runtime dependencies', () => {
  assert.equal(control.Package, 'brushloom-studio')
  assert.equal(control.Version, packageVersion)
  // Debian's limit for the extended description's lines.
  for (const line of run('dpkg-deb', ['-f', debFile, 'Description']).split('\n')) assert.ok(line.length <= 80, line)
  assert.equal(control.Architecture, arch)
  assert.match(control.Maintainer, /^.+ <[^@\s]+@[^@\s]+>$/)
  assert.match(control['Installed-Size'], /^\d+$/)
  const depends = control.Depends.split(',').map((d) => d.trim().split(' ')[0])
  // Found by dpkg-shlibdeps from the executable, the runtime and the native module, plus the fonts.
  for (const dep of ['libc6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsqlite3-0', 'libbrotli1', 'libstdc++6', 'fonts-noto-cjk']) {
    assert.ok(depends.includes(dep), `Depends has ${dep}: ${control.Depends}`)
  }
  assert.match(run('dpkg-deb', ['-I', debFile]), /md5sums/)
})

test('the desktop entry and the metainfo pass their validators and agree with the window class', () => {
  const desktop = join(work, 'root', `usr/share/applications/${appId}.desktop`)
  const metainfo = join(work, 'root', `usr/share/metainfo/${appId}.metainfo.xml`)
  run('desktop-file-validate', [desktop])
  run('appstreamcli', ['validate', '--no-net', metainfo])
  const entry = Object.fromEntries(
    readFileSync(desktop, 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  )
  assert.equal(entry.Name, 'Brushloom Studio')
  assert.equal(entry.Exec, 'brushloom-studio')
  assert.equal(entry.Icon, appId)
  assert.equal(entry.StartupWMClass, appId)
  assert.match(entry.Categories, /(^|;)Graphics;/)
  assert.ok(entry.Comment && entry['Comment[zh_CN]'], 'English and Chinese comments')
  const xml = readFileSync(metainfo, 'utf8')
  assert.match(xml, new RegExp(`<id>${appId}</id>`))
  assert.match(xml, new RegExp(`<launchable type="desktop-id">${appId}.desktop</launchable>`))
  assert.match(xml, new RegExp(`<release version="${version.replaceAll('.', '\\.')}" date="\\d{4}-\\d{2}-\\d{2}"/>`))
})

test('no path of the source or build tree is left in any packaged file', () => {
  const root = join(work, 'root')
  const hits = spawnSync('grep', ['-rlF', '-e', repoRoot, '-e', buildDir, root], { encoding: 'utf8' })
  assert.equal(hits.status, 1, `files naming the build machine's tree:\n${hits.stdout}`)
})

test('the licence notices cover the Node.js runtime and every bundled npm package', () => {
  const notices = readFileSync(join(work, 'root', 'usr/share/doc/brushloom-studio/THIRD-PARTY-LICENSES'), 'utf8')
  const node = run(join(work, 'root', serviceDir.slice(1), 'node'), ['--version']).trim()
  assert.match(notices, new RegExp(`Node.js ${node.replaceAll('.', '\\.')} runtime`))
  assert.match(notices, /Node\.js is licensed for use as follows/)
  const modules = join(work, 'root', serviceDir.slice(1), 'node_modules')
  const names = readdirSync(modules).filter((n) => !n.startsWith('.')).flatMap((n) => (n.startsWith('@') ? readdirSync(join(modules, n)).map((m) => `${n}/${m}`) : [n]))
  assert.ok(names.includes('better-sqlite3'))
  for (const name of names) {
    const { version: v } = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'))
    assert.ok(notices.includes(`\n${name} ${v} (`), `a section for ${name} ${v}`)
  }
})

// ---- installed into the machine -----------------------------------------------------------------

const skipInstall = !isRoot && 'installing into the machine needs root (CI runs as root)'
const nobody = { uid: 65534, gid: 65534 }

function chownTree(path, { uid, gid }) {
  chownSync(path, uid, gid)
  if (lstatSync(path).isDirectory()) for (const name of readdirSync(path)) chownTree(join(path, name), { uid, gid })
}

function serviceChild(appPid) {
  const out = spawnSync('pgrep', ['-P', String(appPid)], { encoding: 'utf8' }).stdout
  return out.split('\n').filter(Boolean).map(Number).find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`).includes('node')
    } catch {
      return false
    }
  })
}

// Starts the installed app for `user` from `cwd` (not the source tree), as an ordinary user.
async function withInstalledApp(xvfb, user, cwd, body) {
  chownTree(user.home, nobody)
  const app = await launchApp({ display: xvfb.display, user, runAs: nobody, extraEnv: { APP_CWD: cwd } })
  try {
    return await body(app)
  } finally {
    await app.quit()
  }
}

// An older release of the same package, to upgrade from: the built one with a lower version.
function olderPackage() {
  const tree = join(work, 'older')
  run('dpkg-deb', ['-R', debFile, tree])
  const controlFile = join(tree, 'DEBIAN', 'control')
  const older = packageVersion.replace(/\d+$/, (n) => String(Math.max(0, Number(n) - 1))) + '~older'
  writeFileSync(controlFile, readFileSync(controlFile, 'utf8').replace(/^Version: .*$/m, `Version: ${older}`))
  const file = join(work, `brushloom-studio_${older}_${arch}.deb`)
  run('dpkg-deb', ['-Zgzip', '-z1', '--root-owner-group', '-b', tree, file])
  rmSync(tree, { recursive: true, force: true })
  return { file, version: older }
}

test('installed over an older version, started from another folder, then removed: user data stays', { skip: skipInstall }, async (t) => {
  if (installedVersion()) apt(['purge', 'brushloom-studio'])
  const older = olderPackage()
  const xvfb = await startXvfb()
  const user = makeUserHome()
  // A state folder named as a desktop session may name it (the run as root below takes the default).
  const stateHome = join(user.home, 'state')
  user.env.XDG_STATE_HOME = stateHome
  const elsewhere = mkdtempSync(join(tmpdir(), 'brushloom-elsewhere-'))
  chownSync(elsewhere, nobody.uid, nobody.gid)
  try {
    apt(['install', older.file])
    assert.equal(installedVersion(), older.version)

    // First run of the older version creates the user's data; a file of the user's own rides along.
    await withInstalledApp(xvfb, user, elsewhere, async (app) => {
      const answer = await app.invoke('ensure_backend_service')
      assert.equal(answer.ok, true, JSON.stringify(answer))
    })
    mkdirSync(user.dataDir, { recursive: true })
    writeFileSync(join(user.dataDir, 'kept-by-upgrade.txt'), 'mine')
    const before = readdirSync(user.dataDir).sort()
    assert.ok(before.length > 1, `the app created its data: ${before}`)

    apt(['install', debFile])
    assert.equal(installedVersion(), packageVersion)
    assert.deepEqual(readdirSync(user.dataDir).sort().filter((n) => before.includes(n)), before)
    assert.equal(readFileSync(join(user.dataDir, 'kept-by-upgrade.txt'), 'utf8'), 'mine')

    await withInstalledApp(xvfb, user, elsewhere, async (app) => {
      await app.settle()
      assert.equal(await app.title(), 'Brushloom Studio')
      assert.equal(await app.url(), 'brushloom://localhost/')
      assert.equal(readlinkSync(`/proc/${app.pid}/cwd`), elsewhere)
      assert.equal(readlinkSync(`/proc/${app.pid}/exe`), installedApp)

      // The window is grouped under the desktop entry: WM_CLASS instance and class are the app id.
      // (GTK's hidden client-leader window keeps its default, capitalised class; the shown one counts.)
      const x11 = { encoding: 'utf8', env: { ...process.env, DISPLAY: xvfb.display } }
      const wmClass = await waitFor(() => {
        const ids = spawnSync('xdotool', ['search', '--all', '--onlyvisible', '--pid', String(app.pid), '--name', '^Brushloom Studio$'], x11).stdout.split('\n').filter(Boolean)
        const props = ids.map((id) => spawnSync('xprop', ['-id', id, 'WM_CLASS'], x11).stdout.trim())
        return props.find((prop) => prop.startsWith('WM_CLASS(STRING) = "'))
      }, { what: 'the window class' })
      assert.equal(wmClass, `WM_CLASS(STRING) = "${appId}", "${appId}"`)

      const answer = await app.invoke('ensure_backend_service')
      assert.equal(answer.ok, true, JSON.stringify(answer))
      assert.match(answer.value.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/)
      const child = await waitFor(() => serviceChild(app.pid), { what: 'the service process' })
      assert.equal(readlinkSync(`/proc/${child}/exe`), `${serviceDir}/node`)
      const argv = readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')
      assert.ok(argv.includes(`${serviceDir}/server.mjs`), argv.join(' '))
      // The service refuses a call without the host's token: it is the real, guarded service.
      const refused = await fetch(`${answer.value.baseUrl}/api/provider-profiles`)
      assert.ok(refused.status === 401 || refused.status === 403, `status ${refused.status}`)
    })
    // Never beside /usr/bin: the installed app's runtime log is in the user's state folder (as
    // XDG_STATE_HOME names it here), theirs only.
    const runtimeLog = join(stateHome, 'brushloom-studio', 'brushloom-studio.log')
    assert.match(readFileSync(runtimeLog, 'utf8'), new RegExp(`backend_start node=${serviceDir}/node server=${serviceDir}/server.mjs`))
    assert.equal(statSync(runtimeLog).mode & 0o777, 0o600)
    assert.equal(existsSync(join(user.dataDir, 'brushloom-studio.log')), false)

    apt(['remove', 'brushloom-studio'])
    assert.equal(installedVersion(), null)
    const left = contents.filter(({ path, mode }) => !mode.startsWith('d') && existsSync(path)).map((e) => e.path)
    assert.deepEqual(left, [], 'no packaged file is left')
    for (const dir of ['/usr/lib/brushloom-studio', '/usr/share/doc/brushloom-studio']) assert.equal(existsSync(dir), false, dir)
    assert.equal(existsSync('/usr/bin/brushloom-studio.log'), false)
    assert.equal(readFileSync(join(user.dataDir, 'kept-by-upgrade.txt'), 'utf8'), 'mine')
    assert.deepEqual(readdirSync(user.dataDir).sort().filter((n) => before.includes(n)), before)
    t.diagnostic(`upgraded ${older.version} -> ${packageVersion}, removed; data folder kept: ${before.join(', ')}`)
  } finally {
    if (installedVersion()) apt(['purge', 'brushloom-studio'])
    await xvfb.stop()
    user.remove()
    rmSync(elsewhere, { recursive: true, force: true })
  }
})

// Entries of /usr/bin, each with what it is: a file, a link and its target, a folder.
function usrBinEntries() {
  return new Map(readdirSync('/usr/bin').map((name) => {
    const path = join('/usr/bin', name)
    const stat = lstatSync(path)
    return [name, stat.isSymbolicLink() ? `-> ${readlinkSync(path)}` : stat.isDirectory() ? 'dir' : 'file']
  }))
}

// Other installs on the machine may add packaged files or alternatives meanwhile; what the app
// could add belongs to no package.
function unpackaged(name) {
  return spawnSync('dpkg-query', ['-S', join('/usr/bin', name)], { stdio: 'ignore' }).status !== 0
}

test('run as root, the installed app writes nothing into /usr/bin and logs to the state folder', { skip: skipInstall }, async (t) => {
  if (installedVersion()) apt(['purge', 'brushloom-studio'])
  // A log that an older build left beside the executable would hide a new write into it.
  rmSync('/usr/bin/brushloom-studio.log', { force: true })
  const xvfb = await startXvfb()
  const user = makeUserHome() // XDG_STATE_HOME unset: the default, ~/.local/state
  const elsewhere = mkdtempSync(join(tmpdir(), 'brushloom-elsewhere-'))
  try {
    apt(['install', debFile])
    assert.equal(installedVersion(), packageVersion)
    const before = usrBinEntries()
    const app = await launchApp({ display: xvfb.display, user, extraEnv: { APP_CWD: elsewhere, XDG_STATE_HOME: undefined } })
    try {
      assert.equal(readlinkSync(`/proc/${app.pid}/exe`), installedApp)
      assert.equal(readFileSync(`/proc/${app.pid}/status`, 'utf8').match(/^Uid:\s+(\d+)/m)[1], '0')
      const answer = await app.invoke('ensure_backend_service')
      assert.equal(answer.ok, true, JSON.stringify(answer))
    } finally {
      await app.quit()
    }
    const added = [...usrBinEntries()].filter(([name, kind]) => before.get(name) !== kind && unpackaged(name))
    assert.deepEqual(added, [], 'new or changed entries in /usr/bin')
    assert.equal(existsSync('/usr/bin/brushloom-studio.log'), false)
    const log = join(user.home, '.local', 'state', 'brushloom-studio', 'brushloom-studio.log')
    assert.match(readFileSync(log, 'utf8'), new RegExp(`backend_start node=${serviceDir}/node server=${serviceDir}/server.mjs`))
    t.diagnostic(`log at ${log}; /usr/bin unchanged (${before.size} entries)`)
  } finally {
    if (installedVersion()) apt(['purge', 'brushloom-studio'])
    rmSync('/usr/bin/brushloom-studio.log', { force: true })
    await xvfb.stop()
    user.remove()
    rmSync(elsewhere, { recursive: true, force: true })
  }
})
