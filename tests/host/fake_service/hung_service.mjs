// Announces a listening address but never answers a request: a service that hangs.
import { createServer } from 'node:http'

const server = createServer(() => {})
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`BLS_BACKEND_URL=http://127.0.0.1:${server.address().port}\n`)
})
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
