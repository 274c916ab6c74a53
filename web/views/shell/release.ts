// The release notice: which release, if any, is newer than this build.

export const RELEASE_DISMISSED_KEY = 'version-dismissed'
export const RELEASE_ACCEPT = 'application/vnd.github.v3+json'

export interface LatestRelease {
  tag: string
  url: string
}

// Dotted versions compared part by part as base-10 integers; a part that
// does not parse, or is missing, counts as 0 (so 0.4 equals 0.4.0).
export function compareVersions(a: string, b: string): number {
  const left = a.split('.')
  const right = b.split('.')
  for (let index = 0; index < Math.max(left.length, right.length); index += 1) {
    const difference = versionPart(left[index]) - versionPart(right[index])
    if (difference !== 0) return Math.sign(difference)
  }
  return 0
}

function versionPart(part: string | undefined): number {
  const value = Number.parseInt(part ?? '', 10)
  return Number.isNaN(value) ? 0 : value
}

// The project's own latest-release page, for answers without a release address.
export function latestReleasePage(projectUrl: string): string {
  return projectUrl ? `${projectUrl.replace(/\/+$/, '')}/releases/latest` : ''
}

// The release worth announcing in a latest-release answer, or null.
export function newerRelease(answer: unknown, currentVersion: string, projectUrl: string): LatestRelease | null {
  const record = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {}
  const tag = typeof record.tag_name === 'string' ? record.tag_name : ''
  const version = tag.startsWith('v') ? tag.slice(1) : tag
  if (version === '' || compareVersions(version, currentVersion) <= 0) return null
  const url = typeof record.html_url === 'string' && record.html_url !== '' ? record.html_url : latestReleasePage(projectUrl)
  return { tag, url }
}

// Asks the release endpoint once. Every failure (network, status, bad JSON)
// is an answer of null: the notice is a courtesy, never an error.
export async function checkLatestRelease(
  endpoint: string,
  currentVersion: string,
  projectUrl: string,
  signal?: AbortSignal,
): Promise<LatestRelease | null> {
  if (!endpoint) return null
  try {
    const response = await fetch(endpoint, { headers: { Accept: RELEASE_ACCEPT }, signal })
    if (!response.ok) return null
    return newerRelease(await response.json(), currentVersion, projectUrl)
  } catch {
    return null
  }
}

export function releaseDismissed(): boolean {
  try {
    return sessionStorage.getItem(RELEASE_DISMISSED_KEY) === 'true'
  } catch {
    return false
  }
}

export function dismissRelease(): void {
  try {
    sessionStorage.setItem(RELEASE_DISMISSED_KEY, 'true')
  } catch {
    // Storage refused (private mode): the notice stays hidden for this page only.
  }
}
