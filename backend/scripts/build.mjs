// Builds dist/server.js: one ESM file with our sources and the pure-JS packages (busboy) bundled.
// better-sqlite3 stays an import (it loads a compiled addon), so dist/server.js resolves it from
// backend/node_modules, and the packaged server.mjs from the node_modules folder beside it.
// Bundling saves the start-up its module lookups and file reads.
import { build } from 'esbuild';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
await build({
  entryPoints: [path.join(root, 'src/server.js')],
  outfile: path.join(root, 'dist/server.js'),
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  external: ['better-sqlite3'],
  // Bundled CommonJS packages call require() for Node's built-ins; give the ESM output one.
  banner: { js: "import { createRequire as __blsCreateRequire } from 'node:module'; const require = __blsCreateRequire(import.meta.url);" },
  legalComments: 'none',
  logLevel: 'warning',
});
