// Output size rules of the OpenAI-type image models, the size picker's tiers and
// ratios, and the normalisation of a parameter record before submission.
import { adbQualityOptions, type GenerationParams, type ProviderProfile, type ProviderType } from './settings'

export const SIZE_STEP = 16
export const MAX_EDGE = 3840
export const MAX_ASPECT_RATIO = 3
export const MIN_PIXELS = 655_360
export const MAX_PIXELS = 8_294_400
export const LEGALIZE_PASSES = 4
export const MAX_IMAGES_PER_REQUEST = 5
export const MAX_INPUT_IMAGES = 16
export const MAX_GEMINI_INPUT_IMAGES = 14

export const sizeTiers = ['1K', '2K', '4K'] as const
export type SizeTier = (typeof sizeTiers)[number]

export const ratioOptions: readonly { label: string; value: string }[] = Object.freeze(
  ['1:1', '3:2', '2:3', '16:9', '9:16', '4:3', '3:4', '21:9'].map((value) => ({ label: value, value })),
)

const COMMON_RATIOS: readonly (readonly [number, number])[] = [
  [1, 1],
  [4, 3],
  [3, 4],
  [3, 2],
  [2, 3],
  [16, 9],
  [9, 16],
  [21, 9],
  [9, 21],
]

export const sizeRulesText: readonly [string, string] = [
  '由于模型限制，最终输出会自动规整到合法尺寸：',
  '宽高均为 16 的倍数，最大边长 3840px，宽高比不超过 3:1，总像素限制为 655360-8294400。',
]

const PIXEL_SIZE_PATTERN = /^\s*(\d+)\s*[xX×]\s*(\d+)\s*$/
const RATIO_PATTERN = /^\s*(\d+(?:\.\d+)?)\s*[xX×:]\s*(\d+(?:\.\d+)?)\s*$/

export interface PixelSize {
  width: number
  height: number
}

// Products like 3840 × 0.75 must land exactly on their multiple of 16, not a
// hair below it, so the step division tolerates float noise.
const STEP_EPSILON = 1e-9

function roundToStep(value: number): number {
  return Math.max(SIZE_STEP, Math.round(value / SIZE_STEP) * SIZE_STEP)
}

function floorToStep(value: number): number {
  return Math.max(SIZE_STEP, Math.floor(value / SIZE_STEP + STEP_EPSILON) * SIZE_STEP)
}

function ceilToStep(value: number): number {
  return Math.max(SIZE_STEP, Math.ceil(value / SIZE_STEP - STEP_EPSILON) * SIZE_STEP)
}

export function legalizeSize(width: number, height: number): PixelSize {
  let w = roundToStep(width)
  let h = roundToStep(height)
  for (let pass = 0; pass < LEGALIZE_PASSES; pass += 1) {
    const longer = Math.max(w, h)
    if (longer > MAX_EDGE) {
      const scale = MAX_EDGE / longer
      w = floorToStep(w * scale)
      h = floorToStep(h * scale)
    }
    if (w / h > MAX_ASPECT_RATIO) w = floorToStep(h * MAX_ASPECT_RATIO)
    else if (h / w > MAX_ASPECT_RATIO) h = floorToStep(w * MAX_ASPECT_RATIO)
    const pixels = w * h
    if (pixels > MAX_PIXELS) {
      const scale = Math.sqrt(MAX_PIXELS / pixels)
      w = floorToStep(w * scale)
      h = floorToStep(h * scale)
    } else if (pixels < MIN_PIXELS) {
      const scale = Math.sqrt(MIN_PIXELS / pixels)
      w = ceilToStep(w * scale)
      h = ceilToStep(h * scale)
    }
  }
  return { width: w, height: h }
}

export function formatSize(size: PixelSize): string {
  return `${size.width}x${size.height}`
}

export function splitSizeText(text: string): { width: string; height: string } | null {
  const match = PIXEL_SIZE_PATTERN.exec(text)
  return match ? { width: match[1], height: match[2] } : null
}

export function normalizeSizeText(text: string): string {
  const trimmed = text.trim()
  const parts = splitSizeText(trimmed)
  if (!parts) return trimmed
  return formatSize(legalizeSize(Number(parts.width), Number(parts.height)))
}

export function parseRatio(text: string): PixelSize | null {
  const match = RATIO_PATTERN.exec(text)
  if (!match) return null
  const width = Number(match[1])
  const height = Number(match[2])
  if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return null
  return { width, height }
}

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b]
  return a
}

export function ratioLabel(width: number, height: number): string {
  const w = Math.round(width)
  const h = Math.round(height)
  if (!Number.isFinite(w) || !Number.isFinite(h) || w <= 0 || h <= 0) return ''
  const divisor = gcd(w, h)
  const x = w / divisor
  const y = h / divisor
  const exact = `${x}:${y}`
  if (COMMON_RATIOS.some(([p, q]) => p === x && q === y)) return exact

  const ratio = w / h
  if (Math.abs(ratio - 1) <= 0.18) return '≈1:1'

  let nearest = COMMON_RATIOS[0]
  let nearestDiff = Infinity
  for (const candidate of COMMON_RATIOS) {
    const value = candidate[0] / candidate[1]
    const diff = Math.abs(ratio - value) / value
    if (diff < nearestDiff) {
      nearest = candidate
      nearestDiff = diff
    }
  }
  if (nearestDiff <= 0.01) return `≈${nearest[0]}:${nearest[1]}`

  let best: [number, number] | null = null
  let bestScore = Infinity
  let bestDiff = Infinity
  for (let p = 1; p <= 12; p += 1) {
    for (let q = 1; q <= 12; q += 1) {
      // Skip the exact ratio in every spelling: 2000 x 1000 must read "2:1",
      // not "≈4:2".
      if (p * y === q * x) continue
      const value = p / q
      const diff = Math.abs(ratio - value) / value
      const score = diff + (p + q) * 0.002
      if (score < bestScore) {
        best = [p, q]
        bestScore = score
        bestDiff = diff
      }
    }
  }
  return best && bestDiff <= 0.04 ? `≈${best[0]}:${best[1]}` : exact
}

function tierLongSide(tier: string): number {
  return tier === '2K' ? 2048 : MAX_EDGE
}

export function sizeForTierAndRatio(tier: string, ratioText: string): string | null {
  const ratio = parseRatio(ratioText)
  if (!ratio) return null
  const { width, height } = ratio
  if (width === height) {
    const side = tier === '1K' ? 1024 : tier === '2K' ? 2048 : MAX_EDGE
    return normalizeSizeText(`${side}x${side}`)
  }
  const long = Math.max(width, height)
  const short = Math.min(width, height)
  const landscape = width > height
  if (tier === '1K') {
    const longSide = roundToStep((1024 * long) / short)
    return landscape ? `${longSide}x1024` : `1024x${longSide}`
  }
  const longSide = tierLongSide(tier)
  const shortSide = roundToStep((longSide * short) / long)
  return normalizeSizeText(landscape ? `${longSide}x${shortSide}` : `${shortSide}x${longSide}`)
}

export function tierAndRatioOfSize(size: string): { tier: SizeTier; ratio: string } | null {
  const normalized = normalizeSizeText(size)
  for (const tier of sizeTiers) {
    for (const option of ratioOptions) {
      if (sizeForTierAndRatio(tier, option.value) === normalized) return { tier, ratio: option.value }
    }
  }
  return null
}

export function clampImageCount(value: unknown, greatest: number): number {
  let count = typeof value === 'number' && Number.isFinite(value) ? Math.trunc(value) : 1
  if (count === 0) count = 1
  return Math.min(greatest, Math.max(1, count))
}

export function normalizeParams(params: GenerationParams): GenerationParams {
  const size = typeof params.size === 'string' ? normalizeSizeText(params.size) : ''
  return {
    ...params,
    size: size || 'auto',
    n: clampImageCount(params.n, MAX_IMAGES_PER_REQUEST),
    output_compression: params.output_format === 'png' ? null : params.output_compression,
  }
}

// An OpenAI-type profile in mode "adb" offers only three quality levels.
export function hasRestrictedQuality(profile: Pick<ProviderProfile, 'type' | 'mode'>): boolean {
  return profile.type !== 'gemini' && profile.mode === 'adb'
}

// The parameters as a profile takes them: normalised, and a quality the
// restricted mode does not offer becomes "medium". Switching the composer to a
// profile applies this, and so does every task of a batch for its own profile.
export function paramsForProfile(params: GenerationParams, restrictedQuality: boolean): GenerationParams {
  const normalized = normalizeParams(params)
  if (restrictedQuality && !(adbQualityOptions as readonly string[]).includes(normalized.quality)) {
    normalized.quality = 'medium'
  }
  return normalized
}

export function changedParams(previous: GenerationParams, next: GenerationParams): Partial<GenerationParams> {
  const changes: Partial<GenerationParams> = {}
  for (const key of Object.keys(next) as (keyof GenerationParams)[]) {
    if (next[key] !== previous[key]) Object.assign(changes, { [key]: next[key] })
  }
  return changes
}

export function inputImageLimit(type: ProviderType | string | null | undefined): number {
  return type === 'gemini' ? MAX_GEMINI_INPUT_IMAGES : MAX_INPUT_IMAGES
}
