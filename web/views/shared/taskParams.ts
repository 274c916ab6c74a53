// Requested versus actual parameter values, shared by the task card's chips
// and the detail view's cells. A provider may perform a request differently
// from how it was asked (another size, fewer images); what it reports wins
// the display, and a real difference is flagged.

export interface ParamComparison {
  requested: string
  // Null when the provider reported nothing for this parameter.
  actual: string | null
  // What to show when only one value fits: the actual one when known.
  shown: string
  // The provider reported something other than a concrete request.
  mismatch: boolean
  // A requested "auto" that the provider resolved to a concrete value.
  resolvedAuto: boolean
}

export const AUTO_VALUE = 'auto'

export function paramText(value: unknown): string {
  return value === undefined || value === null ? '' : String(value)
}

export function compareParam(requested: unknown, actual: unknown): ParamComparison {
  const requestedText = paramText(requested)
  const actualText = paramText(actual)
  const present = actualText !== ''
  return {
    requested: requestedText,
    actual: present ? actualText : null,
    shown: present ? actualText : requestedText,
    mismatch: present && requestedText !== AUTO_VALUE && actualText !== requestedText,
    resolvedAuto: present && requestedText === AUTO_VALUE && actualText !== AUTO_VALUE,
  }
}

type ParamSource = Readonly<Record<string, unknown>> | null | undefined

export function compareParamKey(key: string, requested: ParamSource, actual: ParamSource): ParamComparison {
  return compareParam(requested?.[key], actual?.[key])
}

// Gemini parameters as chips and cells show them.
export function geminiResolutionLabel(resolution: unknown): string {
  return (typeof resolution === 'string' && resolution ? resolution : '2k').toUpperCase()
}

export function geminiVariantLabel(variant: unknown): string {
  return variant === 'pro' ? 'Pro' : 'Flash'
}
