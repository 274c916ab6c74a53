// A passing page test prints nothing: a warning or an error written to the console during a test
// (React's own warnings among them) fails that test. A test that means to provoke one replaces
// the console method with vi.spyOn(console, 'error').mockImplementation(...) and asserts on it.
import { afterAll, afterEach } from 'vitest'

const written: string[] = []

function text(value: unknown): string {
  if (value instanceof Error) return value.stack ?? String(value)
  if (typeof value === 'object' && value !== null) {
    try {
      return JSON.stringify(value)
    } catch {
      return String(value)
    }
  }
  return String(value)
}

// As the console prints it: "%s"-style placeholders in a leading string take the next arguments.
function format(args: unknown[]): string {
  const rest = [...args]
  const head = typeof rest[0] === 'string' ? (rest.shift() as string).replace(/%[sdifoOc]/g, () => (rest.length > 0 ? text(rest.shift()) : '')) : ''
  return [head, ...rest.map(text)].filter((part) => part !== '').join(' ')
}

for (const level of ['error', 'warn'] as const) {
  const print = console[level].bind(console)
  console[level] = (...args: unknown[]) => {
    written.push(`console.${level}: ${format(args)}`)
    print(...args)
  }
}

function failOnWritten() {
  if (written.length === 0) return
  const messages = written.splice(0)
  throw new Error(`${messages.length} console message(s) during the test:\n${messages.join('\n')}`)
}

afterEach(failOnWritten)
// Written after the file's last test ended, by work it left running.
afterAll(failOnWritten)
