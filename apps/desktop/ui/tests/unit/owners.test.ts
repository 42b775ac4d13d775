import { signal } from '@preact/signals';
import { describe, expect, test } from 'vitest';
import { createSetupStatusOwner, type SetupStatusOwner } from '../../src/app/setupStatus';
import { readOnlySignals } from '../../src/app/state';
import type { SetupStatusView } from '../../src/types';

const configured: SetupStatusView = { configured: true, workspaceId: 'w1', githubLogin: 'ada' };
const notConfigured: SetupStatusView = { configured: false };

type Step = (owner: SetupStatusOwner) => void;
const answer = (status: SetupStatusView): Step => (owner) => owner.applySetupAnswer(status);
const read = (status: SetupStatusView): Step => (owner) => owner.applySetupRead(status);
const lost: Step = (owner) => owner.authorizationLost();

describe('the setup-status owner raises and clears the reconnection request by its rules', () => {
  const cases: [string, Step[], boolean][] = [
    ['a read of a signed-out configured project raises it', [read({ ...configured, githubSignedOut: true })], true],
    ['a read of a signed-out Mac without a project does not', [read({ ...notConfigured, githubSignedOut: true })], false],
    ['a read does not clear a lost authorisation', [lost, read(configured)], true],
    ['a command answer changes neither way', [lost, answer(configured)], true],
    ['another project shown clears it', [lost, (owner) => owner.projectShown(configured)], false],
    ['automatic sync turned on clears it', [lost, (owner) => owner.authorizationRestored()], false],
    ['going to connect again clears it', [lost, (owner) => owner.reconnectionBegun()], false],
    ['the account connected again clears it', [answer(configured), lost, (owner) => owner.accountConnectedAgain('bob')], false],
    ['signing out with a project raises it', [answer(configured), (owner) => owner.signedOut()], true],
    ['signing out without a project clears it', [answer(notConfigured), lost, (owner) => owner.signedOut()], false],
  ];
  test.each(cases)('%s', (_name, steps, needed) => {
    const owner = createSetupStatusOwner();
    for (const step of steps) step(owner);
    expect(owner.reauthorizationNeeded.value).toBe(needed);
  });

  test('the account connected again names the new login in the shown status and nothing else changes', () => {
    const owner = createSetupStatusOwner();
    owner.applySetupAnswer(configured);
    owner.accountConnectedAgain('bob');
    expect(owner.setupStatus.value).toEqual({ ...configured, githubLogin: 'bob' });
    expect(owner.configured.value).toBe(true);
  });
});

describe('a read-only slice', () => {
  test('hands out the same signals and none of the functions that write them', () => {
    const value = signal(1);
    const slice = readOnlySignals({ value, setValue: (next: number) => (value.value = next), plain: 3 });
    expect(Object.keys(slice)).toEqual(['value']);
    expect(slice.value).toBe(value);
    // Checked by the type check, never run.
    const write = () => {
      // @ts-expect-error a view cannot write a signal it was handed
      slice.value.value = 2;
    };
    expect(typeof write).toBe('function');
  });
});
