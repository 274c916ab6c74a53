// Elapsed time of a task as the card and the detail view show it: minutes and
// seconds, both at least two digits, minutes never capped.
import type { TaskRecord } from '../../core/tasks'

type TimedTask = Pick<TaskRecord, 'status' | 'createdAt' | 'elapsed' | 'falRecoverable' | 'customRecoverable'>

export function formatElapsed(ms: number): string {
  const seconds = Math.floor(Math.max(0, Number.isFinite(ms) ? ms : 0) / 1000)
  const minutes = Math.floor(seconds / 60)
  return `${String(minutes).padStart(2, '0')}:${String(seconds % 60).padStart(2, '0')}`
}

// Still under way as far as the views are concerned: running, or flagged as
// reconnecting.
export function isActiveTask(task: TimedTask): boolean {
  return task.status === 'running' || task.falRecoverable === true || task.customRecoverable === true
}

// The live clock only ticks for tasks that can still change.
export function clockTicks(task: TimedTask): boolean {
  return (
    task.status === 'running' ||
    (task.status === 'error' && (task.falRecoverable === true || task.customRecoverable === true))
  )
}

function liveMs(task: TimedTask, now: number): number {
  return now - (Number(task.createdAt) || 0)
}

function storedElapsed(task: TimedTask): number | null {
  return typeof task.elapsed === 'number' && Number.isFinite(task.elapsed) ? task.elapsed : null
}

// The card always shows a clock value; without a stored duration it is zero.
export function cardElapsedText(task: TimedTask, now: number): string {
  if (isActiveTask(task)) return formatElapsed(liveMs(task, now))
  return formatElapsed(storedElapsed(task) ?? 0)
}

// The detail view shows no time at all for a finished task without a duration.
export function detailElapsedText(task: TimedTask, now: number): string | null {
  if (clockTicks(task)) return formatElapsed(liveMs(task, now))
  const elapsed = storedElapsed(task)
  return elapsed === null ? null : formatElapsed(elapsed)
}
