// The fixed bar on top: the title (a link to the project page when the build
// names one), the new-release badge, and the settings button.
import { Settings } from 'lucide-react'
import { useEffect, useState } from 'react'
import { appStore } from '../../core/store'
import { IconButton } from '../widgets/Button'
import { APP_VERSION, PROJECT_URL, RELEASE_URL } from './buildSettings'
import { checkLatestRelease, dismissRelease, releaseDismissed, type LatestRelease } from './release'

export interface AppHeaderProps {
  projectUrl?: string
  releaseUrl?: string
  version?: string
}

function useReleaseNotice(releaseUrl: string, version: string, projectUrl: string) {
  const [release, setRelease] = useState<LatestRelease | null>(null)
  const [dismissed, setDismissed] = useState(releaseDismissed)

  useEffect(() => {
    if (!releaseUrl) return
    // Strict mode mounts twice; the first check's late answer must not land.
    let cancelled = false
    const controller = new AbortController()
    void checkLatestRelease(releaseUrl, version, projectUrl, controller.signal).then((latest) => {
      if (!cancelled) setRelease(latest)
    })
    return () => {
      cancelled = true
      controller.abort()
    }
  }, [releaseUrl, version, projectUrl])

  const dismiss = () => {
    dismissRelease()
    setDismissed(true)
  }
  return { release: dismissed ? null : release, dismiss }
}

const HEADER_ROW = 'safe-header-inner mx-auto flex w-full max-w-7xl items-center justify-between gap-3'

export function AppHeader({ projectUrl = PROJECT_URL, releaseUrl = RELEASE_URL, version = APP_VERSION }: AppHeaderProps) {
  const { release, dismiss } = useReleaseNotice(releaseUrl, version, projectUrl)
  const titleClass = 'text-[17px] font-semibold tracking-tight text-ink'

  return (
    <>
      <header
        className="safe-area-top safe-area-x fixed inset-x-0 top-0 z-40 border-b border-line bg-canvas/75 software:bg-canvas backdrop-blur-xl backdrop-saturate-150"
        data-no-drag-select
      >
        <div className={HEADER_ROW}>
          <div className="relative flex min-w-0 items-center">
            <h1 className="min-w-0">
              {projectUrl ? (
                <a
                  href={projectUrl}
                  target="_blank"
                  rel="noopener noreferrer"
                  className={`${titleClass} rounded-md outline-offset-4 hover:opacity-80 focus-visible:outline-2 focus-visible:outline-accent`}
                >
                  Brushloom Studio
                </a>
              ) : (
                <span className={titleClass}>Brushloom Studio</span>
              )}
            </h1>
            {release && (
              <a
                href={release.url}
                target="_blank"
                rel="noopener noreferrer"
                title={`新版本 ${release.tag}`}
                onClick={dismiss}
                className="absolute -top-1.5 -right-5 flex h-4 min-w-4 items-center justify-center rounded-full bg-red-500 px-1 text-[10px] leading-none font-semibold text-white shadow-sm ring-2 ring-canvas"
              >
                新
              </a>
            )}
          </div>
          <IconButton
            label="设置"
            icon={<Settings aria-hidden="true" />}
            size="md"
            className="-mr-2"
            onClick={() => appStore.getState().setShowSettings(true)}
          />
        </div>
      </header>
      {/* Keeps the page's content below the fixed bar. */}
      <div aria-hidden="true" className="safe-area-top invisible">
        <div className={HEADER_ROW} />
      </div>
    </>
  )
}
