// Entry point and the host's launch contract: listen on HOST/PORT (loopback only; a free port when
// that one is taken), print one "BLS_BACKEND_URL=" line on standard output once listening, and end
// when standard input closes while BLS_PARENT_WATCH is "1". The run's token comes in
// BLS_SERVICE_TOKEN (only ever the environment: a command line is visible to every local user).
import os from 'node:os';
import path from 'node:path';
import { createService } from './app.js';
import { createLogger } from './log.js';
import { loopbackBinding, parseDevOrigin } from './security.js';

const MARKER = 'BLS_BACKEND_URL=';
const DEFAULT_PORT = 8788;

// Where the host would put it (DESIGN.md): a development run without BLS_BACKEND_DB shares it.
function defaultDatabasePath() {
  const dataHome = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  return path.join(dataHome, 'com.vantorel.brushloom-studio', 'backend.sqlite');
}

const oneLine = (text) => String(text).replace(/\s+/g, ' ').trim();

function parsePort(value) {
  if (value === undefined || value.trim() === '') return DEFAULT_PORT;
  const port = Number(value.trim());
  return Number.isInteger(port) && port >= 0 && port <= 65535 ? port : null;
}

export async function run() {
  const token = process.env.BLS_SERVICE_TOKEN ?? '';
  if (token === '') {
    process.stderr.write('BLS_SERVICE_TOKEN is required\n');
    process.exit(2);
  }
  // Nothing this process starts needs it.
  delete process.env.BLS_SERVICE_TOKEN;
  const log = createLogger();
  let service = null;
  let stopping = false;
  const stop = async (reason, code = 0) => {
    if (stopping) return;
    stopping = true;
    log.info(`stopping: ${reason}`);
    const force = setTimeout(() => process.exit(code), 2000);
    force.unref();
    try {
      await service?.close();
    } catch {
      // exiting anyway
    }
    process.exit(code);
  };

  // Watch the parent first: if it is gone before we listen, we must not linger.
  if (process.env.BLS_PARENT_WATCH === '1') {
    process.stdin.on('end', () => stop('standard input closed'));
    process.stdin.on('close', () => stop('standard input closed'));
    process.stdin.on('error', () => stop('standard input failed'));
    process.stdin.resume();
  }
  process.on('SIGTERM', () => stop('SIGTERM'));
  process.on('SIGINT', () => stop('SIGINT'));
  // Never crash on a stray error: log it and keep serving.
  process.on('uncaughtException', (error) => log.error(`uncaught: ${error?.stack ?? error}`));
  process.on('unhandledRejection', (error) => log.error(`unhandled rejection: ${error?.stack ?? error}`));

  const binding = loopbackBinding(process.env.HOST);
  if (!binding) {
    log.error(`refusing to listen on HOST=${process.env.HOST}: only 127.0.0.1, localhost or ::1 are allowed`);
    process.exit(2);
  }
  const port = parsePort(process.env.PORT);
  if (port === null) {
    log.error(`invalid PORT=${process.env.PORT}`);
    process.exit(2);
  }

  let devOrigin = null;
  if (process.env.BLS_DEV_ORIGIN) {
    devOrigin = parseDevOrigin(process.env.BLS_DEV_ORIGIN);
    if (!devOrigin) {
      log.error(`invalid BLS_DEV_ORIGIN=${process.env.BLS_DEV_ORIGIN}: an http(s) origin is expected`);
      process.exit(2);
    }
  }

  const dbPath = process.env.BLS_BACKEND_DB || defaultDatabasePath();
  try {
    service = createService({ dbPath, log, token, devOrigin });
  } catch (error) {
    // The host shows the last line of a child that ends before announcing itself: one line, for people.
    log.error(`无法打开服务商配置数据库 ${dbPath}：${oneLine(error.message)}。文件保持原样，未被删除或改写；请修复或移走它后重新启动。`);
    process.exit(1);
  }

  let address;
  try {
    address = await service.listen(port, binding.bind);
  } catch (error) {
    if (error.code !== 'EADDRINUSE' || port === 0) throw error;
    log.warn(`port ${port} is taken; listening on a free port instead`);
    address = await service.listen(0, binding.bind);
  }
  const url = `http://${binding.announce}:${address.port}`;
  process.stdout.write(`${MARKER}${url}\n`);
  log.info(`listening on ${url} (database ${dbPath})`);
  if (devOrigin) log.info(`also allowing the development origin ${devOrigin}`);
}

run().catch((error) => {
  process.stderr.write(`error 本地服务无法启动：${oneLine(error?.message ?? error)}\n`);
  process.exit(1);
});
