// Everything about one task: its outputs one at a time, its state, prompt,
// references, parameters and source, and the actions on it. The picture half,
// the information half, the action row and the sub-viewers live beside it.
import { X } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { useStore } from 'zustand'
import { hasRawOutputs, shownOutputs } from '../../core/composite'
import { appStore } from '../../core/store'
import { clockTicks, detailElapsedText } from '../shared/elapsed'
import { useNow } from '../shared/useNow'
import { IconButton } from '../widgets/Button'
import { useEscapeLayer } from '../widgets/escapeStack'
import { useFocusTrap } from '../widgets/focusTrap'
import { useScrollLock } from '../widgets/scrollLock'
import { DetailActions } from './DetailActions'
import { closeDetail } from './detailLayer'
import { InfoHalf } from './InfoHalf'
import { PictureHalf } from './PictureHalf'
import { LinksViewer, RawResponseViewer } from './SubViewer'

export function TaskDetailDialog() {
  const detailTaskId = useStore(appStore, (state) => state.detailTaskId)
  const task = useStore(appStore, (state) =>
    state.detailTaskId === null ? undefined : state.tasks.find((candidate) => candidate.id === state.detailTaskId),
  )
  const [index, setIndex] = useState({ taskId: detailTaskId, value: 0 })
  const [viewer, setViewer] = useState<'links' | 'raw' | null>(null)
  const [showRaw, setShowRaw] = useState(false)
  const card = useRef<HTMLDivElement>(null)
  const linksCard = useRef<HTMLDivElement>(null)
  const rawCard = useRef<HTMLDivElement>(null)
  const open = task !== undefined
  const now = useNow(task !== undefined && clockTicks(task))

  // A new task starts at its first output with no sub-viewer open.
  if (index.taskId !== detailTaskId) {
    setIndex({ taskId: detailTaskId, value: 0 })
    setViewer(null)
    setShowRaw(false)
  }

  useEffect(() => {
    if (detailTaskId !== null && task === undefined) closeDetail()
  }, [detailTaskId, task])

  useEscapeLayer(open, closeDetail)
  useScrollLock(open, [card, linksCard, rawCard])
  useFocusTrap(open, card)
  if (!task) return null

  const offersRaw = hasRawOutputs(task)
  const outputs = shownOutputs(task, showRaw)
  const shownIndex = outputs.length > 0 ? Math.min(index.value, outputs.length - 1) : 0
  const shownId = outputs[shownIndex]
  const elapsed = detailElapsedText(task, now)

  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center p-3 sm:p-6" data-no-drag-select>
      <div aria-hidden="true" className="absolute inset-0 bg-scrim backdrop-blur-sm animate-backdrop-in" onClick={closeDetail} />
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-label="任务详情"
        className="relative flex max-h-[90vh] w-full max-w-4xl flex-col overflow-hidden rounded-panel border border-line bg-panel-solid shadow-panel animate-dialog-in md:h-[min(90vh,40rem)] md:flex-row"
      >
        <div className="flex items-center justify-end border-b border-line px-2 py-1.5 md:hidden">
          <IconButton label="关闭" icon={<X />} size="sm" onClick={closeDetail} data-modal-close />
        </div>
        <PictureHalf
          task={task}
          outputs={outputs}
          index={shownIndex}
          setIndex={(value) => setIndex({ taskId: detailTaskId, value })}
          raw={offersRaw && showRaw}
          setRaw={offersRaw ? setShowRaw : null}
          onOpenLinks={() => setViewer('links')}
          onOpenRaw={() => setViewer('raw')}
        />
        <div className="relative flex min-h-0 flex-1 flex-col md:w-1/2">
          <div className="absolute top-3 right-3 z-10 max-md:hidden">
            <IconButton label="关闭" icon={<X />} size="sm" onClick={closeDetail} data-modal-close />
          </div>
          <InfoHalf task={task} shownId={shownId} elapsed={elapsed} />
          <DetailActions task={task} outputs={outputs} />
        </div>
      </div>

      {viewer === 'links' && <LinksViewer links={task.rawImageUrls ?? []} cardRef={linksCard} onClose={() => setViewer(null)} />}
      {viewer === 'raw' && task.rawResponsePayload && (
        <RawResponseViewer payload={task.rawResponsePayload} cardRef={rawCard} onClose={() => setViewer(null)} />
      )}
    </div>
  )
}
