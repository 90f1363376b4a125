import { fireEvent, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { PersonalView } from '../src/personal/PersonalView';
import type { Sent } from '../src/types';
import { argsOf, backend, commands, renderIn } from './helpers';

async function confirm(card: HTMLElement, label: string) {
  fireEvent.click(within(card).getByRole('button', { name: label }));
  const dialog = await screen.findByRole('dialog');
  fireEvent.click(within(dialog).getByRole('button', { name: label }));
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
}

const cardOf = (name: string) => screen.getByRole('heading', { name }).closest('section')!;

describe('personal view', () => {
  it('sends the invitation form as typed, with hours as a number', async () => {
    const { double, run, fixture } = backend();
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    const card = cardOf('Holidays 2025');
    fireEvent.click(within(card).getByRole('button', { name: 'Invite someone' }));
    fireEvent.change(within(card).getByRole('combobox', { name: 'Expiry' }), { target: { value: '168' } });
    fireEvent.click(within(card).getByRole('checkbox', { name: /Download/ }));
    fireEvent.click(within(card).getByRole('button', { name: 'Create link' }));
    await within(card).findByText('The link for “Guest” is ready!');
    expect(argsOf(double, 'create_invite')).toEqual([{ share: 's-holidays', name: '', download: false, hours: 168 }]);
    // The form closed and the link panel holds the link and its picture.
    expect(within(card).queryByRole('button', { name: 'Create link' })).toBeNull();
    expect(card.querySelector('.qr-box svg')).not.toBeNull();
  });

  it('keeps the form open with its contents when creating the link fails', async () => {
    const { double, run, fixture } = backend();
    double.failWith('create_invite', 'no instance');
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    const card = cardOf('Holidays 2025');
    fireEvent.click(within(card).getByRole('button', { name: 'Invite someone' }));
    fireEvent.change(within(card).getByLabelText('Who is this link for?'), { target: { value: ' Ada ' } });
    fireEvent.click(within(card).getByRole('button', { name: 'Create link' }));
    await waitFor(() => expect(argsOf(double, 'create_invite')).toHaveLength(1));
    expect(argsOf(double, 'create_invite')[0]).toMatchObject({ name: ' Ada ', hours: 0, download: true });
    expect((within(card).getByLabelText('Who is this link for?') as HTMLInputElement).value).toBe(' Ada ');
  });

  it('pressing "Invite someone" drops the link panel for good', async () => {
    const { run, fixture } = backend();
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    const card = cardOf('Holidays 2025');
    fireEvent.click(within(card).getByRole('button', { name: 'Invite someone' }));
    fireEvent.click(within(card).getByRole('button', { name: 'Create link' }));
    await within(card).findByText(/is ready!/);
    fireEvent.click(within(card).getByRole('button', { name: 'Invite someone' }));
    expect(within(card).queryByText(/is ready!/)).toBeNull();
    fireEvent.click(within(card).getByRole('button', { name: 'Cancel' }));
    expect(within(card).queryByText(/is ready!/)).toBeNull();
  });

  it('stops sharing a family-visible share by revoking each invitation, else removes it', async () => {
    const { double, run, fixture } = backend((f) => {
      f.snapshot.shares[1].invites.push({ id: 'i-second', name: 'Notary', download: false, expires_in: 60 });
    });
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    await confirm(cardOf('Scans'), 'Stop sharing');
    expect(commands(double)).toEqual(['revoke', 'revoke']);
    expect(argsOf(double, 'revoke')).toEqual([{ id: 'i-accountant' }, { id: 'i-second' }]);
    double.reset();
    await confirm(cardOf('Holidays 2025'), 'Stop sharing');
    expect(double.calls).toEqual([{ command: 'remove_share', args: { id: 's-holidays' } }]);
  });

  it('revokes one invitation by its id', async () => {
    const { double, run, fixture } = backend();
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    const row = screen.getByText('Paul', { selector: 'span' }).closest('li')!;
    await confirm(row, 'Revoke');
    expect(double.calls).toEqual([{ command: 'revoke', args: { id: 'i-paul' } }]);
  });

  it('shares a chosen folder with a null name', async () => {
    const { double, run, fixture } = backend();
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a folder' }));
    await waitFor(() => expect(commands(double)).toEqual(['choose_folder', 'add_share']));
    expect(argsOf(double, 'choose_folder')).toEqual([{ directory: true, multiple: false }]);
    expect(argsOf(double, 'add_share')).toEqual([{ path: '/home/ana/Videos', name: null }]);
  });

  it('shares nothing when the folder chooser is cancelled', async () => {
    const { double, run, fixture } = backend();
    double.override('choose_folder', () => null);
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    fireEvent.click(screen.getByRole('button', { name: 'Choose a folder' }));
    await waitFor(() => expect(commands(double)).toEqual(['choose_folder']));
    await new Promise((r) => setTimeout(r, 20));
    expect(commands(double)).toEqual(['choose_folder']);
  });

  it('shows only guest downloads, at most five, with the file name', () => {
    const recent: Sent[] = Array.from({ length: 8 }, (_, i) => ({
      invite: `Guest ${i}`,
      share: 'Photos',
      path: i === 0 ? 'Photos/2024/beach.jpg' : `file-${i}.txt`,
      size: 10,
      at: 0,
      family: i === 2 || i === 4,
    }));
    const { run, fixture } = backend((f) => (f.snapshot.recent = recent));
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    const card = screen.getByRole('heading', { name: 'Last downloads' }).closest('section')!;
    const names = within(card).getAllByRole('listitem').map((li) => li.querySelector('p')!);
    expect(names.map((p) => p.textContent)).toEqual(['beach.jpg', 'file-1.txt', 'file-3.txt', 'file-5.txt', 'file-6.txt']);
    expect(names[0].title).toBe('Photos/2024/beach.jpg');
  });

  it('draws no downloads card with only family sendings, and no card for a family-only share', () => {
    const { run, fixture } = backend((f) => f.snapshot.recent.forEach((r) => (r.family = true)));
    renderIn(<PersonalView snapshot={fixture.snapshot} run={run} />);
    expect(screen.queryByText('Last downloads')).toBeNull();
    expect(screen.queryByRole('heading', { name: 'Recipes' })).toBeNull();
    expect(screen.getByRole('heading', { name: 'Scans' })).toBeTruthy();
  });

  it('draws the folder chooser before the first Snapshot', () => {
    const { run } = backend();
    renderIn(<PersonalView snapshot={null} run={run} />);
    expect(screen.getByRole('button', { name: 'Choose a folder' })).toBeTruthy();
  });
});
