import { describe, expect, test } from 'vitest'
import { makeTask } from '../test/appHarness'
import {
  chosenBatchProfileIds,
  comparisonColumns,
  profileIdsOfBatch,
  shownSendTo,
  toggleSendTo,
  unsupportedNote,
  unsupportedParams,
} from './batch'
import { defaultParams, normalizeSettings, type GenerationParams } from './settings'
import { paramsForProfile } from './sizes'

const params = (overrides: Partial<GenerationParams>): GenerationParams => ({ ...defaultParams, ...overrides })

describe('what a provider type cannot take of the composer', () => {
  test.each<[string, Partial<GenerationParams>, string, string, string[]]>([
    ['the same type takes everything', { size: '1024x1024', output_format: 'jpeg', output_compression: 50 }, 'openai', 'openai', []],
    ['defaults left alone need no note', {}, 'openai', 'gemini', []],
    ['a Gemini profile cannot take a size, format or compression', { size: '1024x1024', output_format: 'webp', output_compression: 70 }, 'openai', 'gemini', ['size', 'output_format', 'output_compression']],
    ['quality and moderation are named too', { quality: 'high', moderation: 'low' }, 'openai', 'gemini', ['quality', 'moderation']],
    ['a compression kept for PNG is not sent anyway', { output_compression: 70 }, 'openai', 'gemini', []],
    ['an OpenAI profile cannot take the Gemini choices', { geminiVariant: 'pro', geminiAspectRatio: '16:9', geminiResolution: '4k' }, 'gemini', 'openai', ['geminiVariant', 'geminiAspectRatio', 'geminiResolution']],
    ['hidden Gemini choices are not the composer\'s to name', { geminiAspectRatio: '16:9' }, 'openai', 'gemini', []],
    ['an unknown type reads as OpenAI', { quality: 'low' }, 'mystery', 'gemini', ['quality']],
  ])('%s', (_case, overrides, shown, target, expected) => {
    expect(unsupportedParams(params(overrides), shown, target)).toEqual(expected)
  })

  test.each([
    [['output_compression'], '该服务商不支持：压缩率'],
    [['size', 'output_format', 'geminiAspectRatio'], '该服务商不支持：尺寸、格式、比例'],
    [[], null],
    [undefined, null],
    ['quality', null],
  ])('note for %j', (keys, note) => {
    expect(unsupportedNote(keys as string[] | undefined)).toBe(note)
  })
})

describe('mapping the parameters for a profile', () => {
  test.each<[string, Partial<GenerationParams>, boolean, Partial<GenerationParams>]>([
    ['a graded profile turns "auto" into "medium"', { quality: 'auto' }, true, { quality: 'medium' }],
    ['a graded profile keeps a level it offers', { quality: 'high' }, true, { quality: 'high' }],
    ['a plain profile keeps "max"', { quality: 'max' }, false, { quality: 'max' }],
    ['sizes are made legal and counts clamped', { size: '1000x1000', n: 9 }, false, { size: '1008x1008', n: 5 }],
    ['PNG drops the compression', { output_format: 'png', output_compression: 40 }, false, { output_compression: null }],
  ])('%s', (_case, overrides, restricted, expected) => {
    expect(paramsForProfile(params(overrides), restricted)).toMatchObject(expected)
  })
})

describe('choosing the profiles', () => {
  const settings = normalizeSettings({
    profiles: ['a', 'b', 'c', 'd', 'e'].map((id) => ({ id, name: id.toUpperCase(), hasApiKey: true })),
    activeProfileId: 'a',
  })

  test.each<[string, string[], string[]]>([
    ['none chosen: the active profile alone', [], []],
    ['one left after a deletion: the active profile alone', ['b', 'gone'], []],
    ['two to four, in the order chosen', ['c', 'a', 'c'], ['c', 'a']],
    ['never more than four', ['a', 'b', 'c', 'd', 'e'], ['a', 'b', 'c', 'd']],
  ])('%s', (_case, chosen, expected) => {
    expect(chosenBatchProfileIds(settings, chosen)).toEqual(expected)
  })

  test('the list shows the active profile when no batch is chosen', () => {
    expect(shownSendTo(settings, [])).toEqual(['a'])
    expect(shownSendTo(settings, ['b', 'c'])).toEqual(['b', 'c'])
  })

  test.each<[string, string[], string, ReturnType<typeof toggleSendTo>]>([
    ['adding a second profile makes a batch', ['a'], 'b', { sendTo: ['a', 'b'], active: null }],
    ['taking one of two away leaves the other active', ['a', 'b'], 'a', { sendTo: [], active: 'b' }],
    ['the last profile cannot be taken away', ['a'], 'a', null],
    ['a fifth is not taken', ['a', 'b', 'c', 'd'], 'e', null],
    ['one of four can go', ['a', 'b', 'c', 'd'], 'c', { sendTo: ['a', 'b', 'd'], active: null }],
  ])('%s', (_case, shown, id, expected) => {
    expect(toggleSendTo(shown, id)).toEqual(expected)
  })
})

describe('the columns of a comparison', () => {
  const tasks = [
    makeTask({ id: 'retry', batchId: 'B', apiProfileId: 'g', createdAt: 30 }),
    makeTask({ id: 'other', batchId: 'C', apiProfileId: 'x', createdAt: 25 }),
    makeTask({ id: 'gemini', batchId: 'B', apiProfileId: 'g', createdAt: 21 }),
    makeTask({ id: 'openai', batchId: 'B', apiProfileId: 'o', createdAt: 20 }),
    makeTask({ id: 'single', apiProfileId: 'o', createdAt: 19 }),
  ]

  test('one column per profile in the order sent, the latest task of each', () => {
    expect(comparisonColumns(tasks, 'B').map((task) => task.id)).toEqual(['openai', 'retry'])
  })

  test('the profiles of a batch for reusing it', () => {
    expect(profileIdsOfBatch(tasks, 'B')).toEqual(['o', 'g'])
    expect(profileIdsOfBatch(tasks, 'none')).toEqual([])
  })
})
