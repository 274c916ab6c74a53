// Builds dist/server.js: one ESM file with our sources bundled and the packages left as imports,
// so dist/server.js resolves better-sqlite3 and busboy from backend/node_modules (and the packaged
// server.mjs from the node_modules folder beside it).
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
  packages: 'external',
  legalComments: 'none',
  logLevel: 'warning',
});
