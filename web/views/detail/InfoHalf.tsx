// The detail view's information half: the prompt with the revised one and a composite's note,
// the references with the masked one marked, and the parameters with their source and the
// creation line.
import { clsx } from 'clsx'
import { AlertCircle, Copy } from 'lucide-react'
import type { ReactNode } from 'react'
import { appStore } from '../../core/store'
import type { TaskRecord } from '../../core/tasks'
import { ActualValueBadge } from '../shared/ActualValueBadge'
import { useMaskPreview } from '../shared/useMaskPreview'
import { IconButton } from '../widgets/Button'
import { copyImageWithToasts, copyTextWithToasts } from './copyActions'
import { createdAtLine, hasSource, paramCells, revisedPromptToShow, sourceParts } from './detailInfo'
import { UsageRow } from './UsageRow'
import { useImageSources } from './useImageSources'

export const COMPOSITE_NOTE_PREFIX = '遮罩外未保持原图：'

function SectionTitle({ children, action }: { children: ReactNode; action?: ReactNode }) {
  return (
    <div className="mb-2 flex items-center justify-between gap-2">
      <h2 className="text-xs font-semibold tracking-wide text-muted">{children}</h2>
      {action}
    </div>
  )
}

function References({ task }: { task: TaskRecord }) {
  const ids = task.inputImageIds ?? []
  const maskId = task.maskImageId && task.maskTargetImageId ? task.maskImageId : null
  const urls = useImageSources(maskId ? [...ids, maskId] : ids, task.id)
  const targetUrl = task.maskTargetImageId ? urls[task.maskTargetImageId] : undefined
  const maskUrl = maskId ? urls[maskId] : undefined
  const composite = useMaskPreview(targetUrl, maskUrl)
  if (ids.length === 0) return null
  const first = urls[ids[0]]

  return (
    <section>
      <SectionTitle
        action={
          <IconButton
            size="sm"
            label="复制参考图"
            icon={<Copy />}
            onClick={() => {
              if (first) void copyImageWithToasts(first, '参考图已复制', '复制参考图失败')
            }}
          />
        }
      >
        参考图
      </SectionTitle>
      <div className="flex flex-wrap gap-2">
        {ids.map((id) => {
          const isTarget = id === task.maskTargetImageId
          const src = isTarget && composite ? composite : urls[id]
          return (
            <button
              key={id}
              type="button"
              aria-label={isTarget ? '参考图（遮罩）' : '参考图'}
              className={clsx(
                'relative size-16 overflow-hidden rounded-lg border bg-subtle',
                isTarget ? 'border-2 border-accent' : 'border-line',
              )}
              onClick={() => appStore.getState().setLightboxImageId(id, ids)}
            >
              {src && <img src={src} alt="" draggable={false} className="saveable-image size-full object-cover" data-image-id={id} />}
              {isTarget && (
                <span className="absolute right-0.5 bottom-0.5 rounded bg-accent px-1 text-[10px] leading-4 text-white">遮罩</span>
              )}
            </button>
          )
        })}
      </div>
    </section>
  )
}

export function InfoHalf({ task, shownId, elapsed }: { task: TaskRecord; shownId: string | undefined; elapsed: string | null }) {
  const revised = revisedPromptToShow(task, shownId)
  const cells = paramCells(task, shownId)
  return (
    <div className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto p-5 md:pt-14" data-selectable-text data-info-half>
      <section>
        <SectionTitle
          action={
            task.prompt ? (
              <IconButton
                size="sm"
                label="复制提示词"
                icon={<Copy />}
                onClick={() => void copyTextWithToasts(task.prompt, '提示词已复制', '复制提示词失败')}
              />
            ) : undefined
          }
        >
          输入内容
        </SectionTitle>
        <p className={clsx('text-sm leading-6 break-words whitespace-pre-wrap', task.prompt ? 'text-ink' : 'text-muted italic')}>
          {task.prompt || '(无提示词)'}
        </p>
        {revised && (
          <div className="mt-2 text-sm leading-6 whitespace-pre-wrap" data-revised-prompt>
            <ActualValueBadge className="block px-2 py-1 text-left font-normal">{revised}</ActualValueBadge>
          </div>
        )}
        {task.status === 'done' && task.compositeNote && (
          <p className="mt-2 flex gap-1.5 text-xs leading-5 break-words whitespace-pre-wrap text-amber-600 dark:text-amber-400" data-composite-note>
            <AlertCircle className="mt-0.5 size-3.5 shrink-0" aria-hidden="true" />
            <span>
              {COMPOSITE_NOTE_PREFIX}
              {task.compositeNote}
            </span>
          </p>
        )}
      </section>
      <References task={task} />
      <section>
        <SectionTitle>参数配置</SectionTitle>
        {hasSource(task) && (
          <div className="mb-3 rounded-control border border-line bg-subtle px-3 py-2 text-xs text-muted" data-source>
            <span className="mr-2 font-medium text-ink">来源</span>
            {sourceParts(task).join(' · ')}
          </div>
        )}
        <dl className="grid grid-cols-2 gap-2">
          {cells.map((cell) => (
            <div key={cell.key} className="rounded-control border border-line px-3 py-2" data-param={cell.key}>
              <dt className="text-[11px] text-muted">{cell.label}</dt>
              <dd className="mt-0.5 flex flex-wrap items-center gap-1 text-sm font-medium text-ink">
                <span>{cell.value}</span>
                {cell.badge && (
                  <>
                    <span className="text-muted">|</span>
                    <ActualValueBadge tone={cell.badge}>{cell.actual}</ActualValueBadge>
                  </>
                )}
              </dd>
            </div>
          ))}
        </dl>
        <UsageRow task={task} />
        <p className="mt-3 text-xs text-muted" data-created-at>
          {createdAtLine(task.createdAt, elapsed)}
        </p>
      </section>
    </div>
  )
}
