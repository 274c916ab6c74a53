// A stand-in service that speaks HTTP: it announces its loopback address and answers the health
// route with 200 only when the request carries the run's token, as the real service does.
import { createServer } from 'node:http'

const token = process.env.BLS_SERVICE_TOKEN
const server = createServer((req, res) => {
  const ok = req.url === '/api/health' && token && req.headers['x-brushloom-token'] === token
  res.writeHead(ok ? 200 : 401, { 'content-type': 'application/json' })
  res.end(ok ? '{"status":"ok"}' : '{"error":{"message":"unauthorized"}}')
})
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`BLS_BACKEND_URL=http://127.0.0.1:${server.address().port}\n`)
})
process.stdin.on('end', () => process.exit(0))
process.stdin.resume()
