// Narrows the history: favourites, status, text and creation dates.
import { clsx } from 'clsx'
import { Columns2, Search, Star } from 'lucide-react'
import { useStore } from 'zustand'
import { useShallow } from 'zustand/react/shallow'
import { appStore } from '../../core/store'
import type { TaskStatusFilter } from '../../core/tasks'
import { Button, IconButton } from '../widgets/Button'
import { DropdownSelect } from '../widgets/DropdownSelect'
import { SpendTotal } from './SpendTotal'

export const STATUS_OPTIONS = [
  { label: '全部状态', value: 'all' },
  { label: '已完成', value: 'done' },
  { label: '生成中', value: 'running' },
  { label: '失败', value: 'error' },
] as const

const field =
  'h-9 rounded-control border border-line bg-field text-sm text-ink shadow-xs outline-none transition-colors focus-visible:border-accent focus-visible:ring-2 focus-visible:ring-accent/30'

export function TaskFilterBar() {
  const { filterFavorite, filterBatch, filterStatus, searchQuery, from, to } = useStore(
    appStore,
    useShallow((state) => ({
      filterFavorite: state.filterFavorite,
      filterBatch: state.filterBatch,
      filterStatus: state.filterStatus,
      searchQuery: state.searchQuery,
      from: state.taskDateRange.from,
      to: state.taskDateRange.to,
    })),
  )
  const actions = appStore.getState()
  const anyDate = from !== '' || to !== ''

  return (
    <div data-no-drag-select className="flex flex-col gap-3 py-4 lg:flex-row lg:items-center lg:justify-between">
      <div className="flex min-w-0 flex-1 items-center gap-2">
        <IconButton
          label={filterFavorite ? '取消只看收藏' : '只看收藏'}
          aria-pressed={filterFavorite}
          variant="secondary"
          size="sm"
          className="size-9"
          icon={<Star className={clsx(filterFavorite && 'fill-amber-400 text-amber-400')} />}
          onClick={() => actions.setFilterFavorite(!filterFavorite)}
        />
        <Button
          size="sm"
          variant={filterBatch ? 'primary' : 'secondary'}
          aria-pressed={filterBatch}
          title="只看发送到多个服务商的对比任务"
          className="h-9 px-2.5"
          onClick={() => actions.setFilterBatch(!filterBatch)}
          data-filter-batch
        >
          <Columns2 className="size-4" aria-hidden="true" />
          对比
        </Button>
        <DropdownSelect
          ariaLabel="状态"
          value={filterStatus}
          options={STATUS_OPTIONS}
          onChange={(value) => actions.setFilterStatus(value as TaskStatusFilter)}
          className="h-9 w-28"
        />
        <label className="relative min-w-0 flex-1 lg:max-w-sm">
          <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted" aria-hidden="true" />
          <input
            type="search"
            aria-label="搜索"
            placeholder="搜索提示词、参数..."
            value={searchQuery}
            onChange={(event) => actions.setSearchQuery(event.target.value)}
            className={clsx(field, 'w-full pr-3 pl-8')}
          />
        </label>
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <SpendTotal />
        <input
          type="date"
          title="开始日期"
          aria-label="开始日期"
          value={from}
          onChange={(event) => actions.setTaskDateRange({ from: event.target.value })}
          className={clsx(field, 'px-2')}
        />
        <span className="text-sm text-muted">至</span>
        <input
          type="date"
          title="结束日期"
          aria-label="结束日期"
          value={to}
          onChange={(event) => actions.setTaskDateRange({ to: event.target.value })}
          className={clsx(field, 'px-2')}
        />
        <Button
          size="sm"
          variant={anyDate ? 'primary' : 'secondary'}
          aria-pressed={anyDate}
          title="只看今日生成"
          className="h-9"
          onClick={() => actions.resetTaskDateRangeToToday()}
        >
          今日
        </Button>
        <Button
          size="sm"
          variant={anyDate ? 'secondary' : 'primary'}
          aria-pressed={!anyDate}
          title="显示全部日期"
          className="h-9"
          onClick={() => actions.clearTaskDateRange()}
        >
          全部
        </Button>
      </div>
    </div>
  )
}
