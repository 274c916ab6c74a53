import { describe, expect, it } from 'vitest'
import { confirmLabels, parseConfirmMarkup } from './confirmText'

describe('confirmLabels', () => {
  it.each([
    ['清空所选数据', {}, { tone: 'danger', confirmText: '确认删除', cancelText: '取消' }],
    ['删除配置', {}, { tone: 'danger', confirmText: '确认删除', cancelText: '取消' }],
    ['确认编辑整张图片？', { tone: 'warning', confirmText: '继续编辑' }, { tone: 'warning', confirmText: '继续编辑', cancelText: '取消' }],
    ['重新生成', {}, { tone: 'default', confirmText: '确认', cancelText: '取消' }],
    ['删除任务', { tone: 'warning', confirmText: '移除', cancelText: '保留' }, { tone: 'warning', confirmText: '移除', cancelText: '保留' }],
  ] as const)('%s %o', (title, overrides, expected) => {
    expect(confirmLabels({ title, ...overrides })).toEqual(expected)
  })
})

describe('parseConfirmMarkup', () => {
  it.each([
    ['plain text', 'plain text', [{ kind: 'text', text: 'plain text' }]],
    [
      '确定删除服务商配置「OpenAI」吗？',
      'brackets kept in bold',
      [
        { kind: 'text', text: '确定删除服务商配置' },
        { kind: 'strong', text: '「OpenAI」' },
        { kind: 'text', text: '吗？' },
      ],
    ],
    [
      '运行 `gpt-image-2` 与 `x`',
      'backticks dropped',
      [
        { kind: 'text', text: '运行 ' },
        { kind: 'code', text: 'gpt-image-2' },
        { kind: 'text', text: ' 与 ' },
        { kind: 'code', text: 'x' },
      ],
    ],
    ['a `b 「c」', 'unclosed backtick stays text', [{ kind: 'text', text: 'a `b ' }, { kind: 'strong', text: '「c」' }]],
    ['`「x」`', 'brackets inside code are code', [{ kind: 'code', text: '「x」' }]],
    ['第一行\n第二行', 'line breaks kept', [{ kind: 'text', text: '第一行\n第二行' }]],
  ] as const)('%s (%s)', (message, _why, expected) => {
    expect(parseConfirmMarkup(message)).toEqual(expected)
  })
})
