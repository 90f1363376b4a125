import { act, fireEvent, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FamilyView } from '../src/family/FamilyView';
import { joinInput, splitJoinInput } from '../src/family/join';
import { argsOf, backend, commands, NOW, renderIn } from './helpers';
import { GROUP, NODES, type Fixture } from './fixtures';

function renderFamily(change?: (f: Fixture) => void) {
  const b = backend(change);
  const view = renderIn(
    <FamilyView family={b.fixture.snapshot.family} shares={b.fixture.snapshot.shares} last={5} run={b.run} />,
  );
  return { ...b, view };
}

const tab = (name: string) => fireEvent.click(screen.getByRole('tab', { name }));

async function confirmIn(scope: HTMLElement, label: string) {
  fireEvent.click(within(scope).getByRole('button', { name: label }));
  const dialog = await screen.findByRole('dialog');
  fireEvent.click(within(dialog).getByRole('button', { name: label }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
}

afterEach(() => vi.useRealTimers());

describe('join codes', () => {
  it.each([
    ['https://share.example/#K7QM9-XTR4H/M3P8-Q2WX', ['K7QM9-XTR4H', 'M3P8-Q2WX']],
    ['x#y#K7QM9-XTR4H, M3P8-Q2WX ', ['K7QM9-XTR4H', 'M3P8-Q2WX']],
    ['K7QM9-XTR4H M3P8-Q2WX', ['K7QM9-XTR4H', 'M3P8-Q2WX']],
    ['  K7QM9-XTR4H\t\nM3P8-Q2WX', ['K7QM9-XTR4H', 'M3P8-Q2WX']],
    ['K7QM9-XTR4H', null],
    ['A B C', null],
    ['K7QM9 X#', null],
    ['', null],
  ] as const)('%j gives %j', (text, expected) => {
    expect(splitJoinInput(text)).toEqual(expected);
  });

  it('joins the trimmed codes with one space', () => {
    expect(joinInput('  K7QM9-XTR4H ', '\tM3P8-Q2WX  ')).toBe('K7QM9-XTR4H M3P8-Q2WX');
  });
});

describe('groups sub-view', () => {
  it('fills both join fields from a pasted link and sends the codes joined', async () => {
    const { double } = renderFamily();
    tab('Groups');
    const family = screen.getByLabelText('Family code') as HTMLInputElement;
    const invite = screen.getByLabelText('Invitation code') as HTMLInputElement;
    const join = screen.getByRole('button', { name: 'Join' }) as HTMLButtonElement;
    expect(join.disabled).toBe(true);
    fireEvent.change(invite, { target: { value: 'https://share.example/#K7QM9-XTR4H/M3P8-Q2WX' } });
    expect([family.value, invite.value]).toEqual(['K7QM9-XTR4H', 'M3P8-Q2WX']);
    fireEvent.change(family, { target: { value: 'A B C' } });
    expect([family.value, invite.value]).toEqual(['A B C', 'M3P8-Q2WX']);
    fireEvent.change(family, { target: { value: '  P4NW2 ' } });
    expect(invite.value).toBe('M3P8-Q2WX');
    fireEvent.click(join);
    await screen.findByText('Welcome to “Moreau family”!');
    expect(argsOf(double, 'family_join')).toEqual([{ input: 'P4NW2 M3P8-Q2WX' }]);
    expect([family.value, invite.value]).toEqual(['', '']);
  });

  it('creates a group only with both names, sent as typed', async () => {
    const { double } = renderFamily();
    tab('Groups');
    expect(screen.getByText('Create another group')).toBeTruthy();
    const create = screen.getByRole('button', { name: 'Create the group' }) as HTMLButtonElement;
    fireEvent.change(screen.getByLabelText('Group name'), { target: { value: ' Martin ' } });
    fireEvent.change(screen.getByLabelText('Your first name'), { target: { value: '   ' } });
    expect(create.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('Your first name'), { target: { value: 'Dad' } });
    fireEvent.click(create);
    await waitFor(() => expect(argsOf(double, 'family_create')).toEqual([{ name: ' Martin ', me: 'Dad' }]));
    expect((screen.getByLabelText('Group name') as HTMLInputElement).value).toBe(' Martin ');
  });

  it('without a group shows the groups card, and the downloads tab still works', () => {
    renderFamily((f) => (f.snapshot.family.groups = []));
    expect(screen.getByText('Create your family group')).toBeTruthy();
    expect(screen.queryByRole('tab', { name: 'Members' })).toBeNull();
    tab('Downloads');
    expect(screen.getByText('Files received from the family go to Downloads › Ombrik Share.')).toBeTruthy();
  });
});

describe('members sub-view', () => {
  it('removes a member, and deletes or leaves a group by its code', async () => {
    const { double } = renderFamily();
    const jo = screen.getByText('Mamie Jo').closest('li')!;
    await confirmIn(jo, 'Remove');
    expect(argsOf(double, 'family_remove')).toEqual([{ family: GROUP.moreau, node: NODES.jo }]);
    await confirmIn(document.body, 'Delete the group');
    fireEvent.click(screen.getByRole('button', { name: 'Friends' }));
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    expect(screen.queryByText('Invite a loved one')).toBeNull();
    await confirmIn(document.body, 'Leave the group');
    expect(argsOf(double, 'family_leave')).toEqual([{ family: GROUP.moreau }, { family: GROUP.friends }]);
  });

  it('invites with a trimmed e-mail or null, and resends with the invitation as held', async () => {
    const { double } = renderFamily();
    const card = screen.getByText('Invite a loved one').closest('section')!;
    const name = within(card).getByLabelText('Their first name') as HTMLInputElement;
    const email = within(card).getByLabelText('Their email (optional)') as HTMLInputElement;
    fireEvent.change(name, { target: { value: 'Zoé ' } });
    fireEvent.change(email, { target: { value: '   ' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Create the invitation' }));
    await within(card).findByText('The invitation for “Zoé” is ready!');
    expect([name.value, email.value]).toEqual(['', '']);
    fireEvent.change(name, { target: { value: 'Max' } });
    fireEvent.change(email, { target: { value: ' max@example.org ' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Create the invitation' }));
    await within(card).findByText('Invitation sent by email to max@example.org.');
    const tom = within(card).getByText('Tom').closest('li')!;
    fireEvent.click(within(tom).getByRole('button', { name: 'Resend' }));
    const chloe = within(card).getByText('Chloé').closest('li')!;
    fireEvent.click(within(chloe).getByRole('button', { name: 'Resend' }));
    fireEvent.click(within(tom).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(argsOf(double, 'family_cancel_invite')).toHaveLength(1));
    expect(argsOf(double, 'family_invite')).toEqual([
      { family: GROUP.moreau, name: 'Zoé ', email: null },
      { family: GROUP.moreau, name: 'Max', email: 'max@example.org' },
      { family: GROUP.moreau, name: 'Tom', email: null },
      { family: GROUP.moreau, name: 'Chloé', email: 'chloe@example.org' },
    ]);
    expect(argsOf(double, 'family_cancel_invite')).toEqual([{ family: GROUP.moreau, name: 'Tom' }]);
  });

  it('shows an invitation expiring this second as expired, without a validity date', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW * 1000);
    renderFamily((f) => (f.snapshot.family.groups[0].invites = [{ name: 'Iris', expires: NOW, email: 'iris@example.org', mailed: NOW - 10 }]));
    const row = screen.getByText('Iris').closest('li')!;
    expect(within(row).getByText('Expired')).toBeTruthy();
    expect(within(row).queryByText(/valid until/)).toBeNull();
    expect(within(row).getByText('iris@example.org')).toBeTruthy();
  });

  it('opens a member’s folders in the folders sub-view', async () => {
    const { double } = renderFamily();
    const leo = screen.getAllByText('Léo')[0].closest('li')!;
    fireEvent.click(within(leo).getByRole('button', { name: '2 folders' }));
    await screen.findByRole('region', { name: 'Léo’s folders' });
    expect(screen.getByRole('tab', { name: 'Folders', selected: true })).toBeTruthy();
    expect(commands(double)).toContain('family_refresh');
  });
});

describe('folders sub-view', () => {
  it('stops showing a folder to the group with the command its other uses call for', async () => {
    const { double } = renderFamily();
    tab('Folders');
    const card = screen.getByText('Your folders visible to Moreau family').closest('section')!;
    for (const name of ['Scans', 'Recipes', 'Music']) {
      await confirmIn(within(card).getByText(name).closest('li')!, 'Stop sharing');
    }
    expect(double.calls.filter((c) => c.command !== 'snapshot')).toEqual([
      // A guest invitation keeps the share.
      { command: 'family_set_visible', args: { share: 's-scans', family: GROUP.moreau, visible: false } },
      // Another group sees it.
      { command: 'family_set_visible', args: { share: 's-recipes', family: GROUP.moreau, visible: false } },
      { command: 'remove_share', args: { id: 's-music' } },
    ]);
  });

  it('adds a chosen folder to the selected group', async () => {
    const { double } = renderFamily();
    tab('Folders');
    fireEvent.click(screen.getByRole('button', { name: 'Friends' }));
    fireEvent.click(screen.getByRole('button', { name: 'Choose a folder' }));
    await waitFor(() => expect(argsOf(double, 'family_add_share')).toEqual([{ path: '/home/ana/Videos', family: GROUP.friends }]));
  });

  it('titles the folders by the group only when there are several', () => {
    const two = renderFamily();
    tab('Folders');
    expect(screen.getByText('Your folders visible to Moreau family')).toBeTruthy();
    two.view.unmount();
    renderFamily((f) => f.snapshot.family.groups.splice(1));
    tab('Folders');
    expect(screen.getByText('Your folders visible to the family')).toBeTruthy();
    expect(screen.queryByRole('group', { name: 'Family sharing' })).toBeNull();
  });

  it('a group with only this computer has nobody else and nothing to remove', () => {
    renderFamily((f) => {
      const g = f.snapshot.family.groups[0];
      g.members = g.members.filter((m) => m.me);
      f.snapshot.family.groups.splice(1);
    });
    expect(screen.queryByRole('button', { name: 'Remove' })).toBeNull();
    tab('Folders');
    expect(screen.getByText('No other member yet. Invite your loved ones in Members.')).toBeTruthy();
  });

  it('keeps the member browser across Snapshots and closes it with another group', async () => {
    const b = renderFamily();
    tab('Folders');
    const theirs = screen.getByText('Folders of the family').closest('section')!;
    fireEvent.click(within(theirs).getByRole('button', { name: '1 folder' }));
    await screen.findByRole('region', { name: 'Mamie Jo’s folders' });
    const next = structuredClone(b.fixture.snapshot);
    await act(async () =>
      b.view.rerender(
        <FamilyView family={next.family} shares={next.shares} last={5} run={b.run} />,
      ),
    );
    expect(screen.getByRole('region', { name: 'Mamie Jo’s folders' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Friends' }));
    expect(screen.queryByRole('region', { name: 'Mamie Jo’s folders' })).toBeNull();
  });
});
