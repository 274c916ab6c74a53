// State of the size picker: where it starts from the current size, the size a
// choice yields, and when it warns that the size was adjusted.
import {
  normalizeSizeText,
  parseRatio,
  sizeForTierAndRatio,
  splitSizeText,
  tierAndRatioOfSize,
  type SizeTier,
} from '../../core/sizes'

export type SizeMode = 'auto' | 'ratio' | 'resolution'
export const CUSTOM_RATIO = 'custom'

export interface SizePickerState {
  mode: SizeMode
  tier: SizeTier
  // A preset ratio or CUSTOM_RATIO.
  ratio: string
  customRatio: string
  width: string
  height: string
}

export function initialSizePickerState(currentSize: string, allowAuto = true): SizePickerState {
  const match = tierAndRatioOfSize(currentSize)
  const explicit = splitSizeText(currentSize)
  const automatic = currentSize === '' || currentSize === 'auto'
  return {
    mode: automatic ? (allowAuto ? 'auto' : 'ratio') : match ? 'ratio' : 'resolution',
    tier: match?.tier ?? '1K',
    ratio: match?.ratio ?? (allowAuto ? '1:1' : '4:3'),
    customRatio: '16:9',
    width: explicit?.width ?? '1024',
    height: explicit?.height ?? '1024',
  }
}

function effectiveRatio(state: SizePickerState): string {
  return state.ratio === CUSTOM_RATIO ? state.customRatio : state.ratio
}

function typedInteger(text: string): number {
  return Number.parseInt(text, 10)
}

// The size that would be sent; empty means no valid size.
export function sizePickerResult(state: SizePickerState): string {
  switch (state.mode) {
    case 'auto':
      return 'auto'
    case 'ratio': {
      const size = sizeForTierAndRatio(state.tier, effectiveRatio(state))
      return size === null ? '' : normalizeSizeText(size)
    }
    case 'resolution': {
      const width = typedInteger(state.width)
      const height = typedInteger(state.height)
      if (!Number.isFinite(width) || !Number.isFinite(height) || width <= 0 || height <= 0) return ''
      return normalizeSizeText(`${width}x${height}`)
    }
    default:
      return exhaustive(state.mode)
  }
}

function exhaustive(value: never): never {
  throw new Error(`unexpected mode ${String(value)}`)
}

export function customRatioInvalid(state: SizePickerState): boolean {
  return state.ratio === CUSTOM_RATIO && parseRatio(state.customRatio) === null
}

export function isExtremeRatio(text: string): boolean {
  const ratio = parseRatio(text)
  if (!ratio) return false
  return Math.max(ratio.width, ratio.height) / Math.min(ratio.width, ratio.height) > 3
}

// The yellow warning beside the result: the sent size differs from what was
// asked for (an extreme custom ratio, or typed dimensions that were adjusted).
export function showsAdjustmentWarning(state: SizePickerState, result: string): boolean {
  if (result === '' || result === 'auto') return false
  if (state.mode === 'ratio') return state.ratio === CUSTOM_RATIO && isExtremeRatio(state.customRatio)
  if (state.mode === 'resolution') return `${typedInteger(state.width)}x${typedInteger(state.height)}` !== result
  return false
}
