// Bridge round trip from the page (median per call over batches) against the bare round trip of a tiny asset from the same
// origin, in the same page, measured side by side. Run after building: node bench/bridge_roundtrip.mjs
import { startXvfb, makeUserHome, launchApp } from '../tests/e2e/harness.mjs'

const CALLS = Number(process.env.CALLS ?? 1000)
const xvfb = await startXvfb()
const user = makeUserHome()
const app = await launchApp({ display: xvfb.display, user })
try {
  await app.settle()
  const figures = await app.executeAsync(
    `const [calls, done] = arguments
     const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)] }
     // The page clock is coarse (1 ms), so time batches of 20 sequential calls and take the
     // median batch divided by its size. Bridge and asset batches alternate, so drifting load
     // from other processes falls on both alike.
     const BATCH = 20
     const batch = async (fn) => { const t = performance.now(); for (let i = 0; i < BATCH; i++) await fn(); return (performance.now() - t) / BATCH }
     ;(async () => {
       const host = window.__BRUSHLOOM_HOST__
       const callBridge = () => host.invoke('get_settings', { key: 'missing' })
       const fetchAsset = async () => (await fetch('/pwa-icon.svg', { cache: 'no-store' })).text()
       for (let i = 0; i < 50; i++) { await callBridge(); await fetchAsset() }
       const bridge = [], asset = []
       for (let b = 0; b < calls / BATCH; b++) { bridge.push(await batch(callBridge)); asset.push(await batch(fetchAsset)) }
       done({ bridge: median(bridge), asset: median(asset) })
     })().catch((e) => done({ error: String(e) }))`,
    [CALLS],
  )
  if (figures.error) throw new Error(figures.error)
  console.log(`calls: ${CALLS}`)
  console.log(`bridge get_settings (missing key), median: ${(figures.bridge * 1000).toFixed(0)} us`)
  console.log(`tiny asset fetch, median:                 ${(figures.asset * 1000).toFixed(0)} us`)
  console.log(`ratio bridge / asset:                     ${(figures.bridge / figures.asset).toFixed(2)}`)
} finally {
  await app.quit()
  await xvfb.stop()
  user.remove()
}
