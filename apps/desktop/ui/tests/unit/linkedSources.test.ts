import { describe, expect, test } from 'vitest';
import {
  folderSourceName,
  isSendableLinkedSourceUrl,
  linkedSourceFormSendable,
  linkedSourceSaveDisabled,
} from '../../src/lib/linkedSources';

const form = { name: '订单服务', url: '', folderPath: undefined as string | undefined, saving: false };

describe('the save button', () => {
  test.each([
    ['a name and an https address', { url: 'https://github.com/team/orders' }, false],
    ['a name and a folder alone', { folderPath: '/Users/u/orders' }, false],
    ['a blank name', { name: '  ', url: 'https://a.example' }, true],
    ['neither address nor folder', {}, true],
    ['an http address, even with a folder', { url: 'http://a.example', folderPath: '/x' }, true],
    ['an address in upper case', { url: 'HTTPS://a.example' }, true],
    ['an address with a user name', { url: 'https://me@a.example' }, false],
    ['while saving', { url: 'https://a.example', saving: true }, true],
  ])('%s', (_, fields, disabled) => {
    expect(linkedSourceSaveDisabled({ ...form, ...fields })).toBe(disabled);
  });
});

describe('what may be sent', () => {
  test.each([
    ['https://github.com/team/orders', true],
    ['https://me@a.example/x', false],
    ['https://me:secret@a.example/x', false],
    ['https://', false],
    ['http://a.example', false],
    ['a.example', false],
  ])('%s', (url, sendable) => {
    expect(isSendableLinkedSourceUrl(url)).toBe(sendable);
  });

  test('a form with a user-name address is not sent; a folder alone is', () => {
    expect(linkedSourceFormSendable({ ...form, url: 'https://me@a.example' })).toBe(false);
    expect(linkedSourceFormSendable({ ...form, url: ' ', folderPath: '/Users/u/orders' })).toBe(true);
    expect(linkedSourceFormSendable({ ...form, name: ' ', folderPath: '/x' })).toBe(false);
  });
});

test('a chosen folder names a source after its last segment', () => {
  expect(folderSourceName('/Users/u/code/orders/')).toBe('orders');
  expect(folderSourceName('/')).toBe('关联目录');
});
